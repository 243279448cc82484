#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Counts finished jobs and lets a test wait for a number of them.
class Done {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Whether condition holds within a deadline far beyond what it takes.
bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Starts real threads and counts them, or, while refusing is set, throws
// what std::thread throws when clone fails at the task limit.
class Starter {
 public:
  WorkerPool::ThreadStarter function() {
    return [this](std::function<void()> body) {
      if (refusing.load()) {
        ++refused;
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
      }
      ++started;
      std::thread([this, body = std::move(body)] {
        body();
        ++ended;
      }).detach();
    };
  }

  std::atomic<bool> refusing{false};
  std::atomic<int> started{0};
  std::atomic<int> refused{0};
  // Threads whose body returned: the pool let them end.
  std::atomic<int> ended{0};
};

// Keeps the retries the pool asks for, to run them when the test says, as
// the event loop would once their pauses had passed.
class Retries {
 public:
  WorkerPool::RetryLater function() {
    return [this](std::chrono::milliseconds pause, std::function<void()> retry) {
      std::lock_guard lock(mutex_);
      pauses_.push_back(pause);
      due_.push_back(std::move(retry));
    };
  }
  // Runs the retries asked for so far; returns how many there were.
  int run_due() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      due.swap(due_);
    }
    for (auto& retry : due) retry();
    return static_cast<int>(due.size());
  }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::function<void()>> due_;
};

}  // namespace

// Work handed in one job at a time, each once the last is done, as requests
// on one connection come, and in bursts from one thread: none may be lost
// to a wake-up that came between a worker's look at the queue and its sleep.
TEST(WorkerPool, RunsEveryJobAndItsHandOverOnTheSameThread) {
  WorkerPool pool(4);
  Done done;
  std::atomic<int> mismatched{0};
  for (int i = 0; i < 2000; ++i) {
    auto worker = std::make_shared<std::thread::id>();
    pool.submit([worker] { *worker = std::this_thread::get_id(); },
                [worker, &done, &mismatched] {
                  if (*worker != std::this_thread::get_id()) ++mismatched;
                  done.add();
                });
    ASSERT_TRUE(done.wait_for(i + 1)) << "job " << i << " never ran";
  }
  for (int burst = 0; burst < 200; ++burst) {
    for (int i = 0; i < 16; ++i) pool.submit([&done] { done.add(); });
    ASSERT_TRUE(done.wait_for(2000 + 16 * (burst + 1))) << "burst " << burst;
  }
  EXPECT_EQ(mismatched.load(), 0);
}

TEST(WorkerPool, StaysWithinItsThreadsAndQueuesTheRest) {
  Starter starter;
  WorkerPool pool({.max_threads = 3, .start_thread = starter.function()});
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int running = 0;
  std::set<std::thread::id> threads;
  Done done;
  for (int i = 0; i < 10; ++i) {
    pool.submit([&] {
      std::unique_lock lock(mutex);
      threads.insert(std::this_thread::get_id());
      ++running;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      lock.unlock();
      done.add();
    });
  }
  // Threads are started inside submit, so their number is settled here.
  EXPECT_EQ(starter.started.load(), 3);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == 3; }));
    EXPECT_EQ(done.count(), 0);
    EXPECT_EQ(threads.size(), 3u);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(done.wait_for(10));
  std::lock_guard lock(mutex);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(starter.started.load(), 3);
}

TEST(WorkerPool, DropsQueuedWorkWhoseOwnerIsGone) {
  WorkerPool pool(1);
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  Done done;
  pool.submit([&] {
    std::unique_lock lock(mutex);
    released_cv.wait(lock, [&] { return released; });
    lock.unlock();
    done.add();
  });
  std::atomic<int> ran{0};
  auto kept = std::make_shared<int>(0);
  auto dropped = std::make_shared<int>(0);
  pool.submit([&] { ++ran; }, nullptr, dropped);
  pool.submit(
      [&] {
        ++ran;
        done.add();
      },
      nullptr, kept);
  dropped.reset();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  ASSERT_TRUE(done.wait_for(2));
  EXPECT_EQ(ran.load(), 1);
}

// When the system refuses a thread, the work waits instead of the request
// failing, the pool tries again with a growing pause while nothing runs it,
// and once threads can be had it starts as many as the queue calls for, up
// to its bound: no failed start keeps a place in the count.
TEST(WorkerPool, KeepsWorkQueuedWhileNoThreadStartsAndStartsThemLater) {
  Starter starter;
  Retries retries;
  WorkerPool pool(
      {.max_threads = 4, .start_thread = starter.function(), .retry_later = retries.function()});
  Done done;
  starter.refusing = true;
  for (int i = 0; i < 10; ++i) EXPECT_NO_THROW(pool.submit([&done] { done.add(); }));
  EXPECT_EQ(done.count(), 0);
  // One retry at a time however much waits, and submits leave the starting
  // to it meanwhile.
  EXPECT_EQ(retries.pauses().size(), 1u);
  EXPECT_EQ(starter.refused.load(), 1);
  EXPECT_EQ(retries.run_due(), 1);
  EXPECT_EQ(retries.run_due(), 1);
  auto pauses = retries.pauses();
  ASSERT_EQ(pauses.size(), 3u);
  EXPECT_GT(pauses[0].count(), 0);
  EXPECT_LT(pauses[0], pauses[1]);
  EXPECT_LT(pauses[1], pauses[2]);

  starter.refusing = false;
  EXPECT_EQ(retries.run_due(), 1);
  ASSERT_TRUE(done.wait_for(10));
  EXPECT_EQ(starter.started.load(), 4);
  // Nothing waits any more, so nothing is retried.
  EXPECT_EQ(retries.run_due(), 0);
  EXPECT_EQ(retries.pauses().size(), 3u);
}

// Without a retry of its own, the pool tries again on the next submit; the
// place the failed start had claimed is free for it.
TEST(WorkerPool, StartsAThreadOnTheNextSubmitAfterARefusedOne) {
  Starter starter;
  WorkerPool pool({.max_threads = 1, .start_thread = starter.function()});
  Done done;
  starter.refusing = true;
  EXPECT_NO_THROW(pool.submit([&done] { done.add(); }));
  starter.refusing = false;
  EXPECT_NO_THROW(pool.submit([&done] { done.add(); }));
  ASSERT_TRUE(done.wait_for(2)) << "the refused start kept the only place";
  EXPECT_EQ(starter.started.load(), 1);
}

// An exception out of work or hand-over must neither end the process nor
// the thread: one thread runs every job here, and hand-over still runs after
// work that threw, so its owner learns that no result came.
TEST(WorkerPool, ExceptionsLeaveTheThreadWorking) {
  Starter starter;
  WorkerPool pool({.max_threads = 1, .start_thread = starter.function()});
  Done done;
  std::atomic<int> hand_overs{0};
  auto counted = [&] {
    ++hand_overs;
    done.add();
  };
  pool.submit([] { throw std::runtime_error("work"); }, counted);
  pool.submit([] { throw 7; }, counted);
  pool.submit([] {},
              [&] {
                done.add();
                throw std::runtime_error("hand-over");
              });
  pool.submit([] { throw std::bad_alloc(); });
  pool.submit([] {}, counted);
  ASSERT_TRUE(done.wait_for(4));
  EXPECT_EQ(hand_overs.load(), 3);
  EXPECT_EQ(starter.started.load(), 1);
}

namespace {

// Holds the jobs that wait on it until it opens, and counts how many of
// each client's are held at once.
class Gate {
 public:
  void pass(const std::string& client) {
    std::unique_lock lock(mutex_);
    int& now = running_[client];
    ++now;
    most_[client] = std::max(most_[client], now);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --now;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until the clients' held jobs are as many as wanted.
  bool wait_for(const std::map<std::string, int>& wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      return std::all_of(wanted.begin(), wanted.end(),
                         [&](const auto& entry) { return running_[entry.first] == entry.second; });
    });
  }
  int running(const std::string& client) {
    std::lock_guard lock(mutex_);
    return running_[client];
  }
  int most(const std::string& client) {
    std::lock_guard lock(mutex_);
    return most_[client];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::map<std::string, int> running_;
  std::map<std::string, int> most_;
};

// Records the order jobs ran in.
class RunOrder {
 public:
  std::function<void()> job(std::string name, Done& done) {
    return [this, name = std::move(name), &done] {
      {
        std::lock_guard lock(mutex_);
        names_.push_back(name);
      }
      done.add();
    };
  }
  std::string joined() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& name : names_) all += (all.empty() ? "" : " ") + name;
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

}  // namespace

// Work that waits is taken one client at a time, in the order the clients
// got in line, each client's own in the order it came: a client that
// queued a backlog does not keep one that came after it waiting behind the
// whole of it. Each job is named after its client (its first letter; "-"
// for work submitted without a client, which is all one client's).
TEST(WorkerPool, TakesWaitingWorkInTurnsByClient) {
  struct Case {
    std::string submitted;
    std::string ran;
  };
  const Case cases[] = {
      {"a1 a2 a3", "a1 a2 a3"},
      {"a1 a2 a3 b1 c1 b2", "a1 b1 c1 a2 b2 a3"},
      {"a1 a2 a3 a4 a5 b1", "a1 b1 a2 a3 a4 a5"},
      {"a1 a2 b1 b2 b3 a3 c1", "a1 b1 c1 a2 b2 a3 b3"},
      {"-1 -2 a1 -3", "-1 a1 -2 -3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.submitted);
    // One thread, held first, so that everything after waits.
    WorkerPool pool(1);
    Gate gate;
    Done done;
    RunOrder order;
    pool.submit([&] { gate.pass("held"); }, [&done] { done.add(); }, {}, "held");
    ASSERT_TRUE(gate.wait_for({{"held", 1}}));
    std::istringstream names(c.submitted);
    int count = 1;
    for (std::string name; names >> name; ++count) {
      std::string client = name[0] == '-' ? std::string() : name.substr(0, 1);
      pool.submit(order.job(name, done), nullptr, {}, client);
    }
    gate.open();
    ASSERT_TRUE(done.wait_for(count));
    EXPECT_EQ(order.joined(), c.ran);
  }
}

// No client runs more than its bound at once, however much it queues; the
// threads it leaves free run other clients' work while its own stays held,
// and its held-back work is not dropped but runs once its earlier work is
// done. Held-back work calls for no thread of its own.
TEST(WorkerPool, HoldsEachClientToItsBoundAndLeavesTheRestToOthers) {
  Starter starter;
  WorkerPool pool({.max_threads = 6, .max_per_client = 2, .start_thread = starter.function()});
  Gate gate;
  Done done;
  for (int i = 0; i < 10; ++i)
    pool.submit([&] { gate.pass("a"); }, [&done] { done.add(); }, {}, "a");
  ASSERT_TRUE(gate.wait_for({{"a", 2}}));
  EXPECT_EQ(starter.started.load(), 2);
  for (int i = 0; i < 3; ++i)
    pool.submit([&] { gate.pass("b"); }, [&done] { done.add(); }, {}, "b");
  pool.submit([&] { gate.pass("c"); }, [&done] { done.add(); }, {}, "c");
  // b's third waits for one of its own, not for a's.
  ASSERT_TRUE(gate.wait_for({{"a", 2}, {"b", 2}, {"c", 1}}));
  EXPECT_EQ(starter.started.load(), 5);
  gate.open();
  ASSERT_TRUE(done.wait_for(14));
  EXPECT_EQ(gate.most("a"), 2);
  EXPECT_EQ(gate.most("b"), 2);
  EXPECT_LE(starter.started.load(), 6);
}

// A queue longer than the pool drops work whose owner has gone, and a
// client left with nothing waiting loses its turn with it: the clients
// still waiting take theirs in order, and the gone client's work never runs.
TEST(WorkerPool, DropsAGoneClientsWorkFromTheTurns) {
  WorkerPool pool(1);
  Gate gate;
  Done done;
  RunOrder order;
  pool.submit([&] { gate.pass("held"); }, [&done] { done.add(); }, {}, "held");
  ASSERT_TRUE(gate.wait_for({{"held", 1}}));
  auto gone = std::make_shared<int>(0);
  auto kept = std::make_shared<int>(0);
  for (const char* name : {"a1", "a2", "a3"})
    pool.submit(order.job(name, done), nullptr, gone, "a");
  pool.submit(order.job("b1", done), nullptr, kept, "b");
  gone.reset();
  // The queue is now longer than the pool's one thread: this submit drops.
  pool.submit(order.job("c1", done), nullptr, kept, "c");
  pool.submit(order.job("a4", done), nullptr, kept, "a");
  gate.open();
  ASSERT_TRUE(done.wait_for(4));
  EXPECT_EQ(order.joined(), "b1 c1 a4");
}

// No client has more than its bound of work waiting: submit refuses the
// rest, and what it refused never runs, while other clients' work is taken
// as before. Work running does not count, nor waiting work whose owner is
// gone ("!": its owner goes as soon as it is submitted). Each job is named
// after its client; "h" is the client of the held job.
TEST(WorkerPool, RefusesWorkBeyondEachClientsBoundOfWaitingWork) {
  struct Case {
    std::size_t bound;
    std::string submitted;
    std::string accepted;
    std::string ran;
  };
  const Case cases[] = {
      {2, "a1 a2 a3 b1 b2 b3", "a1 a2 b1 b2", "a1 b1 a2 b2"},
      {2, "a1 b1 a2 a3 b2 a4", "a1 b1 a2 b2", "a1 b1 a2 b2"},
      {0, "a1 a2 a3 a4", "a1 a2 a3 a4", "a1 a2 a3 a4"},
      {1, "h1 h2 a1 a2", "h1 a1", "a1 h1"},
      {2, "a1! a2! a3 a4 a5", "a1! a2! a3 a4", "a3 a4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.submitted);
    WorkerPool pool({.max_threads = 1, .max_queued_per_client = c.bound});
    Gate gate;
    Done done;
    RunOrder order;
    ASSERT_TRUE(pool.submit([&] { gate.pass("h"); }, [&done] { done.add(); }, {}, "h"));
    ASSERT_TRUE(gate.wait_for({{"h", 1}}));
    std::istringstream names(c.submitted);
    std::string accepted;
    int live = 1;
    for (std::string name; names >> name;) {
      bool gone = name.back() == '!';
      auto owner = std::make_shared<int>(0);
      if (pool.submit(order.job(name, done), nullptr, gone ? owner : nullptr, name.substr(0, 1))) {
        accepted += (accepted.empty() ? "" : " ") + name;
        live += gone ? 0 : 1;
      }
    }
    EXPECT_EQ(accepted, c.accepted);
    gate.open();
    ASSERT_TRUE(done.wait_for(live));
    // Its queue drained, a client may queue again.
    ASSERT_TRUE(pool.submit(order.job("a9", done), nullptr, {}, "a"));
    ASSERT_TRUE(done.wait_for(live + 1));
    EXPECT_EQ(order.joined(), c.ran + " a9");
  }
}

// Threads left idle for their time end, however many a burst started, and
// the next work starts one again. The burst is held until it has every
// thread it calls for, so no thread goes idle while work of it waits; only
// that the threads end is awaited, never how soon.
TEST(WorkerPool, IdleThreadsEndAndWorkStartsThemAgain) {
  struct Case {
    std::size_t max_threads;
    int burst;
  };
  const Case cases[] = {{1, 1}, {3, 3}, {3, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_threads << " threads, " << c.burst << " jobs");
    Starter starter;
    WorkerPool pool(
        {.max_threads = c.max_threads, .idle_ends_after = 1ms, .start_thread = starter.function()});
    Gate gate;
    Done done;
    for (int i = 0; i < c.burst; ++i)
      pool.submit([&] { gate.pass("burst"); }, [&done] { done.add(); });
    const int threads = std::min(c.burst, static_cast<int>(c.max_threads));
    ASSERT_TRUE(gate.wait_for({{"burst", threads}}));
    EXPECT_EQ(starter.started.load(), threads);
    gate.open();
    ASSERT_TRUE(done.wait_for(c.burst));
    auto all_ended = [&] { return starter.ended.load() == starter.started.load(); };
    ASSERT_TRUE(eventually(all_ended)) << starter.ended.load() << " of " << starter.started.load();
    EXPECT_EQ(starter.started.load(), threads);
    pool.submit([&done] { done.add(); });
    ASSERT_TRUE(done.wait_for(c.burst + 1));
    EXPECT_EQ(starter.started.load(), threads + 1);
    ASSERT_TRUE(eventually(all_ended));
  }
}
