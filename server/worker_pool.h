#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// Runs blocking work off the event loop on at most max_threads threads.
// Threads are started when work arrives and no thread is idle, and are kept
// for later work until they have been idle for idle_ends_after. Work beyond
// the bound waits in a queue, so probes that hang for ever cost at most
// max_threads threads.
//
// Work comes from clients, each named by a key (the daemon's is the peer's
// address). Waiting work is taken one client at a time in turn, each
// client's own in the order it came, and no client runs more than
// max_per_client at once: one that floods the pool queues behind its own
// work and not in front of everyone else's, and no more than
// max_queued_per_client of its work waits; submit refuses the rest.
//
// The threads are detached and the pool's state is shared with them, so the
// process may end while a thread is stuck in a system call.
class WorkerPool {
 public:
  // Starts a detached thread that runs body; throws (std::system_error, as
  // std::thread does) when the system refuses one.
  using ThreadStarter = std::function<void(std::function<void()> body)>;
  // Calls retry once, after delay has passed, on a thread that may block
  // for as long as starting a thread takes.
  using RetryLater =
      std::function<void(std::chrono::milliseconds delay, std::function<void()> retry)>;

  struct Options {
    std::size_t max_threads = 1;
    // The most work one client runs at once; 0 means max_threads.
    std::size_t max_per_client = 0;
    // The most work of one client that waits to run; 0 means no bound.
    std::size_t max_queued_per_client = 0;
    // A thread that has waited this long for work ends; zero means never.
    // A thread's end gives back to the process's pool what glibc keeps for
    // the thread alone (its cache of small freed blocks).
    std::chrono::milliseconds idle_ends_after{0};
    // How threads are started; empty means std::thread.
    ThreadStarter start_thread{};
    // When a thread cannot be started (the task or process limit is
    // reached, memory is short), the work stays queued and the pool tries
    // again: on the next submit, and, when retry_later is given, by itself
    // after a pause that grows while the starts keep failing. Only one retry
    // is pending at a time, and none while nothing waits for a thread.
    RetryLater retry_later{};
  };

  explicit WorkerPool(std::size_t max_threads);
  explicit WorkerPool(Options options);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs work on a pool thread, then hand_over, if given, on the same
  // thread once it already counts as idle again. hand_over is for passing
  // work's result on and must not block: work that arrives meanwhile, as the
  // next request does once an answer is out, is then given to this thread
  // instead of starting another. hand_over runs also when work threw; an
  // exception out of either is dropped and the thread goes on working.
  // While owner is given and gone, work that has not started is dropped,
  // and the queue does not keep it. client names whose work it is; work
  // submitted without one is all one client's.
  // Never throws for want of a thread: the work then waits in the queue.
  // Returns false, and keeps nothing of the work, when max_queued_per_client
  // of client's work waits already (work whose owner is gone not counted):
  // the caller gives up the request instead.
  bool submit(std::function<void()> work, std::function<void()> hand_over = nullptr,
              std::weak_ptr<const void> owner = {}, std::string client = {});

 private:
  struct Client;
  using Clients = std::map<std::string, Client>;
  struct Job {
    std::function<void()> work;
    std::function<void()> hand_over;
    std::weak_ptr<const void> owner;
    bool owned = false;
    // Work whose owner has gone since it was submitted.
    bool abandoned() const { return owned && owner.expired(); }
  };
  // One client's waiting work, oldest first, and how much of its work runs.
  struct Client {
    std::deque<Job> waiting;
    std::size_t running = 0;
    // Whether it stands among the turns.
    bool has_turn = false;
  };
  struct State {
    std::mutex mutex;
    // The clients with work waiting or running; a client leaves once it has
    // neither. Map nodes stay put, so turns and running jobs point at them.
    Clients clients;
    // The clients whose next waiting work may start now, in the order they
    // take their turns: a client that takes one goes to the back.
    std::deque<Clients::iterator> turns;
    // Work waiting in all, and how much of it may start now (each client's
    // waiting work up to its free places).
    std::size_t queued = 0;
    std::size_t runnable = 0;
    std::size_t max_per_client = 0;
    std::size_t max_queued_per_client = 0;
    std::chrono::milliseconds idle_ends_after{0};
    std::size_t threads = 0;
    std::size_t idle = 0;
    // Threads counted but not yet running: each will take waiting work.
    std::size_t starting = 0;
    // Threads asleep waiting for work, and what wakes one of them.
    std::size_t sleeping = 0;
    std::condition_variable work_posted;
    std::size_t max_threads = 0;
    ThreadStarter start_thread;
    RetryLater retry_later;
    // A retry handed to retry_later and not yet run, and the pause before
    // the next one.
    bool retry_pending = false;
    std::chrono::milliseconds retry_pause{0};
  };
  // How many more threads the queue calls for, at most most; counts them
  // as started.
  static std::size_t claim_threads(State& state, std::size_t most);
  // Starts count claimed threads; gives back the claims of those the system
  // refuses and arranges a retry for them.
  static void start_threads(const std::shared_ptr<State>& state, std::size_t count);
  static void schedule_retry(const std::shared_ptr<State>& state, std::chrono::milliseconds pause);
  static void retry(const std::shared_ptr<State>& state);
  // Whether client has as much work waiting as it may.
  static bool queue_full(const State& state, const Client& client);
  // How much of client's waiting work may start now.
  static std::size_t runnable_of(const State& state, const Client& client);
  // Drops waiting work whose owner is gone, and clients left with nothing.
  static void drop_abandoned(State& state);
  // Takes the next client's oldest waiting work and counts it as running;
  // turns must not be empty.
  static std::pair<Job, Clients::iterator> take_turn(State& state);
  // Counts client's work as no longer running, and lets the client go once
  // it has none.
  static void finished(State& state, Clients::iterator client);
  // Sleeps until some client's waiting work may start: true; false when
  // the thread has waited for idle_ends_after and should end.
  static bool wait_for_work(State& state, std::unique_lock<std::mutex>& lock);
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};
