#include "platform/socket_owner.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tamrel::platform {

namespace {

// TCP_LISTEN (10) as the table's state column prints it.
constexpr std::string_view kListenState = "0A";

// The whole text must be hex digits that fit 32 bits; empty text, trailing characters or overflow
// give nullopt.
std::optional<std::uint32_t> hex_word(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel prints each 32-bit word of the address as it lies in memory, so the bytes come
// back in network order by copying the parsed word.
bool address_accepts_loopback(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    std::optional<std::uint32_t> value = hex_word(hex.substr(word * 8, 8));
    if (!value) return false;
    // On a little-endian machine "0100007F" parses to 0x0100007F, whose bytes in memory are 127,
    // 0, 0, 1.
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  const unsigned char loopback_v4[4] = {127, 0, 0, 1};
  if (hex.size() == 8)
    return std::memcmp(bytes.data(), loopback_v4, 4) == 0 ||
           (bytes[0] | bytes[1] | bytes[2] | bytes[3]) == 0;
  bool wildcard = true;
  for (unsigned char b : bytes) wildcard = wildcard && b == 0;
  // An IPv4-mapped address has ten zero bytes, two 0xFF bytes and then the IPv4 address. ::1 fits
  // neither this nor the wildcard, so it is turned down.
  bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF;
  for (int i = 0; i < 10; ++i) mapped = mapped && bytes[i] == 0;
  return wildcard || (mapped && std::memcmp(bytes.data() + 12, loopback_v4, 4) == 0);
}

// A file that cannot be opened gives an empty string, which parses to no sockets.
std::string read_table(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<ListeningSocket> parse_listening_sockets(std::string_view table, bool ipv6) {
  std::vector<ListeningSocket> sockets;
  std::istringstream lines{std::string(table)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
      continue;
    if (state != kListenState || slot.empty() || slot.back() != ':') continue;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view address = std::string_view(local).substr(0, colon);
    // The width must suit the table: 8 digits for IPv4, 32 for IPv6.
    if (address.size() != (ipv6 ? 32u : 8u)) continue;
    std::optional<std::uint32_t> port = hex_word(std::string_view(local).substr(colon + 1));
    unsigned owner = 0;
    // The uid is decimal, unlike the hex address and port.
    auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    if (!port || *port > 0xFFFF || error != std::errc() || end != uid.data() + uid.size()) continue;
    sockets.push_back(
        {static_cast<std::uint16_t>(*port), owner, address_accepts_loopback(address)});
  }
  return sockets;
}

// One matching socket of another user settles the answer at once, even if an own one was found
// before it.
bool loopback_listener_is_own(std::uint16_t port) {
  const unsigned me = geteuid();
  bool found = false;
  for (bool ipv6 : {false, true}) {
    for (const ListeningSocket& socket :
         parse_listening_sockets(read_table(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp"), ipv6)) {
      if (socket.port != port || !socket.accepts_loopback) continue;
      if (socket.uid != me) return false;
      found = true;
    }
  }
  return found;
}

}  // namespace tamrel::platform
