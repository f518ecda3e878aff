/*
 * Decides which forwarded headers of a request count, which origins and peers are well formed, and
 * whether a certificate principal fits the node a caller claims to be. apply_forwarding_policy
 * must run before client_address_for_limits, because it sets from_trusted_proxy, the flag that
 * lets X-Forwarded-For replace the peer address. Peers enter ApiOptions in canonical form and are
 * looked up in that same form, so plain string comparison is enough. Malformed configuration
 * throws std::invalid_argument, whereas a bad request yields a refusal text, with nullopt meaning
 * that it passes.
 */
#include "api/proxy_policy.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "api/api_http.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "platform/net.h"

namespace tamrel {

namespace {

// Spelled in lower case because the header map is searched by exact key.
constexpr std::array<const char*, 5> kForwardedHeaders = {
    "forwarded", "x-forwarded-for", "x-forwarded-host", "x-forwarded-port", "x-forwarded-proto"};

// Accepts 1 to 128 characters from '!' to '~'. That range leaves out spaces, control characters
// and bytes outside ASCII, so "node a" fails and "node-a" passes.
bool is_safe_principal(std::string_view principal) {
  if (principal.empty() || principal.size() > 128) return false;
  return std::all_of(principal.begin(), principal.end(),
                     [](char c) { return c >= '!' && c <= '~'; });
}

// Used on both sides of the binding comparison, so " Node-A " and "node-a" count as the same
// identity.
std::string normalized_identity(std::string_view text) {
  return to_lower_ascii(trim_ascii(std::string(text)));
}

// False for empty text, so a caller that allows a missing number must test for that first.
bool is_decimal(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Parsing to a number and printing it again gives one spelling for an address, which duplicate
// detection and the peer lookup rely on.
std::string normalize_proxy_peer(std::string_view text) {
  std::optional<std::uint32_t> address =
      platform::ipv4_address_from_text(trim_ascii(std::string(text)));
  if (!address) throw std::invalid_argument("trusted proxy peers must be literal IPv4 addresses");
  std::string canonical = platform::ipv4_address_text(*address);
  // Stops an empty string from entering the peer list if the address cannot be printed.
  if (canonical.empty())
    throw std::invalid_argument("could not normalize trusted proxy IPv4 address");
  return canonical;
}

void ApiOptions::add_trusted_proxy_peer(std::string_view text) {
  std::string peer = normalize_proxy_peer(text);
  if (!string_list_contains(trusted_proxy_peers, peer)) trusted_proxy_peers.push_back(peer);
}

// Puts the peer into the same canonical text as normalize_proxy_peer, then looks for an exact
// match. The list entries are not normalized here, so they must have been added in canonical form.
// An unparsable peer is simply not trusted.
bool is_trusted_proxy_peer(std::string_view peer_address, const ApiOptions& options) {
  std::optional<std::uint32_t> address =
      platform::ipv4_address_from_text(trim_ascii(std::string(peer_address)));
  return address &&
         string_list_contains(options.trusted_proxy_peers, platform::ipv4_address_text(*address));
}

std::string client_address_for_limits(const HttpRequest& request) {
  // Without the flag the header is ignored, since any caller could have written it.
  if (!request.from_trusted_proxy) return request.remote_address;
  const std::string forwarded = request_header_value(request.headers, "x-forwarded-for");
  const std::vector<std::string> hops = split_string(forwarded, ',');
  const std::string last = hops.empty() ? std::string() : trim_ascii(hops.back());
  if (std::optional<std::uint32_t> v4 = platform::ipv4_address_from_text(last))
    return platform::ipv4_address_text(*v4);
  // IPv6 text is judged by length and characters, not parsed. The upper bound of 45 fits the
  // longest mixed form: six groups of four digits with their colons (30) plus a dotted IPv4 tail
  // (15).
  const bool v6 = last.size() >= 2 && last.size() <= 45 && last.find(':') != std::string::npos &&
                  std::all_of(last.begin(), last.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                           (c >= 'A' && c <= 'F') || c == ':' || c == '.';
                  });
  // Lower case keeps "FE80::1" and "fe80::1" from counting as two clients. Anything that is no
  // address falls back to the proxy's own address, so such requests share one limit.
  return v6 ? to_lower_ascii(last) : request.remote_address;
}

void strip_forwarded_headers(HttpRequest& request) {
  for (const char* name : kForwardedHeaders) request.headers.erase(name);
}

std::optional<std::string> apply_forwarding_policy(HttpRequest& request,
                                                   const ApiOptions& options) {
  // Judged by the connection's address alone, before any forwarded header is read.
  bool trusted = is_trusted_proxy_peer(request.remote_address, options);
  request.from_trusted_proxy = trusted;
  if (trusted) {
    std::string proto =
        to_lower_ascii(trim_ascii(request_header_value(request.headers, "x-forwarded-proto")));
    std::string host = trim_ascii(request_header_value(request.headers, "x-forwarded-host"));
    // An absent proto is accepted at this point; only the TLS terminator rule further down insists
    // on one.
    if (!proto.empty() && proto != "http" && proto != "https")
      return "trusted reverse proxy supplied an invalid X-Forwarded-Proto";
    if (!host.empty()) {
      try {
        normalize_external_origin((proto.empty() ? std::string("https") : proto) + "://" + host);
      } catch (const std::invalid_argument&) {
        return "trusted reverse proxy supplied an invalid X-Forwarded-Host";
      }
    }
  } else {
    // Later code that reads these headers then finds none a direct caller has made up.
    strip_forwarded_headers(request);
  }
  // Applies only when no server certificate is configured here, so that the proxy is the one place
  // where TLS can end. Then the request must come from a listed peer, which must state that its
  // own client used https.
  if (options.behind_tls_terminator &&
      trim_ascii(options.tls.server_certificate_thumbprint).empty()) {
    if (!trusted) return "reverse-proxy request did not come from an explicitly trusted peer";
    if (to_lower_ascii(trim_ascii(request_header_value(request.headers, "x-forwarded-proto"))) !=
        "https")
      return "trusted reverse proxy must supply exactly X-Forwarded-Proto: https";
  }
  return std::nullopt;
}

std::string normalize_external_origin(std::string_view text) {
  std::string origin = strip_trailing_slashes(trim_ascii(std::string(text)));
  std::size_t separator = origin.find("://");
  if (origin.size() <= 2 || separator == std::string::npos)
    throw std::invalid_argument("canonical external origin must include http:// or https://");
  std::string scheme = to_lower_ascii(origin.substr(0, separator));
  if (scheme != "http" && scheme != "https")
    throw std::invalid_argument("canonical external origin scheme must be http or https");
  std::string authority = origin.substr(separator + 3);
  // Refuses whatever would add a path, user info, query, fragment, second list item or line break.
  // The explicit length 10 covers the ten characters of the literal.
  if (authority.empty() || authority.size() > 253 ||
      authority.find_first_of(std::string_view("/@?#\\,\r\n\t ", 10)) != std::string::npos)
    throw std::invalid_argument("canonical external origin authority is invalid");
  std::string port;
  if (authority[0] == '[') {
    std::size_t close = authority.find(']');
    // The closing bracket must stand at index 2 or later, which rules out "[]".
    if (close == std::string::npos || close < 2)
      throw std::invalid_argument("canonical external origin IPv6 authority is invalid");
    std::string after = authority.substr(close + 1);
    // Only a port may follow the bracket: "[::1]:443" passes and "[::1]x" does not.
    if (!after.empty() && after[0] != ':')
      throw std::invalid_argument("canonical external origin authority is invalid");
    if (!after.empty()) port = after.substr(1);
  } else {
    // Without a colon, rfind gives npos and substr takes the whole authority as host. An IPv6
    // address without brackets fails, because the part before its last colon still holds a colon,
    // which the host check refuses.
    std::size_t colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
    bool host_ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.';
    });
    if (!host_ok) throw std::invalid_argument("canonical external origin host is invalid");
  }
  if (!port.empty()) {
    long value = 0;
    // The cap keeps a long run of digits out of range without letting the number grow: once 100000
    // is reached, further digits leave it there and the 65535 limit refuses it.
    for (char c : port) value = std::min(value * 10 + (c - '0'), 100000L);
    if (!is_decimal(port) || value < 1 || value > 65535)
      throw std::invalid_argument("canonical external origin port is invalid");
  }
  // Only the scheme changes case. The authority is returned as written, so "h:0080" keeps its
  // zeros although its port was checked as 80.
  return scheme + "://" + authority;
}

void ApiTlsOptions::add_client_certificate_principal(std::string_view thumbprint,
                                                     std::string_view principal) {
  std::string name = trim_ascii(std::string(principal));
  if (!is_safe_principal(name))
    throw std::invalid_argument(
        "TLS client certificate principal is empty or contains unsafe characters");
  std::string key = parse_certificate_thumbprint(thumbprint);
  // emplace leaves an existing entry alone, so repeating the same pair is harmless and a second
  // name for one thumbprint throws. Names are compared here with their case, unlike in the binding
  // check.
  auto [found, inserted] = client_certificate_principals.emplace(key, name);
  if (!inserted && found->second != name)
    throw std::invalid_argument("TLS client certificate thumbprint maps to multiple principals");
}

void ApiTlsOptions::parse_client_certificate_principal(std::string_view text) {
  // Splits at the first '=', so a principal may itself contain that character.
  std::size_t equals = text.find('=');
  if (text.empty() || equals == std::string_view::npos)
    throw std::invalid_argument(
        "TLS client certificate principal must use <sha1-thumbprint>=<node-id>");
  add_client_certificate_principal(text.substr(0, equals), text.substr(equals + 1));
}

// Takes either a JSON object of thumbprint to principal or a comma-separated list of
// thumbprint=principal items. Blank text adds nothing.
void ApiTlsOptions::parse_client_certificate_principals(std::string_view text) {
  std::string trimmed = trim_ascii(std::string(text));
  if (trimmed.empty()) return;
  if (trimmed[0] == '{') {
    if (!is_json_object_text(trimmed)) return;
    for (const auto& [thumbprint, principal] : json_object_to_string_map(trimmed))
      add_client_certificate_principal(thumbprint, principal);
    return;
  }
  // Blank items are skipped, so a doubled or trailing comma does no harm.
  for (const std::string& item : split_string(trimmed, ','))
    if (!trim_ascii(item).empty()) parse_client_certificate_principal(item);
}

std::optional<std::string> check_client_certificate_binding(const HttpRequest& request,
                                                            const ApiTlsOptions& tls,
                                                            std::string_view identity,
                                                            std::string_view mismatch_text) {
  // The mode is kept as text and parsed for each check; an unknown word refuses the request
  // instead of falling back to a laxer mode.
  std::optional<ClientCertificateMode> mode =
      parse_client_certificate_mode(tls.client_certificate_mode);
  if (!mode) return "TLS client certificate policy is invalid";
  if (*mode == ClientCertificateMode::required && request.tls_client_principal.empty())
    return "approved TLS client certificate principal required";
  // A certificate was presented but maps to no principal. It is refused even where certificates
  // are optional, while a request with no certificate passes at the next step.
  if (!request.tls_client_thumbprint.empty() && request.tls_client_principal.empty())
    return "TLS client certificate principal is not approved";
  if (request.tls_client_principal.empty()) return std::nullopt;
  if (normalized_identity(identity) != normalized_identity(request.tls_client_principal))
    return std::string(mismatch_text);
  return std::nullopt;
}

std::optional<std::string> check_enrollment_client_certificate(const HttpRequest& request,
                                                               const ApiOptions& options) {
  std::string node_id = json_string_field(request.body, "node_id");
  // "id" counts only when "node_id" is empty. If both are empty, a request with a principal is
  // refused as a mismatch, because no principal equals the empty identity.
  if (node_id.empty()) node_id = json_string_field(request.body, "id");
  return check_client_certificate_binding(
      request, options.tls, node_id,
      "TLS client certificate principal does not match enrollment node_id");
}

HttpRequestOptions outbound_request_options(const ApiTlsOptions& tls) {
  HttpRequestOptions request_options;
  // Throws std::invalid_argument for an unknown store location, so a configuration error surfaces
  // before a connection is made.
  CertificateSelection selection = make_certificate_selection(
      tls.outbound_client_certificate_thumbprint, tls.outbound_client_certificate_store,
      tls.outbound_client_certificate_store_location);
  request_options.client_certificate_thumbprint = selection.thumbprint;
  request_options.client_certificate_store = selection.store_name;
  request_options.client_certificate_location = selection.store_location;
  return request_options;
}

}  // namespace tamrel
