#pragma once

#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <cstdint>

#include "server/asio_types.h"
#include "server/connection_budget.h"
#include "server/serving_context.h"

// The listener: the listening socket and the accept loop, which takes
// connections while the connection budget has room.

// Raises the soft limit of open files to the hard limit, so that many idle
// monitoring connections fit.
void raise_open_file_limit();

// Opens acceptor listening on port of every local address: IPv6 and IPv4 on
// one socket, or IPv4 alone where the host has no IPv6. The error of the
// step that failed, if one did; the acceptor is then closed.
boost::beast::error_code listen_on(Acceptor& acceptor, std::uint16_t port);

// Accepts connections on acceptor while budget has room and serves each on
// the acceptor's loop with context (serve_connection), with TCP keepalive on
// and Nagle off, its place counted for its client (client_address.h): once
// a turn of the loop, as many as wait, up to a bound. When the budget is full and a client waits to
// connect, a connection of the client holding most places is closed to make room
// (ConnectionBudget::make_room). Rides out a shortage of descriptors or
// memory and the network errors Linux hands to accept(); returns any other
// accept error.
Task<boost::beast::error_code> accept_connections(Acceptor& acceptor, ConnectionBudget& budget,
                                                  const ServingContext& context);
