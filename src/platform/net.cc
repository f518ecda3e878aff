#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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

}  // namespace tamrel::platform
