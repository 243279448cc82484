#pragma once

#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "server/asio_types.h"

// The listener: the listening socket, the accept loop, and the budget of
// connections that the open-file limit allows.

// Connections open now, and the most that may be.
struct ConnectionBudget {
  std::size_t open = 0;
  std::size_t most = 0;
};

// One connection's place in the budget, given back when it goes.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(ConnectionBudget& budget) : budget_(&budget) { ++budget.open; }
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    if (budget_ != nullptr) --budget_->open;
  }

  // How many connections are open now, this one included.
  std::size_t open_connections() const { return budget_ != nullptr ? budget_->open : 0; }

 private:
  ConnectionBudget* budget_;
};

// How many connections may be open at once: the open-file limit less the
// descriptors the process holds already and a reserve of probe_descriptors
// for the probes (at most a quarter of the limit); at least one.
std::size_t connection_budget(std::size_t probe_descriptors);

// Raises the soft limit of open files to the hard limit, so that many idle
// monitoring connections fit.
void raise_open_file_limit();

// Opens acceptor listening on port of every local address: IPv6 and IPv4 on
// one socket, or IPv4 alone where the host has no IPv6. The error of the
// step that failed, if one did; the acceptor is then closed.
boost::beast::error_code listen_on(Acceptor& acceptor, std::uint16_t port);

// Given each accepted connection with its place in the budget.
using ConnectionHandler = std::function<void(Socket socket, ConnectionSlot slot)>;

// Accepts connections on acceptor while budget has room and hands each to
// serve, with TCP keepalive on and Nagle off. Rides out a shortage of
// descriptors or memory and the network errors Linux hands to accept();
// returns any other accept error.
Task<boost::beast::error_code> accept_connections(Acceptor& acceptor, ConnectionBudget& budget,
                                                  ConnectionHandler serve);
