#pragma once

#include <chrono>
#include <functional>

#include "server/asio_types.h"

// Memory given back: main has glibc keep the memory the daemon frees, so
// that one answer's buffers serve the next without page faults; once the
// daemon has been quiet for a while, it goes back to the kernel.

// How long the daemon goes without probe work or connections going before
// freed memory is given back.
inline constexpr std::chrono::steady_clock::duration kQuietAfter = std::chrono::seconds(1);

// Gives freed memory back once no work has been noted for quiet_after, on
// the loop, with one timer that is only pending while work was noted since
// the last give-back.
class MemoryGiveBack {
 public:
  // give_back, in the daemon, stops the loop: its thread ends, which hands
  // the thread's cache of freed blocks back, and malloc_trim(0) follows
  // before the loop goes on (server.cpp).
  MemoryGiveBack(const Executor& loop, std::chrono::steady_clock::duration quiet_after,
                 std::function<void()> give_back);
  MemoryGiveBack(const MemoryGiveBack&) = delete;
  MemoryGiveBack& operator=(const MemoryGiveBack&) = delete;

  // Work came or went: a probe ran, a connection closed. Cheap enough for
  // every answer: the timer is set only when none is pending.
  void note_work();

 private:
  void await_quiet(Timer::time_point at);

  Timer timer_;
  std::chrono::steady_clock::duration quiet_after_;
  std::function<void()> give_back_;
  Timer::time_point last_work_{};
  bool pending_ = false;
};
