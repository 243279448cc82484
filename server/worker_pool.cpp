#include "server/worker_pool.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace {

// The pause before the first retry of a refused thread start, and the
// longest it grows to while starts keep failing.
constexpr std::chrono::milliseconds kFirstRetryPause{10};
constexpr std::chrono::milliseconds kLongestRetryPause{1000};

void start_std_thread(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

// A worker must outlive whatever its work does: an exception that escaped
// the thread's function would end the process, and one caught further out
// would end the thread with its place in the count still taken.
void run_guarded(std::function<void()>& task) noexcept {
  try {
    task();
  } catch (...) {  // NOLINT(bugprone-empty-catch): dropped on purpose
    // The caller's work reports its own failures if it wants them known;
    // the pool only has to stay whole.
  }
  task = nullptr;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads) : WorkerPool(Options{.max_threads = max_threads}) {}

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>()) {
  state_->max_threads = options.max_threads;
  state_->max_per_client =
      options.max_per_client == 0 ? options.max_threads : options.max_per_client;
  state_->max_queued_per_client = options.max_queued_per_client;
  state_->idle_ends_after = options.idle_ends_after;
  state_->start_thread =
      options.start_thread ? std::move(options.start_thread) : ThreadStarter(start_std_thread);
  state_->retry_later = std::move(options.retry_later);
  state_->retry_pause = kFirstRetryPause;
}

std::size_t WorkerPool::runnable_of(const State& state, const Client& client) {
  std::size_t places =
      state.max_per_client > client.running ? state.max_per_client - client.running : 0;
  return std::min(client.waiting.size(), places);
}

void WorkerPool::drop_abandoned(State& state) {
  for (auto& [key, client] : state.clients) {
    state.runnable -= runnable_of(state, client);
    state.queued -= client.waiting.size();
    std::erase_if(client.waiting, [](const Job& job) { return job.abandoned(); });
    state.queued += client.waiting.size();
    state.runnable += runnable_of(state, client);
  }
  std::erase_if(state.turns, [&state](Clients::iterator entry) {
    entry->second.has_turn = runnable_of(state, entry->second) > 0;
    return !entry->second.has_turn;
  });
  std::erase_if(state.clients, [](const auto& entry) {
    return entry.second.waiting.empty() && entry.second.running == 0;
  });
}

std::pair<WorkerPool::Job, WorkerPool::Clients::iterator> WorkerPool::take_turn(State& state) {
  Clients::iterator entry = state.turns.front();
  state.turns.pop_front();
  Client& client = entry->second;
  state.runnable -= runnable_of(state, client);
  Job job = std::move(client.waiting.front());
  client.waiting.pop_front();
  --state.queued;
  ++client.running;
  state.runnable += runnable_of(state, client);
  client.has_turn = runnable_of(state, client) > 0;
  if (client.has_turn) state.turns.push_back(entry);
  return {std::move(job), entry};
}

void WorkerPool::finished(State& state, Clients::iterator entry) {
  Client& client = entry->second;
  state.runnable -= runnable_of(state, client);
  --client.running;
  state.runnable += runnable_of(state, client);
  // A client held back by its bound waits for its next turn behind the
  // others, not in front of them.
  if (!client.has_turn && runnable_of(state, client) > 0) {
    client.has_turn = true;
    state.turns.push_back(entry);
  }
  if (client.running == 0 && client.waiting.empty()) state.clients.erase(entry);
}

std::size_t WorkerPool::claim_threads(State& state, std::size_t most) {
  // Work held back by its client's bound calls for no thread, and a thread
  // on its way takes work as an idle one does.
  std::size_t ready = state.idle + state.starting;
  std::size_t wanted = state.runnable > ready ? state.runnable - ready : 0;
  std::size_t count = std::min({wanted, state.max_threads - state.threads, most});
  state.threads += count;
  state.starting += count;
  return count;
}

void WorkerPool::start_threads(const std::shared_ptr<State>& state, std::size_t count) {
  for (std::size_t started = 0; started < count; ++started) {
    try {
      state->start_thread([state] { run(state); });
    } catch (...) {
      // The system refused a thread (EAGAIN from clone at the task or
      // process limit, or no memory for its stack). The work stays queued
      // and the claims go back, so a later start can still reach the bound.
      bool schedule = false;
      std::chrono::milliseconds pause{0};
      {
        std::lock_guard lock(state->mutex);
        state->threads -= count - started;
        state->starting -= count - started;
        if (state->retry_later && !state->retry_pending) {
          state->retry_pending = true;
          schedule = true;
          pause = state->retry_pause;
          state->retry_pause = std::min(pause * 2, kLongestRetryPause);
        }
      }
      // Every worker may be gone or stuck, so nothing inside the pool would
      // look at the queue again until the next submit.
      if (schedule) schedule_retry(state, pause);
      return;
    }
  }
  if (count > 0) {
    std::lock_guard lock(state->mutex);
    state->retry_pause = kFirstRetryPause;
  }
}

void WorkerPool::schedule_retry(const std::shared_ptr<State>& state,
                                std::chrono::milliseconds pause) {
  try {
    state->retry_later(pause, [state] { retry(state); });
  } catch (...) {
    // No retry could be arranged; the next submit tries again instead.
    std::lock_guard lock(state->mutex);
    state->retry_pending = false;
  }
}

void WorkerPool::retry(const std::shared_ptr<State>& state) {
  std::size_t count = 0;
  {
    std::lock_guard lock(state->mutex);
    state->retry_pending = false;
    // Requests whose clients left during the outage call for no thread.
    drop_abandoned(*state);
    count = claim_threads(*state, state->max_threads);
    if (count == 0) state->retry_pause = kFirstRetryPause;
  }
  start_threads(state, count);
}

bool WorkerPool::queue_full(const State& state, const Client& client) {
  if (state.max_queued_per_client == 0 || client.waiting.size() < state.max_queued_per_client)
    return false;
  // Work whose owner is gone waits only until it is dropped, and holds
  // nothing of the owner's.
  auto live = std::count_if(client.waiting.begin(), client.waiting.end(),
                            [](const Job& job) { return !job.abandoned(); });
  return static_cast<std::size_t>(live) >= state.max_queued_per_client;
}

bool WorkerPool::submit(std::function<void()> work, std::function<void()> hand_over,
                        std::weak_ptr<const void> owner, std::string client) {
  std::size_t start = 0;
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    // Only a queue longer than the pool can hold work whose owner is gone
    // for long: every worker is busy, maybe stuck.
    if (state_->queued >= state_->max_threads) drop_abandoned(*state_);
    // An owner given is alive now; none given is an expired empty pointer.
    bool owned = !owner.expired();
    auto entry = state_->clients.try_emplace(std::move(client)).first;
    Client& submitter = entry->second;
    if (queue_full(*state_, submitter)) return false;
    state_->runnable -= runnable_of(*state_, submitter);
    submitter.waiting.push_back({std::move(work), std::move(hand_over), std::move(owner), owned});
    ++state_->queued;
    state_->runnable += runnable_of(*state_, submitter);
    if (!submitter.has_turn && runnable_of(*state_, submitter) > 0) {
      submitter.has_turn = true;
      state_->turns.push_back(entry);
    }
    // While a retry is pending the system has just refused a thread; the
    // retry starts what the queue then calls for.
    if (!state_->retry_pending) start = claim_threads(*state_, 1);
    wake = state_->sleeping > 0;
  }
  start_threads(state_, start);
  // Woken outside the lock, so that the thread woken does not wait for it.
  if (wake) state_->work_posted.notify_one();
  return true;
}

// lock is held on entry and return.
bool WorkerPool::wait_for_work(State& state, std::unique_lock<std::mutex>& lock) {
  auto work_waits = [&state] { return !state.turns.empty(); };
  if (work_waits()) return true;
  ++state.sleeping;
  bool found = true;
  if (state.idle_ends_after.count() == 0) {
    state.work_posted.wait(lock, work_waits);
  } else {
    // The idle time counts from the end of the thread's last work, not
    // from each wake that found nothing.
    found = state.work_posted.wait_until(
        lock, std::chrono::steady_clock::now() + state.idle_ends_after, work_waits);
  }
  --state.sleeping;
  return found;
}

void WorkerPool::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  --state->starting;
  ++state->idle;
  for (;;) {
    if (!wait_for_work(*state, lock)) {
      // Idle for its time: the thread ends, and a later submit starts
      // another when the work calls for one.
      --state->idle;
      --state->threads;
      return;
    }
    auto [job, client] = take_turn(*state);
    if (job.abandoned()) {
      finished(*state, client);
      continue;
    }
    --state->idle;
    lock.unlock();
    run_guarded(job.work);
    lock.lock();
    ++state->idle;
    finished(*state, client);
    if (job.hand_over) {
      // Work posted while this thread is out here wakes nobody, but the
      // wait above looks at the queue before it sleeps.
      lock.unlock();
      run_guarded(job.hand_over);
      lock.lock();
    }
  }
}
