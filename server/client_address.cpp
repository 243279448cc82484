/*
 * Turns a peer address into the key that turns are taken by: IPv4 text, a mapped address as its
 * IPv4, other IPv6 as its /64.
 */
#include "server/client_address.h"

#include <algorithm>

namespace asio = boost::asio;

std::string client_key(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Zeroing the last eight bytes keeps only the 64-bit prefix.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string peer_key(const Socket& socket) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return {};
  return client_key(peer.address());
}
