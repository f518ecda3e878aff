/*
 * Sorts hosts, address literals and URLs by text and number ranges alone. The host predicates trim
 * and lower-case their input, then compare names or parse a literal; one IPv4 range table serves
 * them and also the IPv6 rules for forms that embed an IPv4 address. A push callback URL goes
 * through the scheme and host extractors, then through the loopback or the local-host predicate,
 * depending on the scheme. An address text that cannot be read counts as non-public, and a URL
 * without a host is refused as a callback.
 */
#include "a2a/server/host_classification.h"

#include <algorithm>

#include "foundation/text.h"
#include "platform/net.h"

namespace tamrel {
namespace {

std::string trimmed_lower(std::string_view host) {
  return to_lower_ascii(trim_ascii(std::string(host)));
}

uint32_t ipv4_from_bytes(const std::array<unsigned char, 16>& bytes, size_t first) {
  // The widening to uint32_t comes before the shift, because a byte of 128 or more shifted by 24
  // would not fit a signed int. The caller keeps first at 12 or below.
  return (uint32_t{bytes[first]} << 24) | (uint32_t{bytes[first + 1]} << 16) |
         (uint32_t{bytes[first + 2]} << 8) | uint32_t{bytes[first + 3]};
}

bool all_zero(const std::array<unsigned char, 16>& bytes, size_t first, size_t last) {
  for (size_t i = first; i < last; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool is_non_public_ipv6(const std::array<unsigned char, 16>& b) {
  if (all_zero(b, 0, 16)) return true;                // ::
  if (all_zero(b, 0, 15) && b[15] == 1) return true;  // ::1
  if (all_zero(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF) {
    return is_non_public_ipv4(ipv4_from_bytes(b, 12));  // ::ffff:0:0/96
  }
  // Forms that carry an IPv4 address reach that address through a gateway, so they are judged
  // by it: ::/96 (IPv4-compatible), 64:ff9b::/96 (NAT64), 2002::/16 (6to4).
  if (all_zero(b, 0, 12)) return is_non_public_ipv4(ipv4_from_bytes(b, 12));
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && all_zero(b, 4, 12)) {
    return is_non_public_ipv4(ipv4_from_bytes(b, 12));
  }
  // Takes 64:ff9b:1::, which the /96 test above passes over because byte 5 is 1 there and not
  // zero. It is non-public whatever IPv4 address it carries.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 &&
      b[5] == 0x01) {
    return true;  // 64:ff9b:1::/48, local-use NAT64
  }
  // The IPv4 address follows the two-byte prefix here, so it starts at byte 2: 2002:a00:5::1 holds
  // 0A 00 00 05, which is 10.0.0.5.
  if (b[0] == 0x20 && b[1] == 0x02) return is_non_public_ipv4(ipv4_from_bytes(b, 2));
  if (b[0] == 0xFC || b[0] == 0xFD) return true;                  // fc00::/7
  // A /10 fixes the top two bits of the second byte, hence 80 to BF; the next line takes the rest,
  // C0 to FF.
  if (b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF) return true;  // fe80::/10
  if (b[0] == 0xFE && b[1] >= 0xC0) return true;                  // fec0::/10, site-local
  if (b[0] == 0xFF) return true;                                  // ff00::/8
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;  // 2001:db8::/32
  return false;
}

}  // namespace

std::optional<uint32_t> parse_ipv4_literal(std::string_view text) {
  const std::vector<std::string> parts = split_string(text, '.');
  if (parts.size() != 4) return std::nullopt;
  uint32_t address = 0;
  for (const std::string& raw : parts) {
    const std::string part = trim_ascii(raw);
    // Three digits at most keep value at 999 or below, so it cannot overflow. Leading zeros are
    // decimal, not octal: "010" is 10.
    if (part.empty() || part.size() > 3) return std::nullopt;
    uint32_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
  }
  return address;
}

std::optional<std::array<unsigned char, 16>> parse_ipv6_literal(std::string_view text) {
  std::string trimmed = trim_ascii(std::string(text));
  trimmed = trimmed.substr(0, trimmed.find('%'));
  if (trimmed.empty()) return std::nullopt;
  return platform::ipv6_address_from_text(trimmed);
}

bool is_non_public_ipv4(uint32_t address) {
  const uint32_t first = address >> 24;
  const uint32_t second = (address >> 16) & 0xFF;
  const uint32_t third = (address >> 8) & 0xFF;
  if (first == 0 || first == 10 || first == 127 || first >= 224) return true;
  if (first == 100 && second >= 64 && second <= 127) return true;
  if (first == 169 && second == 254) return true;
  if (first == 172 && second >= 16 && second <= 31) return true;
  if (first == 192 && second == 168) return true;
  if (first == 192 && second == 0 && third == 2) return true;
  if (first == 198 && (second == 18 || second == 19)) return true;
  if (first == 198 && second == 51 && third == 100) return true;
  if (first == 203 && second == 0 && third == 113) return true;
  return false;
}

bool is_non_public_address(std::string_view text) {
  const std::string key = trimmed_lower(text);
  if (key.empty()) return true;
  if (auto ipv4 = parse_ipv4_literal(key)) return is_non_public_ipv4(*ipv4);
  if (auto ipv6 = parse_ipv6_literal(key)) return is_non_public_ipv6(*ipv6);
  return true;
}

bool is_loopback_host_literal(std::string_view host) {
  const std::string key = trimmed_lower(host);
  return key == "127.0.0.1" || key == "localhost" || key == "::1" || key == "[::1]";
}

bool is_loopback_host_header(std::string_view host) {
  const std::string key = trimmed_lower(host);
  std::string_view name = key;
  std::string_view port;
  // The last colon starts a port unless the text ends in ']': "[::1]" stays whole, while
  // "[::1]:8080" splits into "[::1]" and "8080". An unbracketed "::1" splits into ":" and "1" and
  // matches no name below.
  if (const size_t colon = key.rfind(':'); colon != std::string::npos && !key.ends_with(']')) {
    name = std::string_view(key).substr(0, colon);
    port = std::string_view(key).substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool is_loopback_host(std::string_view host) {
  const std::string key = trimmed_lower(host);
  if (key == "localhost" || key == "127.0.0.1") return true;
  auto ipv4 = parse_ipv4_literal(key);
  return ipv4 && (*ipv4 >> 24) == 127;
}

bool is_local_or_private_host(std::string_view host) {
  const std::string key = trimmed_lower(host);
  if (key.empty() || key == "localhost") return true;
  constexpr std::string_view kLocalhostSuffix = ".localhost";
  if (key.size() > kLocalhostSuffix.size() && key.ends_with(kLocalhostSuffix)) return true;
  // url_host leaves the brackets on, so an IPv6 URL host is caught here without being parsed, a
  // public address included.
  if (key.front() == '[') return true;
  if (auto ipv4 = parse_ipv4_literal(key)) return is_non_public_ipv4(*ipv4);
  return false;
}

std::string url_scheme(std::string_view url) {
  const std::string key = trimmed_lower(url);
  const size_t separator = key.find("://");
  return separator == std::string::npos ? std::string() : key.substr(0, separator);
}

std::string url_host(std::string_view url) {
  const std::string trimmed = trim_ascii(std::string(url));
  const size_t separator = trimmed.find("://");
  if (separator == std::string::npos) return std::string();
  const size_t authority_start = separator + 3;
  if (authority_start >= trimmed.size()) return std::string();
  const size_t authority_end = trimmed.find_first_of("/?#", authority_start);
  std::string rest = trimmed.substr(authority_start, authority_end == std::string::npos
                                                         ? std::string::npos
                                                         : authority_end - authority_start);
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) rest.erase(0, at + 1);
  if (rest.empty()) return std::string();
  // Bracketed hosts are handled before the port cut below, which would stop at the first colon
  // inside the address.
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return std::string();
    return to_lower_ascii(rest.substr(0, close + 1));
  }
  return trimmed_lower(rest.substr(0, rest.find(':')));
}

bool push_callback_url_allowed(std::string_view url) {
  const std::string scheme = url_scheme(url);
  const std::string host = url_host(url);
  if (scheme == "http") return is_loopback_host(host);
  if (scheme == "https") return !is_local_or_private_host(host);
  return false;
}

bool has_control_character(std::string_view text) {
  // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and pass for values below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace tamrel
