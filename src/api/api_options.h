// How the HTTPS API server is described: its options and TLS settings, the serve options of
// the command line, the service configuration file "api-service.json" and the bind policy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/certificates.h"

namespace tamrel {

inline constexpr std::uint16_t kApiDefaultPort = 37661;
inline constexpr std::uint16_t kRelayServerDefaultPort = 37662;

enum class ClientCertificateMode { none, optional, required };

struct CertificateSelection {
  std::string thumbprint;
  std::string store_name = "MY";
  CertificateStoreLocation store_location = CertificateStoreLocation::current_user;
};

struct ApiTlsOptions {
  std::string server_certificate_thumbprint;
  std::string server_certificate_store = "MY";
  std::string server_certificate_store_location = "current-user";
  std::string client_certificate_mode = "none";
  // Upper-case 40-digit thumbprint to the node id it authenticates.
  std::map<std::string, std::string> client_certificate_principals;
  std::string outbound_client_certificate_thumbprint;
  std::string outbound_client_certificate_store = "MY";
  std::string outbound_client_certificate_store_location = "current-user";

  // Throws std::invalid_argument for an unsafe principal, a bad thumbprint or a thumbprint
  // that already maps to another principal.
  void add_client_certificate_principal(std::string_view thumbprint, std::string_view principal);
  // One "<sha1-thumbprint>=<node-id>".
  void parse_client_certificate_principal(std::string_view text);
  // A JSON object of thumbprint to node id, or comma-separated mappings.
  void parse_client_certificate_principals(std::string_view text);

  bool operator==(const ApiTlsOptions&) const = default;
};

struct ApiOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = kApiDefaultPort;
  std::string pairing_code;
  bool relay_mode = false;
  bool user_broker = false;
  // The Linux user (a name or a uid) whose broker the machine service forwards A2A requests to;
  // set by root in api-service.json as "user_binding". Empty: the local seat's user.
  std::string user_binding;
  bool public_bind = false;
  bool behind_tls_terminator = false;
  std::vector<std::string> trusted_proxy_peers;  // canonical, unique, in insertion order
  std::string canonical_external_origin;
  ApiTlsOptions tls;

  // Normalizes and appends unless present; throws std::invalid_argument.
  void add_trusted_proxy_peer(std::string_view text);
  // Reads the file over these options; true when it held a plain-text pairing code.
  bool load_service_config(const std::filesystem::path& path);
  // Publishes the file atomically with the pairing code sealed in the file's scope.
  void write_service_config(const std::filesystem::path& path) const;

  bool operator==(const ApiOptions&) const = default;
};

std::optional<ClientCertificateMode> parse_client_certificate_mode(std::string_view text);
std::string client_certificate_mode_name(ClientCertificateMode mode);
// Blanks, hyphens and underscores removed, lower-cased.
std::string normalize_mode_word(std::string_view text);

// The first non-empty trimmed value of the flags, tried in order.
std::string first_option_value(const std::vector<std::string>& args,
                               const std::vector<std::string>& flags);
// Every argument that directly follows an occurrence of the flag.
std::vector<std::string> option_values(const std::vector<std::string>& args, std::string_view flag);
bool string_list_contains(const std::vector<std::string>& list, std::string_view text);
// The first non-empty trimmed top-level member of the names, tried in order.
std::string first_json_member_value(const nlohmann::json& document,
                                    const std::vector<std::string>& names);

// Empty gives the default. Throws std::invalid_argument "not a whole number: <text>", or
// std::runtime_error "port must be between 1 and 65535: <text>" for a number out of range.
std::uint16_t parse_port(std::string_view text, std::uint16_t default_port);

void apply_proxy_arguments(ApiOptions& options, const std::vector<std::string>& args);
void apply_tls_arguments(ApiTlsOptions& tls, const std::vector<std::string>& args);
// Every option apply_tls_arguments reads; each takes a value.
std::vector<std::string_view> tls_argument_options();
void apply_tls_config_members(ApiTlsOptions& tls, const nlohmann::json& config);
// Throws std::invalid_argument with the first setting that does not normalize.
void normalize_tls_options(ApiTlsOptions& tls);
ApiTlsOptions tls_options_from_arguments(const std::vector<std::string>& args,
                                         std::string_view config_text);

// The refusal text, or nullopt when the listener settings are allowed.
std::optional<std::string> check_bind_policy(const ApiOptions& options);

// Throws std::invalid_argument when the location text does not parse.
CertificateSelection make_certificate_selection(std::string_view thumbprint,
                                                std::string_view store_name,
                                                std::string_view store_location);

}  // namespace tamrel
