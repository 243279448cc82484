#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>

inline constexpr std::uint16_t kHealthPort = 9199;

// Serves HTTP on port on every local address (IPv6 and IPv4 on one socket,
// IPv4 alone where the host has no IPv6) until the listener cannot be opened
// or fails; then returns the error it failed with. "/health" is answered by health() on a worker
// thread, any other path at once with 404. It wires the event loop, the
// worker pool and the listener together; the rooms beside it hold the rest.
boost::system::error_code serve(std::uint16_t port);
