// Who owns the socket that listens on a loopback port: read from the kernel's TCP tables, so a
// caller can tell its own user's server from one another local user started on the same port.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tamrel::platform {

struct ListeningSocket {
  std::uint16_t port = 0;
  unsigned uid = 0;
  bool accepts_loopback = false;  // bound to 127.0.0.1, ::ffff:127.0.0.1 or a wildcard address
};

// The listening sockets of one "/proc/net/tcp" (or, with `ipv6`, "tcp6") text; other rows and
// lines that do not parse are skipped.
std::vector<ListeningSocket> parse_listening_sockets(std::string_view table, bool ipv6);

// True when something listens where a connection to 127.0.0.1:`port` lands and every such
// socket belongs to this process's effective user; false when another user's does, nothing
// does, or the tables cannot be read.
bool loopback_listener_is_own(std::uint16_t port);

}  // namespace tamrel::platform
