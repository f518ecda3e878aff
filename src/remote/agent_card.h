// Agent Cards of external A2A agents: the parsed card and the parser that always returns one;
// the card's `error` says whether callers may use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The cards' versions are read by the one rule of both ends.
#include "foundation/a2a_protocol_version.h"

namespace tamrel {

struct A2aExternalAgentCard {
  std::string base_url;
  std::string agent_card_url;
  std::string raw_card_json;
  std::string card_sha256;
  std::string name;
  std::string description;
  std::string version;
  std::string service_url;
  std::string protocol_version = "0.3";
  std::string protocol_binding = "HTTP+JSON";
  std::string tenant;
  std::string skills_json;
  std::string security_schemes_json;
  std::string security_requirements_json;
  std::string security_requirement_name;
  std::string signatures_json;
  std::vector<std::string> signature_algorithms;
  std::vector<std::string> signature_key_ids;
  std::uint64_t signature_count = 0;
  bool signatures_well_formed = true;
  bool signatures_verified = false;  // signatures are checked for form only
  std::string auth_scheme;
  std::string oauth_token_url;
  std::string oauth_authorization_url;
  std::string oauth_metadata_url;
  std::string oidc_discovery_url;
  std::vector<std::string> oauth_scopes;
  std::string error;
};

struct A2aExternalInterface {
  std::string url;
  std::string protocol_binding;
  std::string protocol_version;
  std::string tenant;
};

// `url` is the URL the fetch was given; `card_url` the document actually read.
A2aExternalAgentCard parse_a2a_agent_card(const std::string& body, const std::string& url,
                                          const std::string& card_url);
bool is_supported_a2a_binding(const std::string& binding);
bool is_supported_a2a_protocol_version(const std::string& version);

}  // namespace tamrel
