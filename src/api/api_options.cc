/*
 * Gathers the API server's options from command-line arguments and a JSON service file, writes
 * that file and judges whether the listener settings are acceptable. One table ties the
 * single-valued TLS settings to their flags and JSON names, and the argument reader, the config
 * reader and the flag list all walk it. Both readers store TLS text raw and overwrite a field only
 * with a non-empty value, so the source applied last wins. normalize_tls_options must then run to
 * validate that text and give it one spelling. check_bind_policy compares those spellings exactly,
 * so it belongs after normalization.
 */
#include "api/api_options.h"

#include <algorithm>
#include <stdexcept>

#include "api/pairing_code.h"
#include "api/proxy_policy.h"
#include "foundation/arguments.h"
#include "foundation/directory_tree.h"
#include "foundation/file_publish.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "platform/files.h"

namespace tamrel {

namespace {

// The pointer to member lets one loop assign any of the settings through tls.*field.field. The
// order within flags and members is a priority: the first name that yields a non-blank value wins.
// write_service_config spells its member names out itself, so a change to a first name here has to
// be made there too.
struct TlsField {
  std::string ApiTlsOptions::*field;
  std::vector<std::string> flags;
  std::vector<std::string> members;  // the writer uses the first
};

// Built on the first call and kept until the program ends. tls_argument_options hands out views
// into these strings, so the table must stay static and unmodified.
const std::vector<TlsField>& tls_fields() {
  static const std::vector<TlsField> fields = {
      {&ApiTlsOptions::server_certificate_thumbprint,
       {"--tls-cert-thumbprint", "--tls-certificate-thumbprint", "--server-cert-thumbprint"},
       {"tls_certificate_thumbprint", "tls_cert_thumbprint", "server_certificate_thumbprint"}},
      {&ApiTlsOptions::server_certificate_store,
       {"--tls-cert-store", "--tls-certificate-store", "--server-cert-store"},
       {"tls_certificate_store", "tls_cert_store", "server_certificate_store"}},
      {&ApiTlsOptions::server_certificate_store_location,
       {"--tls-cert-store-location", "--tls-certificate-store-location",
        "--server-cert-store-location"},
       {"tls_certificate_store_location", "tls_cert_store_location",
        "server_certificate_store_location"}},
      {&ApiTlsOptions::client_certificate_mode,
       {"--tls-client-cert-mode", "--tls-client-certificate-mode", "--client-cert-mode"},
       {"tls_client_certificate_mode", "tls_client_cert_mode", "client_certificate_mode"}},
      {&ApiTlsOptions::outbound_client_certificate_thumbprint,
       {"--client-cert-thumbprint", "--client-certificate-thumbprint"},
       {"client_certificate_thumbprint", "client_cert_thumbprint",
        "outbound_client_certificate_thumbprint"}},
      {&ApiTlsOptions::outbound_client_certificate_store,
       {"--client-cert-store", "--client-certificate-store"},
       {"client_certificate_store", "client_cert_store", "outbound_client_certificate_store"}},
      {&ApiTlsOptions::outbound_client_certificate_store_location,
       {"--client-cert-store-location", "--client-certificate-store-location"},
       {"client_certificate_store_location", "client_cert_store_location",
        "outbound_client_certificate_store_location"}},
  };
  return fields;
}

// Parses and prints again, so the different accepted spellings end as one: "LocalMachine" becomes
// "local-machine". The caller passes the whole message, because the server and client settings
// report different texts.
std::string store_location_word(const std::string& text, const char* error) {
  std::optional<CertificateStoreLocation> location = parse_certificate_store_location(text);
  if (!location) throw std::invalid_argument(error);
  return certificate_store_location_name(*location);
}

std::string json_quoted(std::string_view text) {
  return "\"" + json_escape(text) + "\"";
}

void apply_trusted_proxy_peers_json(ApiOptions& options, std::string_view member) {
  std::string text = trim_ascii(std::string(member));
  // At least two characters are required so that a single bracket is not taken as both ends. The
  // same holds for the quotes below.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = trim_ascii(text.substr(1, text.size() - 2));
  // The split comes before the quotes are removed, which works because a literal IPv4 address
  // holds no comma. Empty pieces, as after a trailing comma, are skipped.
  for (std::string piece : split_string(text, ',')) {
    piece = trim_ascii(piece);
    if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"')
      piece = json_unescape_string(std::string_view(piece).substr(1, piece.size() - 2));
    if (!piece.empty()) options.add_trusted_proxy_peer(piece);
  }
}

// A port read from a configuration file: whoever reads the service's log is told what is wrong,
// with the text that was found.
std::uint16_t parse_port_setting(const std::string& text, std::uint16_t default_port) {
  // parse_port throws different types for text that is no number and for a number out of range.
  // Both end here as one runtime_error with one wording.
  try {
    return parse_port(text, default_port);
  } catch (const std::exception&) {
    throw std::runtime_error("port must be a number from 1 to 65535: " + text);
  }
}

}  // namespace

// Missing text means no client certificates, while an unknown word gives nullopt, so the caller
// can tell a default from a typing mistake.
std::optional<ClientCertificateMode> parse_client_certificate_mode(std::string_view text) {
  std::string word = normalize_mode_word(text);
  if (word.empty() || word == "none" || word == "disabled") return ClientCertificateMode::none;
  if (word == "optional" || word == "request") return ClientCertificateMode::optional;
  if (word == "required" || word == "require") return ClientCertificateMode::required;
  return std::nullopt;
}

std::string client_certificate_mode_name(ClientCertificateMode mode) {
  // Each name returned here parses back to the same mode, so normalizing a second time changes
  // nothing.
  switch (mode) {
    case ClientCertificateMode::optional:
      return "optional";
    case ClientCertificateMode::required:
      return "required";
    default:
      return "none";
  }
}

std::string normalize_mode_word(std::string_view text) {
  std::string word;
  // The characters are dropped inside the word as well as at its ends, so " Opt-ional " becomes
  // "optional".
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f' && c != '-' &&
        c != '_')
      word += c;
  return to_lower_ascii(word);
}

std::vector<std::string> option_values(const std::vector<std::string>& args,
                                       std::string_view flag) {
  std::vector<std::string> values;
  // The bound is written as i + 1 because args.size() - 1 would wrap around for an empty list. It
  // also means that a flag in last place, with nothing after it, yields no value.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != flag) continue;
    values.push_back(args[i + 1]);
    // Steps over the value so that it is not examined as a flag. For --p --p x --p the second --p
    // is the value of the first, and the result is that single value.
    ++i;
  }
  return values;
}

// Priority follows the order of flags, not the order on the command line. A blank value does not
// count: with "--tls-cert-store" set to spaces, the value of "--tls-certificate-store" is used.
std::string first_option_value(const std::vector<std::string>& args,
                               const std::vector<std::string>& flags) {
  std::vector<std::string> candidates;
  for (const std::string& flag : flags) candidates.push_back(option_value(args, flag));
  return first_non_empty_trimmed(candidates);
}

bool string_list_contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The counterpart of first_option_value for a JSON document: when several aliases are present, the
// position in names decides, not the position in the file.
std::string first_json_member_value(const nlohmann::json& document,
                                    const std::vector<std::string>& names) {
  std::vector<std::string> candidates;
  for (const std::string& name : names) candidates.push_back(json_member_text(document, name));
  return first_non_empty_trimmed(candidates);
}

std::uint16_t parse_port(std::string_view text, std::uint16_t default_port) {
  std::string trimmed = trim_ascii(std::string(text));
  if (trimmed.empty()) return default_port;
  // Built ahead of the parsing because two failures share it. It quotes the trimmed text, so "
  // 70000 " is reported as 70000.
  const std::string out_of_range = "port must be between 1 and 65535: " + trimmed;
  int value = 0;
  try {
    // A number too large for the parser, such as 99999999999, throws std::out_of_range and is
    // reported like any other port outside the range. The exception for text that is not a number
    // passes through unchanged.
    value = parse_int_option(trimmed);
  } catch (const std::out_of_range&) {
    throw std::runtime_error(out_of_range);
  }
  // This check is what makes the narrowing cast lossless; without it 65536 would turn into port 0.
  if (value < 1 || value > 65535) throw std::runtime_error(out_of_range);
  return static_cast<std::uint16_t>(value);
}

// Peers from the arguments add to those already present, while an origin replaces the earlier one.
// Run after load_service_config, this extends the file's peer list and overrides its origin.
void apply_proxy_arguments(ApiOptions& options, const std::vector<std::string>& args) {
  for (const std::string& peer : option_values(args, "--trusted-proxy"))
    options.add_trusted_proxy_peer(peer);
  std::string origin = first_option_value(args, {"--canonical-external-origin"});
  if (!origin.empty()) options.canonical_external_origin = normalize_external_origin(origin);
}

void apply_tls_arguments(ApiTlsOptions& tls, const std::vector<std::string>& args) {
  for (const TlsField& field : tls_fields()) {
    std::string value = first_option_value(args, field.flags);
    // An absent or blank flag leaves the field alone, so a default or an earlier source survives.
    // The value is stored unchecked until normalize_tls_options runs.
    if (!value.empty()) tls.*field.field = value;
  }
  // This flag may be repeated, each time adding one mapping, which is why it is handled outside
  // the table of single-valued settings.
  for (const std::string& mapping : option_values(args, "--tls-client-cert-principal"))
    tls.parse_client_certificate_principal(mapping);
}

// The views point at a literal and at the static table, so they stay valid after the vector is
// gone. The principal flag is listed by hand because the table does not hold it.
std::vector<std::string_view> tls_argument_options() {
  std::vector<std::string_view> options = {"--tls-client-cert-principal"};
  for (const TlsField& field : tls_fields())
    options.insert(options.end(), field.flags.begin(), field.flags.end());
  return options;
}

void apply_tls_config_members(ApiTlsOptions& tls, const nlohmann::json& config) {
  for (const TlsField& field : tls_fields()) {
    std::string value = first_json_member_value(config, field.members);
    if (!value.empty()) tls.*field.field = value;
  }
  // Mappings join those already in the map instead of replacing them. A thumbprint that is already
  // tied to a different node therefore throws.
  tls.parse_client_certificate_principals(
      json_member_text(config, "tls_client_certificate_principals"));
}

// Works in place, so a throw can leave the earlier settings normalized and the later ones as they
// were. Running it again on its own result changes nothing.
void normalize_tls_options(ApiTlsOptions& tls) {
  for (std::string* store :
       {&tls.server_certificate_store, &tls.outbound_client_certificate_store}) {
    *store = trim_ascii(*store);
    // A blank store name falls back to the same name as the struct's default.
    if (store->empty()) *store = "MY";
  }
  tls.server_certificate_store_location =
      store_location_word(tls.server_certificate_store_location,
                          "TLS certificate store location must be current-user or local-machine");
  tls.outbound_client_certificate_store_location = store_location_word(
      tls.outbound_client_certificate_store_location,
      "client certificate store location must be current-user or local-machine");
  std::optional<ClientCertificateMode> mode =
      parse_client_certificate_mode(tls.client_certificate_mode);
  if (!mode)
    throw std::invalid_argument("TLS client certificate mode must be none, optional, or required");
  tls.client_certificate_mode = client_certificate_mode_name(*mode);
  // No thumbprint means no certificate, so a blank one is not parsed. Others end as 40 upper-case
  // digits without separators: "01:23:ab..." becomes "0123AB...".
  for (std::string* thumbprint :
       {&tls.server_certificate_thumbprint, &tls.outbound_client_certificate_thumbprint})
    if (!trim_ascii(*thumbprint).empty()) *thumbprint = parse_certificate_thumbprint(*thumbprint);
  // Map keys cannot be edited in place, so the pairs are added to a fresh map, which also checks
  // entries that were put in directly. Two spellings of one thumbprint merge when they name the
  // same node and throw when they do not.
  ApiTlsOptions rebuilt;
  for (const auto& [thumbprint, principal] : tls.client_certificate_principals)
    rebuilt.add_client_certificate_principal(thumbprint, principal);
  tls.client_certificate_principals = std::move(rebuilt.client_certificate_principals);
}

// The config is applied after the arguments and so wins where both give a setting. Only the
// surviving values are validated: a location of "moon" on the command line goes unreported if the
// config supplies "local-machine".
ApiTlsOptions tls_options_from_arguments(const std::vector<std::string>& args,
                                         std::string_view config_text) {
  ApiTlsOptions tls;
  apply_tls_arguments(tls, args);
  if (!config_text.empty())
    apply_tls_config_members(tls, parse_untrusted_json_or_null(config_text));
  normalize_tls_options(tls);
  return tls;
}

bool ApiOptions::load_service_config(const std::filesystem::path& path) {
  // An empty path means that no file is in use: the options stay as they are and no plain-text
  // code is reported.
  if (path.empty()) return false;
  std::string error;
  const std::string text = read_file_text(path, &error);
  if (!error.empty())
    throw std::runtime_error("could not read API service config: " + path.string() + ": " + error);
  // A damaged file is no configuration: serving defaults would hide the damage behind a fresh
  // pairing code nobody knows.
  if (is_blank(text)) throw std::runtime_error("API service config is empty: " + path.string());
  const nlohmann::json config = parse_untrusted_json_or_null(text);
  if (!config.is_object())
    throw std::runtime_error("API service config is not a JSON object: " + path.string());
  // Members are fetched as text, so a port may be written as 8443 or "8443".
  std::string host_text = trim_ascii(json_member_text(config, "host"));
  std::string port_text = trim_ascii(json_member_text(config, "port"));
  std::string pairing_text = trim_ascii(json_member_text(config, "pairing_code"));
  // Opening the code comes before the first assignment, so a sealed code that cannot be opened
  // throws with the options unchanged. A bad port or peer is found later, when some fields may
  // already be set.
  UnprotectedPairingSecret pairing = unprotect_pairing_secret(pairing_text);
  // A file without a code does not count as holding a plain one.
  bool plain_code = !pairing_text.empty() && !pairing.was_protected;
  if (!host_text.empty()) host = host_text;
  if (!port_text.empty()) port = parse_port_setting(port_text, port);
  if (!pairing.code.empty()) pairing_code = pairing.code;
  // The present value is passed as the fallback, so a missing member keeps it.
  public_bind = json_member_bool(config, "public_bind", public_bind);
  behind_tls_terminator = json_member_bool(config, "behind_tls_terminator", behind_tls_terminator);
  if (std::string binding = trim_ascii(json_member_text(config, "user_binding")); !binding.empty())
    user_binding = binding;
  apply_trusted_proxy_peers_json(*this, json_member_text(config, "trusted_proxy_peers"));
  std::string origin = trim_ascii(json_member_text(config, "canonical_external_origin"));
  if (!origin.empty()) canonical_external_origin = normalize_external_origin(origin);
  apply_tls_config_members(tls, config);
  // Covers the whole TLS struct, including values set before the file was read.
  normalize_tls_options(tls);
  return plain_code;
}

void ApiOptions::write_service_config(const std::filesystem::path& path) const {
  // Everything that can fail comes before the file is touched.
  std::string sealed_code = protect_pairing_secret(pairing_code, path);
  std::vector<std::string> peers;
  for (const std::string& peer : trusted_proxy_peers) peers.push_back(json_quoted(peer));
  std::vector<std::string> principals;
  for (const auto& [thumbprint, principal] : tls.client_certificate_principals)
    principals.push_back(json_quoted(thumbprint) + ": " + json_quoted(principal));
  // Each second element is finished JSON text: strings are quoted and escaped, while booleans, the
  // array and the object go in bare. relay_mode and user_broker are left out, so they do not
  // survive a write and a read.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"host", json_quoted(host)},
      {"port", json_quoted(std::to_string(port))},
      {"pairing_code", json_quoted(sealed_code)},
      {"public_bind", public_bind ? "true" : "false"},
      {"behind_tls_terminator", behind_tls_terminator ? "true" : "false"},
      {"trusted_proxy_peers", "[" + join_strings(peers, ", ") + "]"},
      {"canonical_external_origin", json_quoted(canonical_external_origin)},
      {"tls_certificate_thumbprint", json_quoted(tls.server_certificate_thumbprint)},
      {"tls_certificate_store", json_quoted(tls.server_certificate_store)},
      {"tls_certificate_store_location", json_quoted(tls.server_certificate_store_location)},
      {"tls_client_certificate_mode", json_quoted(tls.client_certificate_mode)},
      {"tls_client_certificate_principals", "{" + join_strings(principals, ", ") + "}"},
      {"client_certificate_thumbprint", json_quoted(tls.outbound_client_certificate_thumbprint)},
      {"client_certificate_store", json_quoted(tls.outbound_client_certificate_store)},
      {"client_certificate_store_location",
       json_quoted(tls.outbound_client_certificate_store_location)},
  };
  std::vector<std::pair<std::string, std::string>> written = members;
  // Written only when set, and last, so files without a binding keep the same text.
  if (!user_binding.empty()) written.emplace_back("user_binding", json_quoted(user_binding));
  std::string text = "{\n";
  for (std::size_t i = 0; i < written.size(); ++i) {
    text += "  \"" + written[i].first + "\": " + written[i].second;
    // JSON allows no comma after the last member, so the final one gets only a line break.
    text += i + 1 < written.size() ? ",\n" : "\n";
  }
  text += "}\n";
  create_directory_tree_checked(path.parent_path());
  publish_file_or_throw(path, text, "could not write API service config");
}

// The order decides which message is shown, since only the first refusal is returned. A public
// host without --public is told about that before anything about TLS.
std::optional<std::string> check_bind_policy(const ApiOptions& options) {
  bool native_tls = !options.tls.server_certificate_thumbprint.empty();
  // Only this exact text counts as local. "localhost" and "::1" are treated as public hosts and
  // need --public.
  bool local = options.host == "127.0.0.1";
  if (!local && !options.public_bind) return "refusing non-local API bind without --public";
  if (!local && !options.behind_tls_terminator && !native_tls)
    return "refusing public plaintext API bind without native TLS or --behind-tls-terminator";
  // With a certificate of its own the server may run in this mode without listed peers; without
  // one, at least one peer must be named.
  if (options.behind_tls_terminator && !native_tls && options.trusted_proxy_peers.empty())
    return "reverse-proxy mode requires at least one explicit --trusted-proxy peer";
  if (options.behind_tls_terminator && !options.canonical_external_origin.empty() &&
      !options.canonical_external_origin.starts_with("https://"))
    return "reverse-proxy canonical external origin must use https";
  // An exact comparison: an alias such as "disabled" would count as a mode that is switched on, so
  // the mode must be normalized beforehand.
  bool mode_none = options.tls.client_certificate_mode == "none";
  if (!mode_none && !native_tls)
    return "TLS client certificate mode requires --tls-cert-thumbprint";
  if (!mode_none && options.tls.client_certificate_principals.empty())
    return "TLS client certificate mode requires approved thumbprint-to-node principals";
  // Without client certificates the mappings could never apply, so the combination is refused
  // instead of being ignored.
  if (mode_none && !options.tls.client_certificate_principals.empty())
    return "TLS client certificate principals require optional or required client certificate mode";
  return std::nullopt;
}

// Only the location is parsed; the thumbprint and store name are copied as given. An empty store
// name stays empty, because the struct's default is not used here.
CertificateSelection make_certificate_selection(std::string_view thumbprint,
                                                std::string_view store_name,
                                                std::string_view store_location) {
  std::optional<CertificateStoreLocation> location =
      parse_certificate_store_location(store_location);
  if (!location)
    throw std::invalid_argument("certificate store location must be current-user or local-machine");
  return {std::string(thumbprint), std::string(store_name), *location};
}

}  // namespace tamrel
