#include "platform/net.h"

#include <gtest/gtest.h>

namespace tamrel::platform {
namespace {

TEST(NetAddressText, Ipv6TextsConvertBothWays) {
  struct Case {
    std::string text;
    bool valid;
    std::string canonical;
  };
  const Case cases[] = {
      {"::1", true, "::1"},
      {"::", true, "::"},
      {"FE80:0:0:0:0:0:0:1", true, "fe80::1"},
      {"::ffff:10.0.0.1", true, "::ffff:10.0.0.1"},
      {"2001:db8::1", true, "2001:db8::1"},
      {"[::1]", false, ""},
      {"fe80::1%3", false, ""},
      {"1.2.3.4", false, ""},
      {"", false, ""},
      {"::1 ", false, ""},
      {std::string("::1\0junk", 8), false, ""},
      {"1:2:3:4:5:6:7:8:9", false, ""},
  };
  for (const Case& c : cases) {
    auto parsed = ipv6_address_from_text(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) EXPECT_EQ(ipv6_address_text(*parsed), c.canonical) << c.text;
  }
  auto loopback = ipv6_address_from_text("::1");
  ASSERT_TRUE(loopback);
  EXPECT_EQ((*loopback)[15], 1);
  EXPECT_EQ((*loopback)[0], 0);
}

TEST(NetAddressText, Ipv4TextHasTheFirstByteMostSignificant) {
  EXPECT_EQ(ipv4_address_text(0x7F000001u), "127.0.0.1");
  EXPECT_EQ(ipv4_address_text(0xC0A8010Au), "192.168.1.10");
  EXPECT_EQ(ipv4_address_text(0), "0.0.0.0");
}

}  // namespace
}  // namespace tamrel::platform
