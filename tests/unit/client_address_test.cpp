#include "server/client_address.h"

#include <gtest/gtest.h>

#include <string>

// A client is one host: an IPv4 client the same whether it reached the
// dual-stack socket over IPv4 (seen as an IPv4-mapped address) or an IPv4
// listener, and every address of an IPv6 /64 one client. Only the mapped
// form is folded to IPv4, never an IPv6 address that merely holds IPv4
// digits.
TEST(ClientAddress, KeysAClientByItsHost) {
  struct Case {
    std::string address;
    std::string key;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"192.0.2.7", "192.0.2.7"},
      {"192.0.2.8", "192.0.2.8"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::1", "::/64"},
      // One /64, whatever its lower half.
      {"2001:db8:1:2::7", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      // Its neighbours are other hosts.
      {"2001:db8:1:3::7", "2001:db8:1:3::/64"},
      {"2001:db8:1:1:ffff:ffff:ffff:ffff", "2001:db8:1:1::/64"},
      {"2001:db8:0:1:8000::", "2001:db8:0:1::/64"},
      {"fe80::1", "fe80::/64"},
      // IPv4-compatible, long deprecated, and mapped forms other than
      // ::ffff:0:0/96: addresses of IPv6.
      {"::192.0.2.7", "::/64"},
      {"::ffff:0:192.0.2.7", "::/64"},
      {"64:ff9b::192.0.2.7", "64:ff9b::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_key(boost::asio::ip::make_address(c.address)), c.key) << c.address;
  }
}
