#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>

#include "server/asio_types.h"

// Who a request comes from, as the worker pool takes turns by it: the peer's
// IP address, with an IPv4 client that reached the dual-stack socket as an
// IPv4-mapped IPv6 address named by its IPv4 address, so that it is one
// client however the listener was opened. The port is left out: a client's
// connections are all its own.

// The key of address: its text, the IPv4 form for an IPv4-mapped address.
std::string client_key(const boost::asio::ip::address& address);

// The key of socket's peer; empty when the socket has no peer any more (it
// reset before its request was probed), which makes such requests one
// client of their own. One getpeername a request, beside a probe that asks
// the manager for its every unit.
std::string peer_key(const Socket& socket);
