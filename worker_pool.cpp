#include "worker_pool.h"

#include <thread>

WorkerPool::WorkerPool(std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
}

void WorkerPool::submit(std::function<void()> work) {
  bool start_thread = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(work));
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
  for (;;) {
    ++state->idle;
    state->work_ready.wait(lock, [&] { return !state->queue.empty(); });
    --state->idle;
    auto work = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
  }
}
