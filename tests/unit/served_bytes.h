#pragma once

// The server's own answer to a client's bytes: one connection served by the
// real serve_connection on a loop of its own, over a loopback TCP pair
// (loopback.h), with a client of plain POSIX calls that sends the bytes in
// pieces and reads until the server ends its side; and the one reader of
// the answers. Shared by the unit tests and the request fuzz target, so that
// both judge the reader the daemon runs.

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "server/connection.h"
#include "server/connection_budget.h"
#include "server/hangup_watch.h"
#include "server/peer_watch.h"
#include "server/serving_context.h"
#include "server/worker_pool.h"
#include "tests/unit/loopback.h"

namespace served_bytes {

// A probe that answers at once, so that nothing waits on a host.
inline void answered_probe(HealthResponse& response, const RequestHeader& /*request*/) {
  response.body() = "probed\n";
}

struct Options {
  // The bytes of each send; 0 sends them all at once. The pieces follow
  // one another as the server reads them, each in a segment of its own.
  std::size_t piece = 0;
  // Whether the client ends its side once it has sent everything.
  bool end_after = false;
  // How long the server has to end its side.
  std::chrono::milliseconds deadline{5000};
};

// What the client read, once the server ended its side; nothing when the
// deadline passed first, or the server did not let the connection go by
// the deadline after the client closed.
inline std::optional<std::string> serve(std::string_view sent, const Options& options = {}) {
  namespace asio = boost::asio;
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  asio::io_context loop;
  WorkerPool workers(1);
  EndedClients ended;
  PeerWatches watches(loop.get_executor());
  ServingContext context{
      .workers = workers, .ended = ended, .watches = watches, .probe = answered_probe};
  ConnectionBudget budget{8};

  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::optional<Socket> accepted = loopback::connected(client.get(), loop);
  if (!accepted) return std::nullopt;
  Socket server = std::move(*accepted);
  bool done = false;
  asio::co_spawn(loop, serve_connection(std::move(server), ConnectionSlot(budget), context),
                 [&done](const std::exception_ptr&) { done = true; });

  auto guard = asio::make_work_guard(loop);
  std::string got;
  std::size_t sent_bytes = 0;
  bool sending = true;
  bool server_ended = false;
  while (!server_ended && std::chrono::steady_clock::now() < deadline) {
    bool moved = false;
    if (sending && sent_bytes < sent.size()) {
      std::size_t size = sent.size() - sent_bytes;
      if (options.piece != 0 && options.piece < size) size = options.piece;
      ssize_t n = ::send(client.get(), sent.data() + sent_bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent_bytes += static_cast<std::size_t>(n);
        moved = true;
      }
      // A server that closed stops the sending, not the reading.
      if (n < 0 && errno != EAGAIN) sending = false;
    } else if (sending) {
      sending = false;
      if (options.end_after) ::shutdown(client.get(), SHUT_WR);
    }
    // The server takes in each piece before the next one leaves.
    moved = loop.poll() != 0 || moved;
    for (;;) {
      char chunk[4096];
      ssize_t n = ::recv(client.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        got.append(chunk, static_cast<std::size_t>(n));
        moved = true;
        continue;
      }
      if (n == 0 || errno == ECONNRESET) server_ended = true;
      break;
    }
    // Nothing to do until the server, or a worker, does something.
    if (!moved && !server_ended) loop.run_one_for(std::chrono::milliseconds(1));
  }
  client.reset();
  guard.reset();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    loop.run_one_for(std::chrono::milliseconds(1));
  }
  if (!server_ended || !done) return std::nullopt;
  return got;
}

// The status of the next answer in answers, which it then leaves out, an
// interim 100 Continue before it skipped; none when no whole answer is left.
// head: the answer is to a HEAD request, so its body is not there.
inline std::optional<unsigned> next_answer(std::string_view& answers, bool head = false) {
  namespace http = boost::beast::http;
  for (;;) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.skip(head);
    boost::beast::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(answers.data(), answers.size()), ec);
    if (ec || !parser.is_done()) return std::nullopt;
    answers.remove_prefix(used);
    if (parser.get().result_int() != 100) return parser.get().result_int();
  }
}

// The statuses of the answers in bytes, in order; a status 0 for bytes left
// that are not a whole answer.
inline std::vector<unsigned> answer_statuses(std::string_view bytes) {
  std::vector<unsigned> statuses;
  while (!bytes.empty()) {
    std::optional<unsigned> status = next_answer(bytes);
    statuses.push_back(status.value_or(0));
    if (!status) break;
  }
  return statuses;
}

}  // namespace served_bytes
