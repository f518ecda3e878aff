/*
 * Checks the conversion of IPv4 and IPv6 addresses to and from text, the resolution of numeric
 * hosts, and one TCP connection over loopback from listen to reset. The address tests are
 * independent table or value checks. The socket test is a single sequence in which later steps use
 * the port, sockets and connection state left by earlier ones, so its order matters.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <thread>

namespace tamrel::platform {
namespace {

TEST(NetAddressText, Ipv6TextsConvertBothWays) {
  struct Case {
    std::string text;
    bool valid;
    std::string canonical;
  };
  // The explicit length 8 keeps the embedded NUL and the text after it; built from the plain
  // literal, the string would end at "::1" and be valid.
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
    if (parsed) {
      EXPECT_EQ(ipv6_address_text(*parsed), c.canonical) << c.text;
    }
  }
  auto loopback = ipv6_address_from_text("::1");
  ASSERT_TRUE(loopback);
  // Bytes are in network order, so the 1 of "::1" is in the last of the 16.
  EXPECT_EQ((*loopback)[15], 1);
  EXPECT_EQ((*loopback)[0], 0);
}

TEST(NetAddressText, Ipv4TextHasTheFirstByteMostSignificant) {
  EXPECT_EQ(ipv4_address_text(0x7F000001u), "127.0.0.1");
  EXPECT_EQ(ipv4_address_text(0xC0A8010Au), "192.168.1.10");
  EXPECT_EQ(ipv4_address_text(0), "0.0.0.0");
}

// Numeric hosts only: no test depends on a name server.
TEST(NetNameResolution, NumericHostsResolveToThemselves) {
  const HostResolution v4 = resolve_host_addresses("127.0.0.1");
  EXPECT_EQ(v4.error, 0);
  // Comparing with a one-element vector also rejects duplicates, which getaddrinfo can give, one
  // per socket type.
  EXPECT_EQ(v4.addresses, std::vector<std::string>{"127.0.0.1"});
  const HostResolution v6 = resolve_host_addresses("0:0::1");
  EXPECT_EQ(v6.error, 0);
  EXPECT_EQ(v6.addresses, std::vector<std::string>{"::1"});
  EXPECT_NE(resolve_host_addresses(std::string_view("127.0.0.1\0x", 11)).error, 0);
  EXPECT_NE(resolve_host_addresses("").error, 0);
}

TEST(PlatformNet, ListenAcceptPeerAndCancel) {
  Socket listener;
  // Port 0 lets the kernel choose a free port, read back below.
  ASSERT_TRUE(listen_tcp_ipv4("127.0.0.1", 0, 8, true, listener).ok());
  std::uint16_t port = socket_local_port(listener);
  ASSERT_NE(port, 0);
  Socket busy;
  EXPECT_FALSE(listen_tcp_ipv4("127.0.0.1", port, 8, true, busy).ok()) << "no SO_REUSEPORT";
  EXPECT_EQ(listen_tcp_ipv4("localhost", 0, 8, false, busy).code, EINVAL);

  Socket client;
  // The kernel completes the handshake from the listen backlog, so one thread can connect first
  // and accept afterwards.
  ASSERT_TRUE(connect_tcp_loopback(port, client).ok());
  AcceptResult accepted = accept_connection(listener, nullptr, 20);
  ASSERT_EQ(accepted.outcome, AcceptOutcome::accepted);
  EXPECT_EQ(accepted.peer_address, "127.0.0.1");
  EXPECT_EQ(socket_peer_address(accepted.connection), "127.0.0.1");

  ASSERT_TRUE(set_socket_timeouts(accepted.connection, 20, 20).ok());
  char byte;
  SocketIo io = socket_receive(accepted.connection, &byte, 1);
  EXPECT_EQ(io.count, -1);
  EXPECT_TRUE(is_retryable_socket_error(io.error)) << "the time-out shows as EAGAIN";
  EXPECT_EQ(socket_send(client, "x", 1).count, 1);
  EXPECT_EQ(socket_receive(accepted.connection, &byte, 1).count, 1);
  client.close();
  EXPECT_EQ(socket_receive(accepted.connection, &byte, 1).count, 0);
  EXPECT_EQ(socket_send(accepted.connection, "y", 1).count, 1);  // the peer's FIN only
  // The first send reached a closed socket, which answers with a reset; the pause lets that arrive
  // so that the next send fails.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SocketIo after_reset = socket_send(accepted.connection, "y", 1);
  EXPECT_EQ(after_reset.count, -1) << "EPIPE, and no SIGPIPE ends the test";

  CancelEvent stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop.set();
  });
  // EXPECT, not ASSERT: returning before the join would destroy a joinable thread and terminate
  // the program.
  EXPECT_EQ(accept_connection(listener, &stop, 10).outcome, AcceptOutcome::cancelled);
  stopper.join();

  EXPECT_NE(free_loopback_port(), 0);
  EXPECT_EQ(ipv4_address_from_text(" 1.2.3.4"), std::nullopt);
  // A leading zero is refused because inet_aton would read 010 as octal 8.
  EXPECT_EQ(ipv4_address_from_text("010.0.0.1"), std::nullopt);
  EXPECT_EQ(ipv4_address_from_text("1.2.3"), std::nullopt);
  EXPECT_EQ(ipv4_address_from_text(std::string("1.2.3.4\0", 8)), std::nullopt);
  EXPECT_EQ(ipv4_address_from_text("10.0.0.1"), 0x0A000001u);
}

}  // namespace
}  // namespace tamrel::platform
