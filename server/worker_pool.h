#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// Runs blocking work off the event loop on at most max_threads threads.
// Threads are started when work arrives and no thread is idle, and are kept
// for later work. Work beyond the bound waits in a queue, so probes that hang
// for ever cost at most max_threads threads.
//
// The threads are detached and the pool's state is shared with them, so the
// process may end while a thread is stuck in a system call.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads);
  // on_quiet runs on a pool thread, once, when no work has been submitted
  // for quiet_after since the last work came (and again after the next).
  WorkerPool(std::size_t max_threads, std::chrono::milliseconds quiet_after,
             std::function<void()> on_quiet);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs work on a pool thread, then hand_over, if given, on the same
  // thread once it already counts as idle again. hand_over is for passing
  // work's result on and must not block: work that arrives meanwhile, as the
  // next request does once an answer is out, is then given to this thread
  // instead of starting another.
  // While owner is given and gone, work that has not started is dropped,
  // and the queue does not keep it.
  void submit(std::function<void()> work, std::function<void()> hand_over = nullptr,
              std::weak_ptr<const void> owner = {});

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> hand_over;
    std::weak_ptr<const void> owner;
    bool owned = false;
  };
  struct State {
    std::mutex mutex;
    std::deque<Job> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    // Threads asleep waiting for work, and what wakes them: a futex word
    // that each new job moves on. A condition variable would do, but glibc's
    // takes its mutex back marked as contended, which costs every woken
    // thread one more system call on unlocking it.
    std::size_t sleeping = 0;
    std::atomic<std::uint32_t> work_posted{0};
    std::size_t max_threads = 0;
    // One sleeping thread at a time waits with a time limit, to run
    // on_quiet when the limit passes without work.
    std::chrono::milliseconds quiet_after{0};
    std::function<void()> on_quiet;
    bool quiet_watched = false;
    bool quiet_done = true;
  };
  static void wait_for_work(State& state, std::unique_lock<std::mutex>& lock);
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};
