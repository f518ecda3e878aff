/*
 * Pins the classification functions with literal inputs and expected results; no network or file
 * is involved. The tables sit on the edges of ranges and formats, where a changed comparison would
 * flip a result. Functions with similar tasks share a table, so the inputs on which they differ
 * stand side by side. Table rows print their input on failure, which identifies the row.
 */
#include "a2a/server/host_classification.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

// Uses the byte order of parse_ipv4_literal: ip(10, 0, 0, 1) is 0x0A000001. Parts must stay below
// 256, since the bits are combined without a check.
uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(HostClassification, ParseIpv4Literal) {
  struct Case {
    const char* text;
    std::optional<uint32_t> expected;
  };
  // Leading zeros are read as decimal while a part has at most three digits, so "010" is 10 but
  // "0001" is refused for its length. "0x7f" also fails on length, "+1" on its sign and "127.1" on
  // its number of parts.
  const Case cases[] = {
      {"127.0.0.1", ip(127, 0, 0, 1)},
      {"127.000.000.001", ip(127, 0, 0, 1)},
      {"010.0.0.1", ip(10, 0, 0, 1)},
      {"10 . 0 . 0 . 1", ip(10, 0, 0, 1)},
      {" 255.255.255.255 ", ip(255, 255, 255, 255)},
      {"127.1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1..3.4", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"0001.2.3.4", std::nullopt},
      {"", std::nullopt},
      {"a.b.c.d", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ipv4_literal(c.text), c.expected) << c.text;
}

TEST(HostClassification, ParseIpv6Literal) {
  EXPECT_TRUE(parse_ipv6_literal("::1"));
  EXPECT_TRUE(parse_ipv6_literal(" fe80::1%12 "));
  EXPECT_TRUE(parse_ipv6_literal("::ffff:10.0.0.1"));
  EXPECT_FALSE(parse_ipv6_literal("[::1]"));
  // Cutting at '%' leaves nothing, which is refused before the system conversion is called.
  EXPECT_FALSE(parse_ipv6_literal("%12"));
  EXPECT_FALSE(parse_ipv6_literal(""));
  EXPECT_FALSE(parse_ipv6_literal("10.0.0.1"));
  EXPECT_FALSE(parse_ipv6_literal("example.com"));
  auto mapped = parse_ipv6_literal("::ffff:10.0.0.1");
  ASSERT_TRUE(mapped);
  // In the mapped form ten zero bytes and two of 0xFF come first, so the IPv4 address sits in
  // bytes 12 to 15, where the classifier reads it.
  EXPECT_EQ((*mapped)[10], 0xFF);
  EXPECT_EQ((*mapped)[12], 10);
  EXPECT_EQ((*mapped)[15], 1);
}

TEST(HostClassification, NonPublicIpv4RangeBoundaries) {
  struct Case {
    uint32_t address;
    bool non_public;
  };
  const Case cases[] = {
      {ip(0, 0, 0, 0), true},       {ip(0, 255, 255, 255), true},
      {ip(1, 0, 0, 0), false},      {ip(9, 255, 255, 255), false},
      {ip(10, 0, 0, 0), true},      {ip(10, 255, 255, 255), true},
      {ip(11, 0, 0, 0), false},     {ip(100, 63, 255, 255), false},
      {ip(100, 64, 0, 0), true},    {ip(100, 127, 255, 255), true},
      {ip(100, 128, 0, 0), false},  {ip(126, 255, 255, 255), false},
      {ip(127, 0, 0, 0), true},     {ip(127, 255, 255, 255), true},
      {ip(128, 0, 0, 0), false},    {ip(169, 253, 255, 255), false},
      {ip(169, 254, 0, 0), true},   {ip(169, 254, 255, 255), true},
      {ip(169, 255, 0, 0), false},  {ip(172, 15, 255, 255), false},
      {ip(172, 16, 0, 0), true},    {ip(172, 31, 255, 255), true},
      {ip(172, 32, 0, 0), false},   {ip(192, 0, 0, 1), false},
      {ip(192, 0, 1, 255), false},  {ip(192, 0, 2, 0), true},
      {ip(192, 0, 2, 255), true},   {ip(192, 0, 3, 1), false},
      {ip(192, 88, 99, 1), false},  {ip(192, 167, 255, 255), false},
      {ip(192, 168, 0, 0), true},   {ip(192, 168, 255, 255), true},
      {ip(192, 169, 0, 0), false},  {ip(198, 17, 255, 255), false},
      {ip(198, 18, 0, 0), true},    {ip(198, 19, 255, 255), true},
      {ip(198, 20, 0, 0), false},   {ip(198, 51, 99, 255), false},
      {ip(198, 51, 100, 0), true},  {ip(198, 51, 100, 255), true},
      {ip(198, 51, 101, 0), false}, {ip(203, 0, 112, 255), false},
      {ip(203, 0, 113, 0), true},   {ip(203, 0, 113, 255), true},
      {ip(203, 0, 114, 0), false},  {ip(223, 255, 255, 255), false},
      {ip(224, 0, 0, 1), true},     {ip(255, 255, 255, 255), true},
      {ip(8, 8, 8, 8), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_non_public_ipv4(c.address), c.non_public)
        << (c.address >> 24) << "." << ((c.address >> 16) & 255) << "." << ((c.address >> 8) & 255)
        << "." << (c.address & 255);
  }
}

TEST(HostClassification, NonPublicAddress) {
  struct Case {
    const char* text;
    bool non_public;
  };
  const Case cases[] = {
      {"8.8.8.8", false},
      {" 10.0.0.5 ", true},
      {"", true},
      {"   ", true},
      {"example.com", true},
      {"::", true},
      {"::1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:192.168.1.1", true},
      {"fe80::1%3", true},
      {"febf::1", true},
      {"fc00::1", true},
      {"fd00::1", true},
      {"ff02::1", true},
      {"2001:db8::1", true},
      {"2001:db9::1", false},
      {"2606:4700::1111", false},
      {"FD00::1", true},
      // Forms that carry an IPv4 address are judged by it.
      {"fec0::1", true},
      {"64:ff9b::a00:5", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b::10.0.0.5", true},
      {"64:ff9b:1::808:808", true},
      {"::10.0.0.5", true},
      {"::8.8.8.8", false},
      {"::2", true},
      {"2002:a00:5::1", true},
      {"2002:808:808::1", false},
      {"2002:c0a8:101::", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_non_public_address(c.text), c.non_public) << c.text;
  }
}

TEST(HostClassification, LoopbackAndLocalHosts) {
  struct Case {
    const char* host;
    bool loopback_literal;
    bool loopback;
    bool local_or_private;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true, true},        {"localhost", true, true, true},
      {"LOCALHOST ", true, true, true},       {"::1", true, false, false},
      {"[::1]", true, false, true},           {"127.0.0.2", false, true, true},
      {"127.255.255.254", false, true, true}, {"localhost.example.com", false, false, false},
      {"localhostx", false, false, false},    {"api.localhost", false, false, true},
      {".localhost", false, false, false},    {"[2606:4700::1111]", false, false, true},
      {"8.8.8.8", false, false, false},       {"10.1.2.3", false, false, true},
      {"example.com", false, false, false},   {"", false, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_loopback_host_literal(c.host), c.loopback_literal) << c.host;
    EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
    EXPECT_EQ(is_local_or_private_host(c.host), c.local_or_private) << c.host;
  }
}

TEST(HostClassification, UrlSchemeAndHost) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
  };
  // An empty host arises in several ways: nothing after "://", a path at once, user information
  // with no host behind it, an unclosed bracket, or no "://" at all. With two '@' signs the last
  // one ends the user information.
  const Case cases[] = {
      {"https://Example.COM/path", "https", "example.com"},
      {" HTTPS://user:pw@host.example:8443/x?y#z ", "https", "host.example"},
      {"http://a@b@c.example", "http", "c.example"},
      {"http://[::1]:8080/", "http", "[::1]"},
      {"http://[FE80::1", "http", ""},
      {"http://host?q", "http", "host"},
      {"http://host#f", "http", "host"},
      {"http://", "http", ""},
      {"http:///path", "http", ""},
      {"http://user@/x", "http", ""},
      {"example.com/path", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url_scheme(c.url), c.scheme) << c.url;
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
  }
}

TEST(HostClassification, PushCallbackUrlAllowed) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost:9000/cb", true},
      {"http://127.0.0.1/cb", true},
      {"http://127.8.9.10/cb", true},
      {"HTTP://LOCALHOST/cb", true},
      {"http://[::1]/cb", false},
      {"http://10.0.0.1/cb", false},
      {"http://example.com/cb", false},
      {"https://example.com/cb", true},
      {"https://user@Example.com:443/cb", true},
      {"https://192.168.1.10/cb", false},
      {"https://api.localhost/cb", false},
      {"https:///cb", false},
      {"https://[2606:4700::1111]/cb", false},
      {"https://8.8.8.8/cb", true},
      {"ftp://example.com/", false},
      {"example.com/cb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(push_callback_url_allowed(c.url), c.allowed) << c.url;
}

TEST(HostClassification, ControlCharacters) {
  EXPECT_FALSE(has_control_character(""));
  // The two bytes above 0x7F are UTF-8 text, which a comparison on signed char would take for
  // values below 0x20.
  EXPECT_FALSE(has_control_character("plain text \xC3\xA9"));
  EXPECT_TRUE(has_control_character("a\tb"));
  EXPECT_TRUE(has_control_character("a\x7F"));
  // The explicit length keeps the zero byte inside the string; without it the text would end after
  // "a".
  EXPECT_TRUE(has_control_character(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace tamrel
