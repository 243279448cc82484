#include "server/give_back.h"

#include <boost/system/error_code.hpp>
#include <utility>

MemoryGiveBack::MemoryGiveBack(const Executor& loop,
                               std::chrono::steady_clock::duration quiet_after,
                               std::function<void()> give_back)
    : timer_(loop), quiet_after_(quiet_after), give_back_(std::move(give_back)) {}

void MemoryGiveBack::note_work() {
  last_work_ = Timer::clock_type::now();
  if (pending_) return;
  pending_ = true;
  await_quiet(last_work_ + quiet_after_);
}

void MemoryGiveBack::await_quiet(Timer::time_point at) {
  timer_.expires_at(at);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    // Only the timer's end cancels it, and then this is gone.
    if (ec) return;
    // Work noted since the timer was set moves the give-back on, without a
    // timer set for each.
    Timer::time_point quiet_at = last_work_ + quiet_after_;
    if (Timer::clock_type::now() < quiet_at) {
      await_quiet(quiet_at);
      return;
    }
    pending_ = false;
    give_back_();
  });
}
