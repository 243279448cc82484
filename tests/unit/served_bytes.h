#pragma once

// The server's own answer to a client's bytes: one connection served by the
// real serve_connection on a loop of its own, over a loopback TCP pair, with
// a client of plain POSIX calls that sends the bytes in pieces and reads
// until the server ends its side. Shared by the unit tests and the request
// fuzz target, so that both judge the reader the daemon runs.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "server/connection.h"
#include "server/connection_budget.h"
#include "server/hangup_watch.h"
#include "server/peer_watch.h"
#include "server/serving_context.h"
#include "server/worker_pool.h"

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

// The loopback listener every call connects to, made by the first call and
// kept to the end of the process. One made for each call would leave its
// port in TIME_WAIT after the server's close, and a fuzzing run of some
// hundred connections a second would use up the ports loopback can bind.
struct Listener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};

  Listener() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd.get(), 16) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      fd.reset();
    }
  }
};

// Connects client to the listener and accepts that connection as the
// server's side, on loop; nothing if either fails. A connection an earlier
// call left in the queue is closed on the way.
inline std::optional<Socket> connected(int client, boost::asio::io_context& loop) {
  static const Listener listener;
  if (!listener.fd || ::connect(client, reinterpret_cast<const sockaddr*>(&listener.address),
                                sizeof listener.address) != 0) {
    return std::nullopt;
  }
  sockaddr_in own{};
  socklen_t size = sizeof own;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&own), &size) != 0) return std::nullopt;
  for (;;) {
    sockaddr_in peer{};
    size = sizeof peer;
    UniqueFd server(
        ::accept4(listener.fd.get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
    if (!server) return std::nullopt;
    if (peer.sin_port != own.sin_port) continue;
    Socket socket(loop.get_executor());
    boost::system::error_code error;
    socket.assign(boost::asio::ip::tcp::v4(), server.get(), error);
    if (error) return std::nullopt;
    server.release();
    return socket;
  }
}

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
  std::optional<Socket> accepted = connected(client.get(), loop);
  if (!accepted) return std::nullopt;
  Socket server = std::move(*accepted);
  server.non_blocking(true);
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

}  // namespace served_bytes
