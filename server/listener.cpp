#include "server/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <limits>

#include "server/client_address.h"
#include "server/connection.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// How often a full connection budget is looked at again while a client
// waits to connect and no connection is served yet.
constexpr auto kFullBudgetPause = 10ms;
// The most connections taken from the backlog in one turn of the loop: as
// many as wait, up to this, so that accepting keeps up with the
// connections it has, and one turn stays short.
constexpr std::size_t kMostAcceptedATurn = 64;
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

namespace {

// Whether a client waits in the listener's backlog now.
bool client_waits(Acceptor& acceptor) {
  pollfd listening{.fd = acceptor.native_handle(), .events = POLLIN, .revents = 0};
  return ::poll(&listening, 1, 0) == 1 && (listening.revents & POLLIN) != 0;
}

}  // namespace

Task<beast::error_code> accept_connections(Acceptor& acceptor, ConnectionBudget& budget,
                                           const ServingContext& context) {
  beast::error_code ec;
  acceptor.non_blocking(true, ec);
  if (ec) co_return ec;
  auto backoff = 5ms;
  for (bool backlog_empty = false;;) {
    if (backlog_empty) {
      // Nothing waits: the reactor says when a client comes.
      auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwaitNoThrow);
      if (wait_ec) co_return wait_ec;
    } else {
      // More may wait: they are taken on the next turn of the loop, after
      // every connection that is ready has had its turn. Waiting for the
      // reactor instead would wait behind thousands of busy sockets'
      // events, a few hundred a turn.
      co_await asio::post(acceptor.get_executor(), kAwaitThrowing);
    }
    backlog_empty = false;
    for (std::size_t taken = 0; taken < kMostAcceptedATurn; ++taken) {
      // With the budget spent, a client that waits in the kernel's backlog
      // gets a place taken from the client holding most, given back at
      // once. Only with no connection served yet is none to be had, and it
      // waits there a moment.
      if (budget.full()) {
        if (!client_waits(acceptor)) {
          backlog_empty = true;
          break;
        }
        if (!budget.make_room()) {
          Timer pause(acceptor.get_executor(), kFullBudgetPause);
          co_await pause.async_wait(kAwaitNoThrow);
          break;
        }
      }
      Socket socket(acceptor.get_executor());
      acceptor.accept(socket, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        backlog_empty = true;
        break;
      }
      if (ec) {
        if (!is_transient_accept_error(ec)) co_return ec;
        // Out of descriptors or memory: wait for connections to close instead
        // of spinning, and accept again.
        Timer pause(acceptor.get_executor(), backoff);
        co_await pause.async_wait(kAwaitNoThrow);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        break;
      }
      backoff = 5ms;
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      socket.non_blocking(true, ignored);
      keep_alive_probes(socket);
      ConnectionSlot slot(budget, peer_key(socket));
      asio::co_spawn(acceptor.get_executor(),
                     serve_connection(std::move(socket), std::move(slot), context), asio::detached);
    }
  }
}
