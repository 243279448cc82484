#include "server/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "server/connection_budget.h"
#include "server/hangup_watch.h"
#include "server/peer_watch.h"
#include "server/worker_pool.h"
#include "tests/unit/loopback.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A probe that waits until the test opens its gate, so that a request can be
// kept in flight. The gate is closed while a ProbeGate lives, and opened
// when it goes, so that a test that fails leaves no worker waiting at it.
std::atomic<bool> probe_gate_open{true};
void gated_probe(HealthResponse& response, const RequestHeader& /*request*/) {
  probe_gate_open.wait(false);
  response.body() = "probed\n";
}
struct ProbeGate {
  ProbeGate() { probe_gate_open = false; }
  ProbeGate(const ProbeGate&) = delete;
  ProbeGate& operator=(const ProbeGate&) = delete;
  ~ProbeGate() { open(); }
  void open() {
    probe_gate_open = true;
    probe_gate_open.notify_all();
  }
};
void quick_probe(HealthResponse& response, const RequestHeader& /*request*/) {
  response.body() = "probed\n";
}

// A connection served on the loop, with a client of plain POSIX calls.
struct Served {
  UniqueFd client;
  int server_fd = -1;
  bool done = false;
};

std::unique_ptr<Served> serve_one(asio::io_context& loop, ConnectionBudget& budget,
                                  const ServingContext& context, int client_receive_buffer = 0) {
  auto served = std::make_unique<Served>();
  auto [client, server] = connect_pair(loop, client_receive_buffer);
  served->client = std::move(client);
  served->server_fd = server.native_handle();
  asio::co_spawn(loop, serve_connection(std::move(server), ConnectionSlot(budget), context),
                 [done = &served->done](const std::exception_ptr&) { *done = true; });
  return served;
}

// The server side of connections served on loop: the clients that ended
// their side, the peer watches, the serving context over workers, and a
// budget of eight connections.
struct Serving {
  Serving(asio::io_context& loop, WorkerPool& workers, HealthProbe probe,
          std::size_t most_ended = kMostEndedKept,
          std::chrono::steady_clock::duration ended_kept_for = kEndedKeptFor,
          WriteBounds writes = {})
      : loop(loop),
        ended(most_ended, ended_kept_for),
        watches(loop.get_executor()),
        context{.workers = workers,
                .ended = ended,
                .watches = watches,
                .probe = probe,
                .writes = writes} {}
  std::unique_ptr<Served> serve_one() { return ::serve_one(loop, budget, context); }
  // One whose client reads little at a time, so that its receive window
  // stays small and a full send queue stays full.
  std::unique_ptr<Served> serve_one_reading_little() {
    return ::serve_one(loop, budget, context, kSmallBuffer);
  }
  static constexpr int kSmallBuffer = 4096;

  asio::io_context& loop;
  EndedClients ended;
  PeerWatches watches;
  ServingContext context;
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
      // HTTP/1.0 has no transfer codings: its framing cannot be trusted, so
      // the request is refused and the connection closed, whatever it asked,
      // and what follows it is never read as a request.
      {"POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
       "0\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 400 Bad Request\r\n", "Connection: close\r\n"},
       "400 Bad Request\n"},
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
    ASSERT_TRUE(run_until(loop, served->done)) << c.sent;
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
    ASSERT_TRUE(poll_for(served->server_fd, POLLRDHUP));
    // All the connection needs to end is in the socket or comes through the
    // loop's queue.
    loop.poll();
    EXPECT_TRUE(served->done) << c.sent;
    if (!served->done) {
      // Left waiting: ended from the server's side, for the next case.
      ::shutdown(served->server_fd, SHUT_RDWR);
      ASSERT_TRUE(run_until(loop, served->done));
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

// Whether the reset is met by the read behind the request or by the peer
// watch, once the pipelined input has filled what the connection reads
// while probed.
TEST(Connection, ClientThatResetsWhileProbedIsDroppedUnanswered) {
  const std::string request = "GET /health HTTP/1.1\r\nHost: h\r\n\r\n";
  for (bool pipelined_past_the_limit : {false, true}) {
    asio::io_context loop;
    WorkerPool workers(1);
    Serving serving(loop, workers, gated_probe);
    ProbeGate gate;
    auto served = serving.serve_one();
    std::string sent = request;
    if (pipelined_past_the_limit) sent += std::string(kPipelinedLimit + 1, 'x');
    send_all(served->client.get(), sent);
    // Past the limit the connection leaves the last byte unread.
    ASSERT_TRUE(run_until_read(loop, served->server_fd, pipelined_past_the_limit ? 1 : 0))
        << pipelined_past_the_limit;
    reset(served->client);
    ASSERT_TRUE(run_until(loop, served->done)) << pipelined_past_the_limit;
    EXPECT_EQ(serving.budget.open(), 0U);
  }
}

TEST(Connection, EndedClientsPastTheCountLoseTheOldest) {
  asio::io_context loop;
  WorkerPool workers(2);
  Serving serving(loop, workers, gated_probe, 1, std::chrono::hours(1));
  ProbeGate gate;
  auto older = serving.serve_one();
  send_then_end(loop, older->client.get(), older->server_fd,
                "GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
  auto newer = serving.serve_one();
  send_then_end(loop, newer->client.get(), newer->server_fd,
                "GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(run_until(loop, older->done));
  EXPECT_EQ(read_to_end(older->client.get()), "");
  EXPECT_FALSE(newer->done);
  gate.open();
  ASSERT_TRUE(run_until(loop, newer->done));
  EXPECT_TRUE(read_to_end(newer->client.get()).starts_with("HTTP/1.1 200 OK\r\n"));
}

// Fills the server socket's send queue, as a client that has stopped
// reading leaves it: the connection's next write then has to wait.
void fill_send_queue(int server_fd) {
  int small = Serving::kSmallBuffer;
  ::setsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string junk(1024, 'j');
  // Full once no room comes back for a while.
  do {
    while (::send(server_fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    pollfd room{.fd = server_fd, .events = POLLOUT, .revents = 0};
    if (::poll(&room, 1, 100) == 0) return;
  } while (true);
}

// A write that waits for a client that does not read ends at once when its
// connection is closed for room, whatever it writes, and the place is free
// at once: a 100 Continue or a refusal, written while the connection is
// idle, and an answer alike, before or after it has waited for the stalled
// time.
TEST(Connection, CloseForRoomEndsAWaitingWriteAndFreesThePlace) {
  struct Case {
    std::string request;
    std::string written;
  } cases[] = {
      {"POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n"},
      {"GET /x HTTP/1.1\r\n\r\n", "400 Bad Request\n"},
      {"GET /x HTTP/1.1\r\nHost: h\r\n\r\n", "404 page not found\n"},
      {"GET /health HTTP/1.1\r\nHost: h\r\n\r\n", "probed\n"},
  };
  for (const auto& c : cases) {
    for (auto stalled_after : {std::chrono::steady_clock::duration(std::chrono::hours(1)),
                               std::chrono::steady_clock::duration(1ms)}) {
      asio::io_context loop;
      WorkerPool workers(1);
      Serving serving(
          loop, workers, quick_probe, kMostEndedKept, kEndedKeptFor,
          {.stalled_after = stalled_after, .give_up_after_last_byte = std::chrono::hours(1)});
      auto served = serving.serve_one_reading_little();
      fill_send_queue(served->server_fd);
      send_all(served->client.get(), c.request);
      ASSERT_TRUE(run_until_read(loop, served->server_fd)) << c.request;
      loop.poll();
      ASSERT_TRUE(serving.budget.make_room()) << c.request;
      EXPECT_EQ(serving.budget.open(), 0U) << c.request;
      ASSERT_TRUE(run_until(loop, served->done)) << c.request;
      std::string got = read_to_end(served->client.get());
      EXPECT_EQ(got.find(c.written), std::string::npos) << c.request;
    }
  }
}

// A write whose client takes nothing is given up after its time, and the
// connection goes; one whose client reads is not.
TEST(Connection, AWriteTheClientTakesNothingOfIsGivenUp) {
  asio::io_context loop;
  WorkerPool workers(1);
  Serving serving(loop, workers, quick_probe, kMostEndedKept, kEndedKeptFor,
                  {.stalled_after = 1ms, .give_up_after_last_byte = 20ms});
  auto served = serving.serve_one_reading_little();
  fill_send_queue(served->server_fd);
  send_all(served->client.get(), "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(run_until(loop, served->done));
  EXPECT_EQ(serving.budget.open(), 0U);
}

TEST(Connection, AWaitingWriteGoesOutWhenTheClientReads) {
  asio::io_context loop;
  WorkerPool workers(1);
  Serving serving(loop, workers, quick_probe, kMostEndedKept, kEndedKeptFor,
                  {.stalled_after = 1ms, .give_up_after_last_byte = std::chrono::hours(1)});
  auto served = serving.serve_one_reading_little();
  fill_send_queue(served->server_fd);
  send_then_end(loop, served->client.get(), served->server_fd,
                "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The client reads, from another thread, while the loop runs.
  std::string got;
  std::thread reader([&] { got = read_to_end(served->client.get()); });
  bool done = run_until(loop, served->done);
  reader.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(got.ends_with("404 page not found\n")) << got.size() << " bytes";
}

}  // namespace

namespace {

// How many answers wait unread for the client fd now.
std::size_t answers_waiting(int fd) {
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) got.append(chunk, n);
  std::size_t answers = 0;
  for (auto at = got.find("HTTP/1.1 "); at != std::string::npos;
       at = got.find("HTTP/1.1 ", at + 1)) {
    ++answers;
  }
  return answers;
}

}  // namespace

// One answer a turn: a client's pipeline does not run ahead of another
// client's first request, whatever it asks.
TEST(Connection, APipelineWaitsItsTurnBehindAnotherClientsFirstRequest) {
  constexpr std::size_t kPipelined = 200;
  for (std::string request :
       {"GET /x HTTP/1.1\r\nHost: h\r\n\r\n", "GET /health HTTP/1.1\r\nHost: h\r\n\r\n"}) {
    asio::io_context loop;
    WorkerPool workers(2);
    Serving serving(loop, workers, quick_probe);
    auto pipeliner = serving.serve_one();
    auto newcomer = serving.serve_one();
    std::string pipeline;
    for (std::size_t i = 0; i < kPipelined; ++i) pipeline += request;
    send_all(pipeliner->client.get(), pipeline);
    send_all(newcomer->client.get(), request);
    std::size_t ahead = 0;
    EXPECT_TRUE(run_until(loop, [&] {
      ahead += answers_waiting(pipeliner->client.get());
      return answers_waiting(newcomer->client.get()) == 1;
    })) << request;
    // The answer of the pipeliner's request in hand, and perhaps the one
    // it took up while the newcomer's was read.
    EXPECT_LE(ahead, 3U) << request;
    pipeliner->client.reset();
    newcomer->client.reset();
    ASSERT_TRUE(run_until(loop, [&] { return pipeliner->done && newcomer->done; })) << request;
  }
}
