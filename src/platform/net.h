// Network addresses and sockets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel::platform {

// ---------------------------------------------------------------------------------------------
// Address texts: conversions between numeric address texts and bytes (inet_pton, inet_ntop).
// No socket, no name resolution.
// ---------------------------------------------------------------------------------------------

// 16 bytes in network order.
using Ipv6Address = std::array<unsigned char, 16>;

// The standard IPv6 text form as inet_pton(AF_INET6) reads it (embedded IPv4 tails included,
// no brackets, no zone); nullopt for anything else.
std::optional<Ipv6Address> ipv6_address_from_text(std::string_view text);
// Dotted text of an IPv4 address whose first byte is the most significant.
std::string ipv4_address_text(std::uint32_t address);
// The canonical text inet_ntop(AF_INET6) writes.
std::string ipv6_address_text(const Ipv6Address& address);

}  // namespace tamrel::platform
