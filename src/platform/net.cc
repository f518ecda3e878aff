/*
 * Converts IPv4 and IPv6 addresses between text and binary form and resolves host names to lists
 * of numeric texts. The C calls used here want terminated strings, so each text is first checked
 * for an embedded NUL and then copied. IPv4 addresses cross this interface as host-order integers
 * and IPv6 addresses as bytes in network order. Nothing is kept between calls.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace tamrel::platform {

std::optional<Ipv6Address> ipv6_address_from_text(std::string_view text) {
  // inet_pton reads up to a NUL; an embedded NUL must not cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  in6_addr parsed{};
  if (inet_pton(AF_INET6, terminated.c_str(), &parsed) != 1) return std::nullopt;
  Ipv6Address address{};
  std::memcpy(address.data(), &parsed, address.size());
  return address;
}

std::optional<std::uint32_t> ipv4_address_from_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  in_addr parsed{};
  if (inet_pton(AF_INET, terminated.c_str(), &parsed) != 1) return std::nullopt;
  return ntohl(parsed.s_addr);
}

std::string ipv4_address_text(std::uint32_t address) {
  in_addr raw{};
  raw.s_addr = htonl(address);
  char buffer[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &raw, buffer, sizeof buffer)) return std::string();
  return buffer;
}

std::string ipv6_address_text(const Ipv6Address& address) {
  in6_addr raw{};
  std::memcpy(&raw, address.data(), address.size());
  char buffer[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, &raw, buffer, sizeof buffer)) return std::string();
  return buffer;
}

HostResolution resolve_host_addresses(std::string_view host) {
  HostResolution result;
  // Cut at the NUL, the text could name another host, so it is reported as an unknown name without
  // asking the resolver.
  if (host.find('\0') != std::string_view::npos) {
    result.error = EAI_NONAME;
    return result;
  }
  const std::string terminated(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type given, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  result.error = getaddrinfo(terminated.c_str(), nullptr, &hints, &found);
  // A failed call leaves no list to free.
  if (result.error != 0) return result;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char buffer[INET6_ADDRSTRLEN] = {};
    const char* text = nullptr;
    if (entry->ai_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      text = inet_ntop(AF_INET, &address->sin_addr, buffer, sizeof buffer);
    } else if (entry->ai_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      text = inet_ntop(AF_INET6, &address->sin6_addr, buffer, sizeof buffer);
    }
    // Entries of other families leave the text null and are skipped here.
    if (text == nullptr || *text == '\0') continue;
    // A linear search keeps the resolver's order, which a sorted set would lose.
    if (std::find(result.addresses.begin(), result.addresses.end(), text) ==
        result.addresses.end()) {
      result.addresses.emplace_back(text);
    }
  }
  freeaddrinfo(found);
  return result;
}

}  // namespace tamrel::platform
