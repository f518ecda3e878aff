// The one security requirement outbound delivery will satisfy for an Agent Card, the kind of
// its scheme, and a form check of the card's JWS signatures (never verified against a key).
#pragma once

#include <string>
#include <vector>

#include "remote/agent_card.h"

namespace tamrel {

struct A2aExternalSecuritySelection {
  bool anonymous = false;
  std::string scheme_name;
  std::string scheme_json;
  std::vector<std::string> scopes;
  std::string error;
};

A2aExternalSecuritySelection select_a2a_security_requirement(const std::string& schemes_json,
                                                             const std::string& requirements_json);
// "oidc", "oauth2", "http-bearer", "http-auth", "api-key", "mtls" or empty.
std::string a2a_security_scheme_kind(const std::string& scheme_json);
// Sets the card's signature fields from its raw text.
void evaluate_agent_card_signatures(A2aExternalAgentCard& card);
// Throws std::runtime_error on a character outside the base64url alphabet.
std::string base64url_decode(const std::string& text);

}  // namespace tamrel
