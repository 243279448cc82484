#include "server/connection_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Doing = ConnectionSlot::Doing;

// A connection's place, and whether it was told to close for room.
struct Client final : ClosableConnection {
  explicit Client(ConnectionBudget& budget, const std::string& key = {})
      : slot(ConnectionSlot(budget, key), *this) {}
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

// Makes slot's connection do what doing names: idle, answering, pipelined
// (answering with pipelined requests waiting) or stalled (answering, its
// write stalled).
void make_do(ConnectionSlot& slot, std::string_view doing) {
  if (doing == "idle") {
    slot.now(Doing::kIdle);
    return;
  }
  slot.now(Doing::kAnswering, doing == "pipelined");
  if (doing == "stalled") slot.write_stalled();
}

// Every connection is closable: room comes from the client holding the
// most places, and of its connections from the one with the least done for
// it; a client with fewer places never loses one while another holds more,
// and of clients holding as many, the one that lost a place last loses the
// next after the others.
TEST(ConnectionBudget, RoomComesFromTheClientHoldingMostTheLeastDoneFirst) {
  struct Case {
    const char* what;
    // The connections in the order they came: each its client's key and
    // what it does, separated by commas.
    std::string open;
    // The connections closed by make_room() one after another, by index.
    std::vector<std::size_t> closed_in_turn;
  } cases[] = {
      {"the client holding most loses a place, even one being answered",
       "a idle, b answering, b answering",
       {2, 0, 1}},
      {"a stalled write, then waiting pipelined requests, then idle, then answered",
       "a answering, a idle, a pipelined, a stalled",
       {3, 2, 1, 0}},
      {"of those being answered the newest first, most likely still queued",
       "a answering, a answering, a answering",
       {2, 1, 0}},
      {"idle ones and pipeliners the longest first",
       "a idle, a pipelined, a idle, a pipelined",
       {1, 3, 0, 2}},
      {"a monitor's first request stays while a pipeliner of its own address has more",
       "a pipelined, a pipelined, a answering, m answering",
       {0, 1, 3, 2}},
      {"a new client never waits behind one holding many",
       "old answering, old answering, old answering, new idle",
       {2, 1, 3, 0}},
      {"IPv4 and IPv6 /64 keys alike: the fuller one first",
       "2001:db8::/64 idle, 192.0.2.1 idle, 2001:db8::/64 answering, 192.0.2.1 answering, "
       "2001:db8::/64 answering",
       {0, 1, 4, 3, 2}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> connections;
    std::istringstream listed(c.open);
    for (std::string one; std::getline(listed >> std::ws, one, ',');) {
      auto space = one.find(' ');
      connections.emplace_back(one.substr(0, space), one.substr(space + 1));
    }
    ConnectionBudget budget(connections.size());
    std::vector<std::unique_ptr<Client>> open;
    for (const auto& [key, doing] : connections) {
      open.push_back(std::make_unique<Client>(budget, key));
      make_do(open.back()->slot, doing);
    }
    EXPECT_TRUE(budget.full()) << c.what;
    for (std::size_t index : c.closed_in_turn) {
      ASSERT_TRUE(budget.make_room()) << c.what;
      EXPECT_TRUE(open.at(index)->told_to_close) << c.what << ": " << index;
      EXPECT_TRUE(open.at(index)->slot.closed_for_room()) << c.what;
      // Nothing else closed with it.
      std::size_t told = 0;
      for (const auto& client : open) told += client->told_to_close ? 1 : 0;
      EXPECT_EQ(told, connections.size() - budget.open()) << c.what;
    }
    EXPECT_FALSE(budget.make_room()) << c.what;
    EXPECT_EQ(budget.open(), 0U) << c.what;
  }
}

// A place is closed at once and its room free before the connection has
// gone; a place whose connection is not yet served is counted but never
// chosen, and a connection closed for room going later counts nothing more.
TEST(ConnectionBudget, RoomIsFreeAtOnceAndCountedOnce) {
  ConnectionBudget budget(3);
  auto open = clients(budget, 2);
  ConnectionSlot unserved(budget, "x");
  EXPECT_TRUE(budget.full());
  EXPECT_EQ(budget.most_held_by_one_client(), 2U);
  EXPECT_TRUE(budget.make_room());
  EXPECT_FALSE(budget.full());
  EXPECT_EQ(budget.open(), 2U);
  open[0].reset();
  open[1].reset();
  EXPECT_EQ(budget.open(), 1U);
  EXPECT_EQ(budget.most_held_by_one_client(), 1U);
  EXPECT_FALSE(budget.make_room());
}

// A write that has waited too long makes a connection being answered the
// first of its client's to go, until the write moves on; a stalled write of
// an idle connection (a 100 Continue) leaves it where it was.
TEST(ConnectionBudget, AStalledWriteGoesFirstUntilItMovesOn) {
  ConnectionBudget budget(8);
  auto open = clients(budget, 3);
  open[0]->slot.now(Doing::kIdle);
  open[1]->slot.now(Doing::kAnswering);
  open[2]->slot.now(Doing::kAnswering);
  open[0]->slot.write_stalled();
  open[2]->slot.write_stalled();
  open[2]->slot.write_moved_on();
  open[1]->slot.write_stalled();
  EXPECT_TRUE(budget.make_room());
  EXPECT_TRUE(open[1]->told_to_close);
  EXPECT_TRUE(budget.make_room());
  EXPECT_TRUE(open[0]->told_to_close);
  EXPECT_TRUE(budget.make_room());
  EXPECT_TRUE(open[2]->told_to_close);
}

TEST(ConnectionBudget, PastTheBufferBudgetTheBytesHeldLongestGo) {
  constexpr std::size_t kBudget = std::size_t{100} * 1024;
  ConnectionBudget budget(16, kBudget);
  auto open = clients(budget, 4);
  for (auto& client : open) client->slot.now(Doing::kIdle);
  const std::size_t kForty = kIdleBufferBytes + std::size_t{40} * 1024;
  open[1]->slot.buffer_holds_may_close(kForty);
  open[0]->slot.buffer_holds_may_close(kForty);
  EXPECT_EQ(budget.buffered(), 80U * 1024);
  // A buffer back at the idle size counts nothing.
  open[2]->slot.buffer_holds_may_close(kIdleBufferBytes);
  EXPECT_EQ(budget.buffered(), 80U * 1024);
  EXPECT_TRUE(open[3]->slot.room_for(kIdleBufferBytes + std::size_t{20} * 1024));
  EXPECT_FALSE(open[3]->slot.room_for(kIdleBufferBytes + std::size_t{21} * 1024));
  // Growing past the budget closes the connection that has held bytes
  // longest: 1, which began first, not the one growing; its bytes are given
  // back at once.
  open[3]->slot.buffer_holds_may_close(kForty);
  EXPECT_TRUE(open[1]->told_to_close);
  EXPECT_FALSE(open[0]->told_to_close);
  EXPECT_FALSE(open[3]->told_to_close);
  EXPECT_EQ(budget.buffered(), 80U * 1024);
  open[1].reset();
  EXPECT_EQ(budget.buffered(), 80U * 1024);
  // A connection being answered keeps its pipelined bytes; the one growing
  // is then the one that has held longest among the idle.
  open[0]->slot.now(Doing::kAnswering);
  open[3]->slot.buffer_holds_may_close(kIdleBufferBytes + std::size_t{70} * 1024);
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
    open[0]->slot.now(Doing::kIdle);
    EXPECT_TRUE(budget.make_room());
    EXPECT_EQ(closes, 1);
  }
  EXPECT_EQ(closes, 3);
  EXPECT_EQ(budget.open(), 0U);
}

}  // namespace
