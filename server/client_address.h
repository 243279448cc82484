#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>

#include "server/asio_types.h"

// Who a request comes from, as the worker pool takes turns by it: the host
// of the peer. An IPv4 host is its address, with an IPv4 client that reached
// the dual-stack socket as an IPv4-mapped IPv6 address named by its IPv4
// address, so that it is one client however the listener was opened. An
// IPv6 host is its /64: a host is commonly given a whole /64 and may take as
// many of its addresses as it likes, so a key of the full address would let
// one host hold every turn. The port is left out: a client's connections are
// all its own.

// The key of address: the IPv4 address's text (of the IPv4 address an
// IPv4-mapped one holds), or the IPv6 address's /64 prefix as
// "2001:db8:1:2::/64".
std::string client_key(const boost::asio::ip::address& address);

// The key of socket's peer; empty when the socket has no peer any more (it
// reset before its request was probed), which makes such requests one
// client of their own. One getpeername a request, beside a probe that asks
// the manager for its every unit.
std::string peer_key(const Socket& socket);
