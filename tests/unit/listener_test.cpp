#include "server/listener.h"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_type.hpp>
#include <memory>
#include <vector>

namespace asio = boost::asio;

namespace {

// A connection's place, and whether it was told to close for room.
struct Client {
  explicit Client(ConnectionBudget& budget) : slot(budget) {
    slot.close_slot().assign([this](asio::cancellation_type) { told_to_close = true; });
  }
  ConnectionSlot slot;
  bool told_to_close = false;
};

std::vector<std::unique_ptr<Client>> clients(ConnectionBudget& budget, int count) {
  std::vector<std::unique_ptr<Client>> made;
  made.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) made.push_back(std::make_unique<Client>(budget));
  return made;
}

TEST(ConnectionBudget, RoomIsMadeByClosingTheConnectionIdleLongest) {
  ConnectionBudget budget(4);
  auto open = clients(budget, 4);
  EXPECT_TRUE(budget.full());
  // 0 is being answered; 2 went idle before 1 and 3.
  open[0]->slot.busy();
  open[2]->slot.idle();
  open[1]->slot.idle();
  open[3]->slot.idle();
  EXPECT_TRUE(budget.close_oldest_idle());
  EXPECT_TRUE(open[2]->told_to_close);
  EXPECT_TRUE(open[2]->slot.closed_for_room());
  // One closing at a time: the next waits until that one has gone.
  EXPECT_FALSE(budget.close_oldest_idle());
  open[2].reset();
  EXPECT_FALSE(budget.full());
  // An idle connection whose request comes in is no longer a candidate.
  open[1]->slot.busy();
  EXPECT_TRUE(budget.close_oldest_idle());
  EXPECT_TRUE(open[3]->told_to_close);
  open[3].reset();
  // Only connections being answered are left: nothing to close.
  EXPECT_FALSE(budget.close_oldest_idle());
  EXPECT_FALSE(open[0]->told_to_close);
  EXPECT_FALSE(open[1]->told_to_close);
}

TEST(ConnectionBudget, PastTheBufferBudgetTheBytesHeldLongestGo) {
  constexpr std::size_t kBudget = std::size_t{100} * 1024;
  ConnectionBudget budget(16, kBudget);
  auto open = clients(budget, 4);
  for (auto& client : open) client->slot.idle();
  const std::size_t kForty = kIdleBufferBytes + std::size_t{40} * 1024;
  open[1]->slot.buffer_holds(kForty);
  open[0]->slot.buffer_holds(kForty);
  EXPECT_EQ(budget.buffered(), 80U * 1024);
  // A buffer back at the idle size counts nothing.
  open[2]->slot.buffer_holds(kIdleBufferBytes);
  EXPECT_EQ(budget.buffered(), 80U * 1024);
  EXPECT_TRUE(open[3]->slot.room_for(kIdleBufferBytes + std::size_t{20} * 1024));
  EXPECT_FALSE(open[3]->slot.room_for(kIdleBufferBytes + std::size_t{21} * 1024));
  // Growing past the budget closes the connection that has held bytes
  // longest: 1, which began first, not the one growing.
  open[3]->slot.buffer_holds(kForty);
  EXPECT_TRUE(open[1]->told_to_close);
  EXPECT_FALSE(open[0]->told_to_close);
  EXPECT_FALSE(open[3]->told_to_close);
  open[1].reset();
  EXPECT_EQ(budget.buffered(), 80U * 1024);
  // A connection being answered keeps its pipelined bytes; the one growing
  // is then the one that has held longest among the idle.
  open[0]->slot.busy();
  open[3]->slot.buffer_holds(kIdleBufferBytes + std::size_t{70} * 1024);
  EXPECT_FALSE(open[0]->told_to_close);
  EXPECT_TRUE(open[3]->told_to_close);
}

TEST(ConnectionBudget, EveryClosePassesTheHook) {
  ConnectionBudget budget(4);
  int closes = 0;
  budget.after_close = [&] { ++closes; };
  {
    auto open = clients(budget, 3);
    EXPECT_EQ(budget.open(), 3U);
  }
  EXPECT_EQ(closes, 3);
  EXPECT_EQ(budget.open(), 0U);
}

}  // namespace
