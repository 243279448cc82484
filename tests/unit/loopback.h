#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/unique_fd.h"
#include "server/asio_types.h"

// Loopback sockets for the tests of the serving layer and the request fuzz
// target, and waits that each have a deadline: a test whose fault makes it
// wait fails instead of hanging. Nothing here needs the test framework: a
// step that cannot go on throws LoopbackFault, which fails the test that
// met it with its text.

// How long any one wait of these tests may take before the test fails:
// far more than the wait takes on a loaded machine.
inline constexpr std::chrono::seconds kTestDeadline{10};

struct LoopbackFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace loopback {

// The loopback listener every connection is made through, made by the
// first and kept to the end of the process. One made for each connection
// would leave its port in TIME_WAIT after the server's close, and a fuzzing
// run of some hundred connections a second would use up the ports loopback
// can bind.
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
// server's side, on loop, non-blocking; nothing if either fails. A
// connection an earlier call left in the queue is closed on the way.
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
    socket.non_blocking(true);
    return socket;
  }
}

}  // namespace loopback

// A client socket of plain POSIX calls, connected over loopback to a
// server socket on the loop. The client's reads give up at the deadline.
struct LoopbackPair {
  UniqueFd client;
  Socket server;
};

// client_receive_buffer, when given, is the client's receive buffer, fixed
// before it connects.
inline LoopbackPair connect_pair(boost::asio::io_context& loop, int client_receive_buffer = 0) {
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval deadline{.tv_sec = kTestDeadline.count(), .tv_usec = 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  if (client_receive_buffer != 0) {
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &client_receive_buffer,
                 sizeof client_receive_buffer);
  }
  std::optional<Socket> server = loopback::connected(client.get(), loop);
  if (!server) throw LoopbackFault("no loopback connection");
  return {std::move(client), std::move(*server)};
}

// Ends the client's side with a reset instead of a FIN.
inline void reset(UniqueFd& client) {
  linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  client.reset();
}

inline void send_all(int fd, std::string_view bytes) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    throw LoopbackFault("the client could not send all of " + std::string(bytes.substr(0, 200)));
}

// What the client reads until the server closes, or the deadline passes.
inline std::string read_to_end(int fd) {
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) got.append(chunk, n);
  return got;
}

// Runs loop until done holds, the loop kept alive while workers run; false
// when the deadline passed first.
template <class Done>
bool run_until(boost::asio::io_context& loop, Done done,
               std::chrono::steady_clock::duration limit = kTestDeadline) {
  // A loop that ran out of work before runs again.
  loop.restart();
  auto guard = boost::asio::make_work_guard(loop);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    loop.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline bool run_until(boost::asio::io_context& loop, const bool& done,
                      std::chrono::steady_clock::duration limit = kTestDeadline) {
  auto is_done = [&done] { return done; };
  return run_until(loop, is_done, limit);
}

// Whether the server has taken in all the client sent but left bytes, by
// the deadline, the loop running meanwhile.
inline bool run_until_read(boost::asio::io_context& loop, int server_fd, int left = 0) {
  return run_until(loop, [server_fd, left] {
    int unread = 0;
    return ::ioctl(server_fd, FIONREAD, &unread) == 0 && unread == left;
  });
}

// Sends request, lets the server take it in, then ends the client's side.
// The end of stream comes on its own, after the server has read the
// request, as a monitor's own end does: an end that comes with the request
// in one wake of the loop is a case of its own.
inline void send_then_end(boost::asio::io_context& loop, int fd, int server_fd,
                          const std::string& request) {
  send_all(fd, request);
  if (!run_until_read(loop, server_fd)) throw LoopbackFault("the server never read " + request);
  ::shutdown(fd, SHUT_WR);
}

// Waits, up to the deadline, until fd shows events; false when it did not.
inline bool poll_for(int fd, short events) {
  pollfd watched{.fd = fd, .events = events, .revents = 0};
  return ::poll(&watched, 1, static_cast<int>(kTestDeadline.count() * 1000)) == 1;
}
