#include "server/connection_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A connection's place, and whether it was told to close for room.
struct Client final : ClosableConnection {
  explicit Client(ConnectionBudget& budget) : slot(budget) { slot.close_through(*this); }
  void close_now() override { told_to_close = true; }
  ConnectionSlot slot;
  bool told_to_close = false;
};

std::vector<std::unique_ptr<Client>> clients(ConnectionBudget& budget, int count) {
  std::vector<std::unique_ptr<Client>> made;
  made.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) made.push_back(std::make_unique<Client>(budget));
  return made;
}

TEST(ConnectionBudget, RoomIsMadeAtOnceByClosingTheConnectionClosableLongest) {
  ConnectionBudget budget(4);
  auto open = clients(budget, 4);
  EXPECT_TRUE(budget.full());
  // 0 is being answered; 2 went idle before 1 and 3.
  open[0]->slot.now_busy();
  open[2]->slot.now_idle();
  open[1]->slot.now_idle();
  open[3]->slot.now_idle();
  EXPECT_TRUE(budget.make_room());
  EXPECT_TRUE(open[2]->told_to_close);
  EXPECT_TRUE(open[2]->slot.closed_for_room());
  // Its place is free at once, before the connection has gone, and the
  // next close does not wait for it.
  EXPECT_FALSE(budget.full());
  EXPECT_EQ(budget.open(), 3U);
  EXPECT_TRUE(budget.make_room());
  EXPECT_TRUE(open[1]->told_to_close);
  EXPECT_EQ(budget.open(), 2U);
  // The connections closed for room going later count nothing more.
  open[2].reset();
  open[1].reset();
  EXPECT_EQ(budget.open(), 2U);
  // An idle connection whose request comes in is no longer a candidate.
  open[3]->slot.now_busy();
  // Only connections being answered are left: nothing to close.
  EXPECT_FALSE(budget.make_room());
  EXPECT_FALSE(open[0]->told_to_close);
  EXPECT_FALSE(open[3]->told_to_close);
}

// A connection whose write has waited long for its client is closable as
// an idle one is, in the order each became closable; once the write moves
// on, a connection being answered is not closable again, and an idle one
// stays where it was.
TEST(ConnectionBudget, AStalledWriteIsClosableInItsTurn) {
  ConnectionBudget budget(8);
  auto open = clients(budget, 4);
  open[0]->slot.now_idle();
  open[1]->slot.now_busy();
  open[1]->slot.write_stalled();
  open[2]->slot.now_idle();
  open[3]->slot.now_busy();
  // A stalled write of an idle connection (a 100 Continue) keeps its turn.
  open[0]->slot.write_stalled();
  open[0]->slot.write_moved_on();
  EXPECT_TRUE(budget.make_room());
  EXPECT_TRUE(open[0]->told_to_close);
  EXPECT_TRUE(budget.make_room());
  EXPECT_TRUE(open[1]->told_to_close);
  EXPECT_FALSE(open[2]->told_to_close);

  open[3]->slot.write_stalled();
  open[3]->slot.write_moved_on();
  EXPECT_TRUE(budget.make_room());
  EXPECT_TRUE(open[2]->told_to_close);
  EXPECT_FALSE(budget.make_room());
  EXPECT_FALSE(open[3]->told_to_close);
}

TEST(ConnectionBudget, PastTheBufferBudgetTheBytesHeldLongestGo) {
  constexpr std::size_t kBudget = std::size_t{100} * 1024;
  ConnectionBudget budget(16, kBudget);
  auto open = clients(budget, 4);
  for (auto& client : open) client->slot.now_idle();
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
  // longest: 1, which began first, not the one growing; its bytes are given
  // back at once.
  open[3]->slot.buffer_holds(kForty);
  EXPECT_TRUE(open[1]->told_to_close);
  EXPECT_FALSE(open[0]->told_to_close);
  EXPECT_FALSE(open[3]->told_to_close);
  EXPECT_EQ(budget.buffered(), 80U * 1024);
  open[1].reset();
  EXPECT_EQ(budget.buffered(), 80U * 1024);
  // A connection being answered keeps its pipelined bytes; the one growing
  // is then the one that has held longest among the idle.
  open[0]->slot.now_busy();
  open[3]->slot.buffer_holds(kIdleBufferBytes + std::size_t{70} * 1024);
  EXPECT_FALSE(open[0]->told_to_close);
  EXPECT_TRUE(open[3]->told_to_close);
  EXPECT_EQ(budget.buffered(), 40U * 1024);
}

TEST(ConnectionBudget, EveryClosePassesTheHookOnce) {
  ConnectionBudget budget(4);
  int closes = 0;
  budget.after_close = [&] { ++closes; };
  {
    auto open = clients(budget, 3);
    EXPECT_EQ(budget.open(), 3U);
    open[0]->slot.now_idle();
    EXPECT_TRUE(budget.make_room());
    EXPECT_EQ(closes, 1);
  }
  EXPECT_EQ(closes, 3);
  EXPECT_EQ(budget.open(), 0U);
}

}  // namespace
