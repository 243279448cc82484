/*
 * Checks PeerWatch: after watch() registers a server socket's descriptor with an interest,
 * awaiting wait() gives the PeerEvent seen for that socket's client. The order is a PeerWatches
 * built on the loop's executor, a PeerWatch made from it, watch(fd, interest), then co_await
 * wait(slot). Emitting on the slot, or calling forget(), ends the wait with kNothing. Sockets come
 * from connect_pair, and each run_until gives up at kTestDeadline so a wait that never ends fails
 * instead of hanging.
 */
#include "server/peer_watch.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "tests/unit/loopback.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

TEST(PeerWatch, ReportsWhatItWatchesFor) {
  // kShutsDownThenResets sends a FIN and then a reset, so a reset-only watch is tested with an end
  // of stream already queued ahead of the reset.
  enum class Client { kShutsDown, kResets, kShutsDownThenResets };
  struct Case {
    PeerInterest interest;
    Client client;
    PeerEvent event;
  } cases[] = {
      {PeerInterest::kEndOfStreamOrReset, Client::kShutsDown, PeerEvent::kEndOfStream},
      {PeerInterest::kEndOfStreamOrReset, Client::kResets, PeerEvent::kReset},
      {PeerInterest::kReset, Client::kResets, PeerEvent::kReset},
      {PeerInterest::kReset, Client::kShutsDownThenResets, PeerEvent::kReset},
  };
  for (const auto& c : cases) {
    asio::io_context loop;
    auto [client, server] = connect_pair(loop);
    // The client acts before the watch is registered, so the event is already pending when watch()
    // is called.
    if (c.client == Client::kShutsDown || c.client == Client::kShutsDownThenResets) {
      ::shutdown(client.get(), SHUT_WR);
    }
    // reset() sets SO_LINGER to zero before closing, so the server side gets an RST rather than a
    // FIN.
    if (c.client == Client::kResets || c.client == Client::kShutsDownThenResets) reset(client);
    PeerWatches watches(loop.get_executor());
    PeerWatch watch(watches);
    ASSERT_TRUE(watch.watch(server.native_handle(), c.interest));
    asio::cancellation_signal woken;
    std::optional<PeerEvent> seen;
    asio::co_spawn(
        loop, [&]() -> Task<> { seen = co_await watch.wait(woken.slot()); }, asio::detached);
    ASSERT_TRUE(run_until(loop, [&] { return seen.has_value(); }));
    EXPECT_EQ(seen, c.event) << static_cast<int>(c.interest) << " " << static_cast<int>(c.client);
  }
}

// Counts the descriptors below 4096 that fcntl finds open; it is used to compare counts before and
// after the watches are made.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for (int fd = 0; fd < 4096; ++fd) count += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return count;
}

TEST(PeerWatch, EveryWatchSharesOneDescriptorAndHearsOnlyItsOwnClient) {
  asio::io_context loop;
  PeerWatches watches(loop.get_executor());
  constexpr int kClients = 40;
  std::vector<LoopbackPair> pairs;
  pairs.reserve(kClients);
  for (int i = 0; i < kClients; ++i) pairs.push_back(connect_pair(loop));
  // Taken after PeerWatches and all 40 pairs exist, so the check below counts only what the 40
  // watch() calls add: it must be nothing.
  const std::size_t before = open_descriptors();
  std::vector<std::unique_ptr<PeerWatch>> watched;
  std::vector<std::optional<PeerEvent>> seen(kClients);
  // One signal per watch, so each wait can be woken on its own.
  std::vector<asio::cancellation_signal> woken(kClients);
  for (int i = 0; i < kClients; ++i) {
    watched.push_back(std::make_unique<PeerWatch>(watches));
    ASSERT_TRUE(
        watched[i]->watch(pairs[i].server.native_handle(), PeerInterest::kEndOfStreamOrReset));
    asio::co_spawn(
        loop, [&, i]() -> Task<> { seen[i] = co_await watched[i]->wait(woken[i].slot()); },
        asio::detached);
  }
  EXPECT_EQ(open_descriptors(), before);
  // Two clients end their side, one resets; the others stay.
  ::shutdown(pairs[3].client.get(), SHUT_WR);
  ::shutdown(pairs[17].client.get(), SHUT_WR);
  reset(pairs[29].client);
  // A fixed run rather than run_until, since the check also needs the 37 untouched clients to have
  // seen nothing in that time.
  loop.run_for(200ms);
  for (int i = 0; i < kClients; ++i) {
    std::optional<PeerEvent> expected;
    if (i == 3 || i == 17) expected = PeerEvent::kEndOfStream;
    if (i == 29) expected = PeerEvent::kReset;
    EXPECT_EQ(seen[i], expected) << i;
  }
  // The rest end when woken, and the loop is left with nothing to do.
  for (int i = 0; i < kClients; ++i) woken[i].emit(asio::cancellation_type::total);
  loop.restart();
  EXPECT_TRUE(run_until(loop, [&] {
    return std::all_of(seen.begin(), seen.end(), [](const auto& one) { return one.has_value(); });
  }));
  // The loop is left with nothing to do.
  loop.poll();
  // stopped() holds only if the poll ran out of work, which shows that no watch left an operation
  // pending on the loop.
  EXPECT_TRUE(loop.stopped());
}

TEST(PeerWatch, WatchingForResetsIgnoresTheEndOfStreamAndEndsWhenWoken) {
  asio::io_context loop;
  auto [client, server] = connect_pair(loop);
  ::shutdown(client.get(), SHUT_WR);
  PeerWatches watches(loop.get_executor());
  PeerWatch watch(watches);
  ASSERT_TRUE(watch.watch(server.native_handle(), PeerInterest::kReset));
  asio::cancellation_signal woken;
  std::optional<PeerEvent> seen;
  asio::co_spawn(
      loop, [&]() -> Task<> { seen = co_await watch.wait(woken.slot()); }, asio::detached);
  // With only a FIN from the client, a reset-only watch must still be waiting after 100 ms.
  loop.run_for(100ms);
  EXPECT_FALSE(seen);
  woken.emit(asio::cancellation_type::total);
  loop.restart();
  ASSERT_TRUE(run_until(loop, [&] { return seen.has_value(); }));
  // A woken wait ends with kNothing, not the end of stream it ignored.
  EXPECT_EQ(seen, PeerEvent::kNothing);
}

// A watch forgotten before its socket is closed ends its wait, and leaves
// no entry behind that a later socket with the same number would meet.
TEST(PeerWatch, ForgettingEndsTheWaitAndLeavesNothingBehind) {
  asio::io_context loop;
  PeerWatches watches(loop.get_executor());
  auto [client, server] = connect_pair(loop);
  PeerWatch watch(watches);
  ASSERT_TRUE(watch.watch(server.native_handle(), PeerInterest::kEndOfStreamOrReset));
  asio::cancellation_signal woken;
  std::optional<PeerEvent> seen;
  asio::co_spawn(
      loop, [&]() -> Task<> { seen = co_await watch.wait(woken.slot()); }, asio::detached);
  // Runs the coroutine up to its co_await, so forget() meets a wait already in progress.
  loop.poll();
  watch.forget();
  // Closing frees the descriptor number, which the next socket may reuse.
  server.close();
  ASSERT_TRUE(run_until(loop, [&] { return seen.has_value(); }));
  EXPECT_EQ(seen, PeerEvent::kNothing);
  // The next socket may take the number; a watch on it hears its own client.
  auto [next_client, next_server] = connect_pair(loop);
  PeerWatch next(watches);
  ASSERT_TRUE(next.watch(next_server.native_handle(), PeerInterest::kEndOfStreamOrReset));
  ::shutdown(next_client.get(), SHUT_WR);
  std::optional<PeerEvent> next_seen;
  asio::co_spawn(
      loop, [&]() -> Task<> { next_seen = co_await next.wait(woken.slot()); }, asio::detached);
  ASSERT_TRUE(run_until(loop, [&] { return next_seen.has_value(); }));
  // The new watch reports its own client's end of stream, so no entry left by the forgotten watch
  // answered for that number.
  EXPECT_EQ(next_seen, PeerEvent::kEndOfStream);
}

}  // namespace
