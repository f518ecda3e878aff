// Pure classification of hosts, IP literals and URLs: which hosts are loopback, which addresses
// are non-public, and which push callback URLs may be stored. Nothing here resolves a name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel {

// Four dotted decimal parts of 1 to 3 digits, each at most 255, each trimmed (so "10 . 0 . 0 .
// 1" is read); the first part lands in the most significant byte.
std::optional<uint32_t> parse_ipv4_literal(std::string_view text);
// Trimmed, cut at the first "%" (zone), then the system's IPv6 text conversion; no brackets.
std::optional<std::array<unsigned char, 16>> parse_ipv6_literal(std::string_view text);

bool is_non_public_ipv4(uint32_t address);
// A numeric address as name resolution produces it. Anything that is not an address literal is
// non-public. IPv6 forms that carry an IPv4 address (mapped, compatible, NAT64, 6to4) are
// judged by that address.
bool is_non_public_address(std::string_view text);
// "127.0.0.1", "localhost", "::1" or "[::1]" only: the hosts a loopback listener may bind.
bool is_loopback_host_literal(std::string_view host);
// "localhost" or an IPv4 literal in 127.0.0.0/8; IPv6 forms are not loopback here.
bool is_loopback_host(std::string_view host);
// Empty, localhost names, any bracketed IPv6 literal, or a non-public IPv4 literal.
bool is_local_or_private_host(std::string_view host);

// A request "Host" of 127.0.0.1, localhost or [::1], with or without a decimal port: what a
// loopback server without authentication answers, so that a web page whose name rebinds to
// 127.0.0.1 is refused.
bool is_loopback_host_header(std::string_view host);

// The lower-cased text before the first "://"; empty when there is none.
std::string url_scheme(std::string_view url);
// The authority's host without user information and port, lower-cased; an IPv6 host keeps its
// brackets.
std::string url_host(std::string_view url);
// http only to loopback hosts, https only to hosts that are not local or private literals.
bool push_callback_url_allowed(std::string_view url);
// A byte below 0x20 or 0x7F.
bool has_control_character(std::string_view text);

}  // namespace tamrel
