#include "server/hangup_watch.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "server/connection.h"
#include "server/listener.h"
#include "server/worker_pool.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A client socket of plain POSIX calls, connected over loopback to a
// server socket on the loop.
struct LoopbackPair {
  UniqueFd client;
  Socket server;
};

LoopbackPair connect_pair(asio::io_context& loop) {
  Acceptor acceptor(loop.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(acceptor.local_endpoint().port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Socket server = acceptor.accept();
  server.non_blocking(true);
  return {std::move(client), std::move(server)};
}

// Ends the client's side with a reset instead of a FIN.
void reset(UniqueFd& client) {
  linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  client.reset();
}

void send_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

std::string read_to_end(int fd) {
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) got.append(chunk, n);
  return got;
}

// Sends request, lets the server take it in, then ends the client's side.
// The end of stream comes on its own, after the server has read the
// request, as a monitor's own end does: an end that comes with the request
// in one wake of the loop is a case of its own.
void send_then_end(asio::io_context& loop, int fd, int server_fd, const std::string& request) {
  send_all(fd, request);
  int unread = 1;
  for (int round = 0; round < 2000 && unread != 0; ++round) {
    loop.run_for(1ms);
    if (::ioctl(server_fd, FIONREAD, &unread) != 0) break;
  }
  ::shutdown(fd, SHUT_WR);
}

// Runs loop until done, the loop kept alive while workers run.
void run_until(asio::io_context& loop, const bool& done) {
  auto guard = asio::make_work_guard(loop);
  while (!done) loop.run_one();
}

// A probe that waits until the test opens its gate, so that a request can be
// kept in flight. The gate stays open until the next test closes it: a probe
// whose thread reaches the gate only after it was opened still goes.
std::atomic<bool> probe_gate_open{false};
void gated_probe(HealthResponse& response, const RequestHeader& /*request*/) {
  probe_gate_open.wait(false);
  response.body() = "probed\n";
}
void close_probe_gate() {
  probe_gate_open = false;
}
void open_probe_gate() {
  probe_gate_open = true;
  probe_gate_open.notify_all();
}
void quick_probe(HealthResponse& response, const RequestHeader& /*request*/) {
  response.body() = "probed\n";
}

TEST(PeerWatch, ReportsWhatItWatchesFor) {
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
    if (c.client == Client::kShutsDown || c.client == Client::kShutsDownThenResets) {
      ::shutdown(client.get(), SHUT_WR);
    }
    if (c.client == Client::kResets || c.client == Client::kShutsDownThenResets) reset(client);
    PeerWatches watches(loop.get_executor());
    PeerWatch watch(watches);
    ASSERT_TRUE(watch.watch(server.native_handle(), c.interest));
    asio::cancellation_signal woken;
    std::optional<PeerEvent> seen;
    asio::co_spawn(
        loop, [&]() -> Task<> { seen = co_await watch.wait(woken.slot()); }, asio::detached);
    loop.run();
    EXPECT_EQ(seen, c.event) << static_cast<int>(c.interest) << " " << static_cast<int>(c.client);
  }
}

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
  const std::size_t before = open_descriptors();
  std::vector<std::unique_ptr<PeerWatch>> watched;
  std::vector<std::optional<PeerEvent>> seen(kClients);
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
  loop.run();
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(seen[i]) << i;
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
  loop.run_for(100ms);
  EXPECT_FALSE(seen);
  woken.emit(asio::cancellation_type::total);
  loop.restart();
  loop.run();
  EXPECT_EQ(seen, PeerEvent::kNothing);
}

TEST(EndedClients, PastTheCountTheOldestIsEvicted) {
  asio::io_context loop;
  EndedClients ended(2, std::chrono::hours(1));
  std::vector<std::shared_ptr<AnswerInFlight>> in_flight;
  in_flight.reserve(4);
  for (int i = 0; i < 4; ++i) {
    in_flight.push_back(std::make_shared<AnswerInFlight>(loop.get_executor()));
  }
  AnswerInFlight::client_ended(in_flight[0], ended);
  AnswerInFlight::client_ended(in_flight[1], ended);
  EXPECT_FALSE(in_flight[0]->evicted());
  AnswerInFlight::client_ended(in_flight[2], ended);
  EXPECT_TRUE(in_flight[0]->evicted());
  EXPECT_FALSE(in_flight[1]->evicted());
  EXPECT_EQ(ended.size(), 2U);
  // One that goes leaves room, and the evicted one is no longer counted.
  in_flight[1].reset();
  in_flight[0].reset();
  EXPECT_EQ(ended.size(), 1U);
  AnswerInFlight::client_ended(in_flight[3], ended);
  EXPECT_FALSE(in_flight[2]->evicted());
  EXPECT_FALSE(in_flight[3]->evicted());
  EXPECT_EQ(ended.size(), 2U);
}

TEST(EndedClients, KeptForTheirTimeUnlessAnswered) {
  asio::io_context loop;
  EndedClients ended(8, 1ms);
  auto waiting = std::make_shared<AnswerInFlight>(loop.get_executor());
  auto answered = std::make_shared<AnswerInFlight>(loop.get_executor());
  AnswerInFlight::client_ended(waiting, ended);
  AnswerInFlight::client_ended(answered, ended);
  answered->deliver(Response(boost::beast::http::status::ok, 11));
  loop.run();
  EXPECT_TRUE(waiting->evicted());
  EXPECT_FALSE(answered->evicted());
  EXPECT_TRUE(answered->answered());
}

// A connection served on the loop, with a client of plain POSIX calls.
struct Served {
  UniqueFd client;
  int server_fd = -1;
  bool done = false;
};

std::unique_ptr<Served> serve_one(asio::io_context& loop, ConnectionBudget& budget,
                                  const ProbeService& service) {
  auto served = std::make_unique<Served>();
  auto [client, server] = connect_pair(loop);
  served->client = std::move(client);
  served->server_fd = server.native_handle();
  asio::co_spawn(loop, serve_connection(std::move(server), ConnectionSlot(budget), service),
                 [done = &served->done](const std::exception_ptr&) { *done = true; });
  return served;
}

// The server side of connections served on loop: the clients that ended
// their side, the peer watches, the probe service over workers, and a
// budget of eight connections.
struct Serving {
  Serving(asio::io_context& loop, WorkerPool& workers, HealthProbe probe,
          std::size_t most_ended = kMostEndedKept,
          std::chrono::steady_clock::duration ended_kept_for = kEndedKeptFor)
      : loop(loop),
        ended(most_ended, ended_kept_for),
        watches(loop.get_executor()),
        service{.workers = workers, .ended = ended, .watches = watches, .probe = probe} {}
  std::unique_ptr<Served> serve_one() { return ::serve_one(loop, budget, service); }

  asio::io_context& loop;
  EndedClients ended;
  PeerWatches watches;
  ProbeService service;
  ConnectionBudget budget{8};
};

TEST(Connection, AnswersWhatTheClientSentBeforeEndingItsSide) {
  struct Case {
    std::string sent;
    std::vector<std::string> starts;
    std::string ends;
  } cases[] = {
      {"GET /health HTTP/1.1\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 7\r\n"},
       "\r\n\r\nprobed\n"},
      {"HEAD /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n"},
       "Content-Length: 7\r\nConnection: close\r\n\r\n"},
      {"GET /other HTTP/1.0\r\n\r\n", {"HTTP/1.0 404 Not Found\r\n"}, "404 page not found\n"},
      {"GET /health HTTP/1.1\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}, "400 Bad Request\n"},
      {"GET /health HTTP/1.1\r\nHost: h\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 404 Not Found\r\n"},
       "404 page not found\n"},
      // HTTP/1.0 has no chunked coding: its framing cannot be trusted, so the
      // request is answered and the connection closed, whatever it asked.
      {"POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
       "0\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n",
       {"HTTP/1.0 200 OK\r\n"},
       "probed\n"},
      {"GET /health HTTP/1.1\r\nHost: a b/c\r\n\r\n",
       {"HTTP/1.1 400 Bad Request\r\n"},
       "400 Bad Request\n"},
      // A later minor version is served as HTTP/1.1; another major is not.
      {"GET /health HTTP/1.2\r\nHost: h\r\n\r\nGET /x HTTP/1.9\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 404 Not Found\r\n"},
       "404 page not found\n"},
      {"GET /health HTTP/2.0\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 505 HTTP Version Not Supported\r\n"},
       "505 HTTP Version Not Supported\n"},
      // Empty lines before a request line are stepped over, a client's
      // stray line end after a body among them.
      {"POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody\r\n"
       "GET /x HTTP/1.1\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 404 Not Found\r\n"},
       "404 page not found\n"},
      {"\r\n\r\nGET /x HTTP/1.0\r\n\r\n", {"HTTP/1.0 404 Not Found\r\n"}, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    asio::io_context loop;
    WorkerPool workers(1);
    Serving serving(loop, workers, quick_probe);
    auto served = serving.serve_one();
    send_then_end(loop, served->client.get(), served->server_fd, c.sent);
    run_until(loop, served->done);
    EXPECT_EQ(serving.budget.open(), 0U);
    std::string got = read_to_end(served->client.get());
    std::size_t at = 0;
    for (const auto& start : c.starts) {
      at = got.find(start, at);
      EXPECT_NE(at, std::string::npos) << c.sent << "\n---\n" << got;
    }
    EXPECT_TRUE(got.ends_with(c.ends)) << c.sent << "\n---\n" << got;
  }
}

// The answer can reach the loop before the connection's first read behind
// the request, which then finds the client's end already in the socket and
// completes at once, after the answer. The kernel tells the loop of the end
// only once, so an end dropped there would leave the connection's next read
// waiting for ever.
TEST(Connection, EndReadBehindTheAnswerIsNotLost) {
  enum class End { kShutsDown, kResets };
  struct Case {
    std::string sent;
    End end;
    std::vector<std::string> starts;
  } cases[] = {
      {"GET /health HTTP/1.1\r\nHost: h\r\n\r\n", End::kShutsDown, {"HTTP/1.1 200 OK\r\n"}},
      {"GET /health HTTP/1.1\r\nHost: h\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n",
       End::kShutsDown,
       {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 404 Not Found\r\n"}},
      {"GET /health HTTP/1.1\r\nHost: h\r\n\r\n", End::kResets, {}},
  };
  std::binary_semaphore handed_over(0);
  for (const auto& c : cases) {
    asio::io_context loop;
    // The pool's one thread starts within the probe's submit, which returns
    // only once that thread has handed the answer to the loop and taken the
    // work queued behind the probe.
    WorkerPool* pool = nullptr;
    WorkerPool workers(
        WorkerPool::Options{.max_threads = 1, .start_thread = [&](std::function<void()> body) {
                              std::thread(std::move(body)).detach();
                              pool->submit([&handed_over] { handed_over.release(); });
                              handed_over.acquire();
                            }});
    pool = &workers;
    Serving serving(loop, workers, quick_probe);
    auto served = serving.serve_one();
    send_all(served->client.get(), c.sent);
    if (c.end == End::kShutsDown) {
      ::shutdown(served->client.get(), SHUT_WR);
    } else {
      reset(served->client);
    }
    pollfd ended_seen{.fd = served->server_fd, .events = POLLRDHUP, .revents = 0};
    ASSERT_EQ(::poll(&ended_seen, 1, -1), 1);
    // All the connection needs to end is in the socket or comes through the
    // loop's queue.
    loop.poll();
    EXPECT_TRUE(served->done) << c.sent;
    if (!served->done) {
      // Left waiting: ended from the server's side, for the next case.
      ::shutdown(served->server_fd, SHUT_RDWR);
      run_until(loop, served->done);
    }
    EXPECT_EQ(serving.budget.open(), 0U);
    if (c.end == End::kResets) continue;
    std::string got = read_to_end(served->client.get());
    std::size_t at = 0;
    for (const auto& start : c.starts) {
      at = got.find(start, at);
      EXPECT_NE(at, std::string::npos) << c.sent << "\n---\n" << got;
    }
  }
}

TEST(Connection, ClientThatResetsWhileProbedIsDroppedUnanswered) {
  asio::io_context loop;
  WorkerPool workers(1);
  Serving serving(loop, workers, gated_probe);
  close_probe_gate();
  auto served = serving.serve_one();
  send_all(served->client.get(), "GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
  loop.run_for(50ms);
  reset(served->client);
  run_until(loop, served->done);
  EXPECT_EQ(serving.budget.open(), 0U);
  open_probe_gate();
}

TEST(Connection, EndedClientsPastTheCountLoseTheOldest) {
  asio::io_context loop;
  WorkerPool workers(2);
  Serving serving(loop, workers, gated_probe, 1, std::chrono::hours(1));
  close_probe_gate();
  auto older = serving.serve_one();
  send_then_end(loop, older->client.get(), older->server_fd,
                "GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
  auto newer = serving.serve_one();
  send_then_end(loop, newer->client.get(), newer->server_fd,
                "GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
  run_until(loop, older->done);
  EXPECT_EQ(read_to_end(older->client.get()), "");
  EXPECT_FALSE(newer->done);
  open_probe_gate();
  run_until(loop, newer->done);
  EXPECT_TRUE(read_to_end(newer->client.get()).starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
