#include "server/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <thread>

WorkerPool::WorkerPool(std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
}

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds quiet_after,
                       std::function<void()> on_quiet)
    : WorkerPool(max_threads) {
  state_->quiet_after = quiet_after;
  state_->on_quiet = std::move(on_quiet);
}

namespace {

// Sleeps while the word holds seen, for at most limit if given; false when
// the limit passed. Returns at once when the word no longer holds seen, and
// may return early; the caller looks again.
bool futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen,
                std::optional<std::chrono::milliseconds> limit) {
  timespec timeout{};
  if (limit) {
    timeout.tv_sec = static_cast<time_t>(limit->count() / 1000);
    timeout.tv_nsec = static_cast<long>(limit->count() % 1000) * 1'000'000;
  }
  long result = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE,
                          seen, limit ? &timeout : nullptr, nullptr, 0);
  return result == 0 || errno != ETIMEDOUT;
}

void futex_wake_one(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

}  // namespace

void WorkerPool::submit(std::function<void()> work, std::function<void()> hand_over,
                        std::weak_ptr<const void> owner) {
  bool start_thread = false;
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    // Only a queue longer than the pool can hold work whose owner is gone
    // for long: every worker is busy, maybe stuck.
    if (state_->queue.size() >= state_->max_threads) {
      std::erase_if(state_->queue, [](const Job& job) { return job.owned && job.owner.expired(); });
    }
    // An owner given is alive now; none given is an expired empty pointer.
    bool owned = !owner.expired();
    state_->queue.push_back({std::move(work), std::move(hand_over), std::move(owner), owned});
    if (state_->idle < state_->queue.size() && state_->threads < state_->max_threads) {
      ++state_->threads;
      start_thread = true;
    }
    state_->work_posted.fetch_add(1, std::memory_order_relaxed);
    state_->quiet_done = false;
    wake = state_->sleeping > 0;
  }
  if (start_thread) std::thread(run, state_).detach();
  if (wake) futex_wake_one(state_->work_posted);
}

// Sleeps until the queue holds work; lock is held on entry and return.
void WorkerPool::wait_for_work(State& state, std::unique_lock<std::mutex>& lock) {
  while (state.queue.empty()) {
    // A job posted after this read moves the word on, and the wait then
    // returns at once instead of sleeping through it.
    std::uint32_t seen = state.work_posted.load(std::memory_order_relaxed);
    bool watch = state.on_quiet && !state.quiet_done && !state.quiet_watched;
    if (watch) state.quiet_watched = true;
    ++state.sleeping;
    lock.unlock();
    bool woken = futex_wait(state.work_posted, seen,
                            watch ? std::optional(state.quiet_after) : std::nullopt);
    lock.lock();
    --state.sleeping;
    if (!watch) continue;
    state.quiet_watched = false;
    if (!woken && state.work_posted.load(std::memory_order_relaxed) == seen) {
      state.quiet_done = true;
      lock.unlock();
      state.on_quiet();
      lock.lock();
    }
  }
}

void WorkerPool::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  ++state->idle;
  for (;;) {
    wait_for_work(*state, lock);
    Job job = std::move(state->queue.front());
    state->queue.pop_front();
    if (job.owned && job.owner.expired()) continue;
    --state->idle;
    lock.unlock();
    job.work();
    job.work = nullptr;
    lock.lock();
    ++state->idle;
    if (job.hand_over) {
      // Work posted while this thread is out here wakes nobody, but the
      // wait above looks at the queue before it sleeps.
      lock.unlock();
      job.hand_over();
      job.hand_over = nullptr;
      lock.lock();
    }
  }
}
