#include "worker_pool.h"

#include <thread>

WorkerPool::WorkerPool(std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
}

void WorkerPool::submit(std::function<void()> work, std::function<void()> hand_over,
                        std::weak_ptr<const void> owner) {
  bool start_thread = false;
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
  }
  if (start_thread) {
    std::thread(run, state_).detach();
  } else {
    state_->work_ready.notify_one();
  }
}

void WorkerPool::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  ++state->idle;
  for (;;) {
    state->work_ready.wait(lock, [&] { return !state->queue.empty(); });
    --state->idle;
    Job job = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    job.work();
    job.work = nullptr;
    lock.lock();
    ++state->idle;
    if (job.hand_over) {
      // A notify that comes while this thread is out here finds no waiter,
      // but the wait above looks at the queue before it sleeps.
      lock.unlock();
      job.hand_over();
      job.hand_over = nullptr;
      lock.lock();
    }
  }
}
