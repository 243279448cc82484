#include "server/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <limits>

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// How often a full connection budget is looked at again while a client
// waits to connect and no connection is closable.
constexpr auto kFullBudgetPause = 10ms;
// TCP keepalive on every connection, so that the descriptor of a monitor
// whose host vanished without a FIN or a reset is given back: the first
// probe after kKeepAliveIdleSeconds without traffic, then one every
// kKeepAliveIntervalSeconds, and the connection is given up after
// kKeepAliveProbes unanswered ones. A live client's kernel answers the
// probes, so this never limits a client that is merely quiet.
constexpr int kKeepAliveIdleSeconds = 300;
constexpr int kKeepAliveIntervalSeconds = 30;
constexpr int kKeepAliveProbes = 10;

bool is_transient_accept_error(const beast::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    // Linux hands pending network errors of the new connection to accept().
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return ec.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

// Turns on TCP keepalive with the times above; a socket that refuses keeps
// working without it.
void keep_alive_probes(Socket& socket) {
  int fd = socket.native_handle();
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds,
               sizeof kKeepAliveIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

// Opens, binds and listens; the error of the step that failed, if one did.
beast::error_code open_listener(Acceptor& acceptor, const tcp::endpoint& endpoint) {
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// Whether a failure to open the dual-stack listener means the host has no
// IPv6 at all: the kernel has no IPv6 sockets, or no address to bind [::]
// to. Any other failure, such as another program holding [::] for IPv6
// alone, is the listener failing, and an IPv4 listener would hide it.
bool host_lacks_ipv6(const beast::error_code& ec) {
  return ec == asio::error::address_family_not_supported || ec == std::errc::address_not_available;
}

}  // namespace

void raise_open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

beast::error_code listen_on(Acceptor& acceptor, std::uint16_t port) {
  beast::error_code ec = open_listener(acceptor, tcp::endpoint(asio::ip::address_v6::any(), port));
  if (ec && host_lacks_ipv6(ec)) {
    ec = open_listener(acceptor, tcp::endpoint(asio::ip::address_v4::any(), port));
  }
  return ec;
}

Task<beast::error_code> accept_connections(Acceptor& acceptor, ConnectionBudget& budget,
                                           ConnectionHandler serve) {
  auto backoff = 5ms;
  for (;;) {
    // With the budget spent, a client that waits in the kernel's backlog
    // gets the place of the connection closable longest, which is given back
    // at once; while none is closable, it waits there until one of ours
    // closes.
    while (budget.full()) {
      auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwaitNoThrow);
      if (wait_ec) co_return wait_ec;
      if (!budget.full() || budget.make_room()) break;
      Timer pause(acceptor.get_executor(), kFullBudgetPause);
      co_await pause.async_wait(kAwaitNoThrow);
    }
    auto [ec, socket] = co_await acceptor.async_accept(kAwaitNoThrow);
    if (ec) {
      if (!is_transient_accept_error(ec)) co_return ec;
      // Out of descriptors or memory: wait for connections to close instead
      // of spinning, and accept again.
      Timer pause(acceptor.get_executor(), backoff);
      co_await pause.async_wait(kAwaitNoThrow);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    keep_alive_probes(socket);
    serve(std::move(socket), ConnectionSlot(budget));
  }
}
