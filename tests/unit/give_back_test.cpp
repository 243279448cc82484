#include "server/give_back.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <vector>

#include "tests/unit/loopback.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Memory goes back once work has stopped coming for the quiet time, once
// for each pause, never while work keeps coming. A loaded machine only makes
// the give-back later, so each is checked against the moments work came,
// and the loop ends by itself once nothing is pending.
TEST(MemoryGiveBack, GivesBackOnceWorkHasStoppedComing) {
  constexpr auto kQuiet = 50ms;
  asio::io_context loop;
  std::vector<Clock::time_point> given_back;
  MemoryGiveBack give_back(loop.get_executor(), kQuiet,
                           [&] { given_back.push_back(Clock::now()); });

  // Work that keeps coming, more often than the quiet time, for several
  // times it.
  std::vector<Clock::time_point> work;
  Timer next(loop.get_executor());
  std::function<void()> note = [&] {
    work.push_back(Clock::now());
    give_back.note_work();
    if (work.size() == 12) return;
    next.expires_after(kQuiet / 4);
    next.async_wait([&](const boost::system::error_code&) { note(); });
  };
  note();
  ASSERT_TRUE(run_until(loop, [&] { return !given_back.empty(); }));
  ASSERT_EQ(work.size(), 12U);
  EXPECT_GE(given_back[0] - work.back(), kQuiet) << "gave back while work kept coming";
  // Nothing is pending once it has given back: no give-back without work.
  loop.restart();
  loop.poll();
  EXPECT_TRUE(loop.stopped());
  EXPECT_EQ(given_back.size(), 1U);

  // The next work is followed by the next give-back.
  auto later = Clock::now();
  give_back.note_work();
  loop.restart();
  ASSERT_TRUE(run_until(loop, [&] { return given_back.size() == 2; }));
  EXPECT_GE(given_back[1] - later, kQuiet);
}

}  // namespace
