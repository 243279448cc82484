#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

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
  WorkerPool pool(3);
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::set<std::thread::id> threads;
  Done done;
  for (int i = 0; i < 10; ++i) {
    pool.submit([&] {
      std::unique_lock lock(mutex);
      threads.insert(std::this_thread::get_id());
      released_cv.wait(lock, [&] { return released; });
      lock.unlock();
      done.add();
    });
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(done.count(), 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(threads.size(), 3u);
    released = true;
  }
  released_cv.notify_all();
  ASSERT_TRUE(done.wait_for(10));
  std::lock_guard lock(mutex);
  EXPECT_EQ(threads.size(), 3u);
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

namespace {

bool wait_until(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    if (condition()) return true;
  }
  return condition();
}

}  // namespace

// The daemon gives freed memory back from this hook: it must not run while
// work keeps coming, must run once work stops, and only once per pause.
TEST(WorkerPool, RunsTheQuietHookOnceWorkHasStoppedComing) {
  std::atomic<int> quiet{0};
  WorkerPool pool(2, 500ms, [&] { ++quiet; });
  Done done;
  for (int i = 0; i < 40; ++i) {
    pool.submit([&done] { done.add(); });
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(done.wait_for(40));
  EXPECT_EQ(quiet.load(), 0) << "ran while work kept coming";
  ASSERT_TRUE(wait_until([&] { return quiet.load() == 1; }));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(quiet.load(), 1) << "ran again without new work";
  pool.submit([&done] { done.add(); });
  ASSERT_TRUE(wait_until([&] { return quiet.load() == 2; }));
}
