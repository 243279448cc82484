#include "server/client_address.h"

#include <gtest/gtest.h>

#include <string>

// A client is one client whether it reached the dual-stack socket over IPv4
// (seen as an IPv4-mapped address) or an IPv4 listener: only the mapped
// form is folded, never an IPv6 address that merely holds IPv4 digits.
TEST(ClientAddress, KeysAClientByItsAddressWithMappedIPv4AsIPv4) {
  struct Case {
    std::string address;
    std::string key;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::1", "::1"},
      {"2001:db8::7", "2001:db8::7"},
      // IPv4-compatible, long deprecated: an IPv6 address of its own.
      {"::192.0.2.7", "::192.0.2.7"},
      {"::ffff:0:192.0.2.7", "::ffff:0:c000:207"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_key(boost::asio::ip::make_address(c.address)), c.key) << c.address;
  }
}
