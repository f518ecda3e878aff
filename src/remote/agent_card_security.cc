/*
 * Picks the one security requirement of an Agent Card that an outbound call will use, names the
 * kind of a security scheme, and checks the form of the card's signatures. The selection walks the
 * requirements in order and asks for the kind of each lone scheme; an OAuth, OpenID Connect or
 * bearer scheme ends the walk, while another kind is held in reserve. Selection failures travel in
 * the result's error text. The signature check works on the card itself: raw_card_json must be
 * filled first, and the findings go into the card's signature fields.
 */
#include "remote/agent_card_security.h"

#include <optional>

#include "foundation/digest.h"
#include "foundation/json_text.h"
#include "foundation/text.h"

namespace tamrel {
namespace {

bool contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

// Padding with "=" is refused along with the empty text, because JWS parts are written without it.
bool is_base64url_token(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

A2aExternalSecuritySelection selection_error(std::string text) {
  A2aExternalSecuritySelection selection;
  selection.error = std::move(text);
  return selection;
}

}  // namespace

A2aExternalSecuritySelection select_a2a_security_requirement(const std::string& schemes_json,
                                                             const std::string& requirements_json) {
  std::string requirements = trim_ascii(requirements_json);
  // A blank text gives a selection with no scheme, no error and anonymous false; an explicit empty
  // requirement is what sets anonymous further down.
  if (requirements.empty()) return {};
  std::vector<std::string> items = json_array_item_texts(requirements);
  if (requirements.front() != '[' || requirements.back() != ']')
    return selection_error("Agent Card securityRequirements must be a non-empty array.");
  // The item reader gives nothing both for an empty list and for text it cannot read, so the text
  // between the brackets tells them apart: "[ ]" passes, "[1,]" is an error.
  if (items.empty()) {
    // Cards written from the 1.0 types carry an empty list when nothing is required.
    if (trim_ascii(requirements.substr(1, requirements.size() - 2)).empty()) return {};
    return selection_error("Agent Card securityRequirements must be a non-empty array.");
  }

  // Holds the first outcome that did not settle the choice, either a scheme of another kind or the
  // compound error. It is returned when no later requirement settles it.
  std::optional<A2aExternalSecuritySelection> fallback;
  for (const std::string& requirement : items) {
    // A 1.0 requirement names its schemes under "schemes", each with its scopes under "list";
    // a 0.3 requirement names them itself, each with an array of scopes.
    std::string scheme_map = requirement;
    bool listed_form = false;
    std::vector<std::string> names = json_object_keys(requirement);
    if (names.size() == 1 && names.front() == "schemes") {
      std::string inner = trim_ascii(json_string_member_or_empty(requirement, "schemes"));
      if (inner.starts_with('{')) {
        listed_form = true;
        scheme_map = std::move(inner);
        names = json_object_keys(scheme_map);
      }
    }
    if (names.empty()) {
      // An empty requirement means that no credentials are needed, so it wins at once, even over a
      // scheme already in reserve: [{"key":[]},{}] comes out anonymous.
      if (listed_form || trim_ascii(requirement) == "{}") {
        A2aExternalSecuritySelection anonymous;
        anonymous.anonymous = true;
        return anonymous;
      }
      return selection_error("Agent Card securityRequirements contained a malformed requirement.");
    }
    if (names.size() > 1) {
      if (!fallback) {
        fallback = selection_error(
            "A2A outbound delivery does not support compound security requirements.");
      }
      continue;
    }
    const std::string& name = names.front();
    std::string scheme = json_string_member_or_empty(schemes_json, name);
    if (trim_ascii(scheme).empty())
      return selection_error(
          "Agent Card securityRequirements referenced an undeclared security scheme: " + name);
    std::string scopes_text = trim_ascii(json_string_member_or_empty(scheme_map, name));
    if (listed_form && scopes_text.starts_with('{')) {
      // An empty list is left out of the object altogether.
      scopes_text = trim_ascii(json_string_member_or_empty(scopes_text, "list"));
      if (scopes_text.empty()) scopes_text = "[]";
    }
    if (scopes_text.size() < 2 || scopes_text.front() != '[' || scopes_text.back() != ']')
      return selection_error(
          "Agent Card security requirement scopes must be an array for scheme: " + name);
    std::vector<std::string> scopes = json_string_array_items(scopes_text);
    // The list [1] has content but yields no strings, which is how it is told from an empty list
    // of scopes.
    bool has_content = !trim_ascii(scopes_text.substr(1, scopes_text.size() - 2)).empty();
    if (has_content && scopes.empty())
      return selection_error(
          "Agent Card security requirement scopes must contain only strings for scheme: " + name);
    A2aExternalSecuritySelection chosen;
    chosen.scheme_name = name;
    chosen.scheme_json = scheme;
    chosen.scopes = std::move(scopes);
    if (!fallback) fallback = chosen;
    std::string kind = a2a_security_scheme_kind(scheme);
    if (kind == "oauth2" || kind == "oidc" || kind == "http-bearer") return chosen;
  }
  return fallback ? *fallback : A2aExternalSecuritySelection{};
}

// The first matching test decides, so their order matters. Wrapper names and URL members are
// searched in the whole text: {"type":"apiKey","description":"see tokenUrl"} gives "oauth2" and
// does not reach the API key test.
std::string a2a_security_scheme_kind(const std::string& scheme_json) {
  std::string lower = to_lower_ascii(trim_ascii(scheme_json));
  if (lower.empty()) return {};
  // The "type" member as the JSON reader gives it, whatever the blanks around its colon.
  const std::string type =
      to_lower_ascii(find_json_string_member_deep_in_text(scheme_json, "type"));
  if (contains(lower, "openidconnectsecurityscheme") || contains(lower, "openidconnecturl") ||
      type == "openidconnect")
    return "oidc";
  if (contains(lower, "oauth2securityscheme") || type == "oauth2" ||
      contains(lower, "oauth2metadataurl") || contains(lower, "tokenurl"))
    return "oauth2";
  if (contains(lower, "httpauthsecurityscheme") || type == "http") {
    std::string scheme =
        to_lower_ascii(find_json_string_member_deep_in_text(scheme_json, "scheme"));
    return scheme == "bearer" ? "http-bearer" : "http-auth";
  }
  if (contains(lower, "apikeysecurityscheme") || type == "apikey") return "api-key";
  if (contains(lower, "mtlssecurityscheme") || type == "mutualtls") return "mtls";
  return {};
}

void evaluate_agent_card_signatures(A2aExternalAgentCard& card) {
  card.signatures_json = json_string_member_or_empty(card.raw_card_json, "signatures");
  if (card.signatures_json.empty()) return;
  if (card.signatures_json.front() != '[' || card.signatures_json.back() != ']') {
    card.signatures_well_formed = false;
    return;
  }
  std::vector<std::string> entries = json_array_item_texts(card.signatures_json);
  card.signature_count = entries.size();
  for (const std::string& entry : entries) {
    std::string protected_header = json_string_field(entry, "protected");
    std::string signature = json_string_field(entry, "signature");
    if (!is_base64url_token(protected_header) || !is_base64url_token(signature)) {
      // One bad entry marks the whole card, yet the loop goes on so that later good entries are
      // still recorded. signature_count includes the bad ones.
      card.signatures_well_formed = false;
      continue;
    }
    std::string header;
    try {
      header = base64url_decode(protected_header);
    } catch (const std::runtime_error&) {
      // The alphabet test says nothing about length: a single character passes it but is no base64
      // text, so a decoder exception also counts as malformed.
      card.signatures_well_formed = false;
      continue;
    }
    std::string algorithm = trim_ascii(json_string_field(header, "alg"));
    std::string key_id = trim_ascii(json_string_field(header, "kid"));
    if (algorithm.empty() || key_id.empty()) {
      card.signatures_well_formed = false;
      continue;
    }
    // Both lists grow together, so the same index in each belongs to the same signature.
    card.signature_algorithms.push_back(algorithm);
    card.signature_key_ids.push_back(key_id);
  }
}

// Maps the two characters that differ from standard base64 and restores the padding to a multiple
// of four, so "YQ" is decoded as "YQ==".
std::string base64url_decode(const std::string& text) {
  std::string standard = text;
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return base64_decode_string(standard);
}

}  // namespace tamrel
