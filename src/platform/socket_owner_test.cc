/*
 * Checks the table parser on fixed text and the ownership answer on a real socket. The fixed rows
 * mix listeners with lines that must be dropped, so both the number of results and their order
 * matter; the live test opens its own listener and asks about its port.
 */
#include "platform/socket_owner.h"

#include <gtest/gtest.h>

#include "platform/net.h"

namespace tamrel::platform {
namespace {

// Rows as the kernel writes them on a little-endian machine.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:9832 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534 0 11 1\n"
    "   1: 00000000:931D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 12 1\n"
    "   2: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 13 1\n"
    "   3: 0100007F:9833 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000 0 14 1\n"
    "   4: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 15 1\n"
    "garbage\n";
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:931D 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0 0 21 1\n"
    "   1: 0000000000000000FFFF00000100007F:1F91 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     5 0 22 1\n"
    "   2: 00000000000000000000000001000000:1F92 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     5 0 23 1\n";

TEST(SocketOwner, ReadsListenersAndWhetherA127ConnectionLandsThere) {
  const std::vector<ListeningSocket> v4 = parse_listening_sockets(kTcp, false);
  // Rows 0 to 2 remain. The header, row 3 with state 01, row 4 with port "ZZZZ" and the garbage
  // line are dropped.
  ASSERT_EQ(v4.size(), 3u);
  // 0x9832 is 38962.
  EXPECT_EQ(v4[0].port, 38962);
  EXPECT_EQ(v4[0].uid, 65534u);
  EXPECT_TRUE(v4[0].accepts_loopback);
  // 0x931D is 37661.
  EXPECT_EQ(v4[1].port, 37661);
  EXPECT_TRUE(v4[1].accepts_loopback) << "wildcard";
  EXPECT_FALSE(v4[2].accepts_loopback) << "127.0.0.2";

  const std::vector<ListeningSocket> v6 = parse_listening_sockets(kTcp6, true);
  ASSERT_EQ(v6.size(), 3u);
  EXPECT_TRUE(v6[0].accepts_loopback) << "wildcard";
  EXPECT_TRUE(v6[1].accepts_loopback) << "::ffff:127.0.0.1";
  EXPECT_EQ(v6[1].uid, 5u);
  // ::1 is loopback in IPv6 only.
  EXPECT_FALSE(v6[2].accepts_loopback) << "::1";
  EXPECT_TRUE(parse_listening_sockets(kTcp, true).empty()) << "IPv4 rows in the IPv6 table";
}

TEST(SocketOwner, OwnListenerIsOwnAndAnEmptyPortIsNot) {
  Socket listener;
  // Port 0 lets the system choose a free port, which is read back below.
  ASSERT_FALSE(listen_tcp_ipv4("127.0.0.1", 0, 4, false, listener));
  const std::uint16_t port = socket_local_port(listener);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(loopback_listener_is_own(port));
  // With nothing listening on the port the answer is false, not "own".
  EXPECT_FALSE(loopback_listener_is_own(free_loopback_port()));
}

}  // namespace
}  // namespace tamrel::platform
