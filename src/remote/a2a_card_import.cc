/*
 * Turns a parsed A2A agent card into a registry row and a log line. The import finds or builds the
 * row inside one mutate_agents transaction, stores the card's settings as aliases through
 * set_a2a_alias, and appends one JSON line to the log once the row is stored. A row that moves to
 * another origin loses its credential settings on the way. A card that carries an error, or a
 * transaction that fails, ends with the result's error set and nothing logged.
 */
#include "remote/a2a_card_import.h"

#include <algorithm>
#include <optional>

#include "foundation/arguments.h"
#include "foundation/directory_tree.h"
#include "foundation/evidence_log.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "remote/a2a_aliases.h"
#include "remote/a2a_target_auth.h"

namespace tamrel {
namespace {

std::string join_words(const std::vector<std::string>& items) {
  return join_strings(items, " ");
}

// The settings written from the card, in the order they end up on the row. The signature
// facts are only removed: they reach the import log, never the row.
std::vector<std::pair<std::string, std::string>> card_settings(const A2aExternalAgentCard& card) {
  // Every key is listed even when the card has no value for it: set_a2a_alias removes a key whose
  // value is blank, so a setting left by an earlier import goes when the new card no longer has
  // it.
  return {
      {"base-url", card.base_url},
      {"agent-card-url", card.agent_card_url},
      {"card-sha256", card.card_sha256},
      {"protocol-version", card.protocol_version},
      {"protocol-binding", card.protocol_binding},
      {"tenant", card.tenant},
      {"signature-count", ""},
      {"signatures-well-formed", ""},
      {"signatures-verified", ""},
      {"signature-algorithms", ""},
      {"signature-key-ids", ""},
      {"auth-scheme", card.auth_scheme},
      {"security-requirement-name", card.security_requirement_name},
      {"oauth-token-url", card.oauth_token_url},
      {"oauth-authorization-url", card.oauth_authorization_url},
      {"oauth-metadata-url", card.oauth_metadata_url},
      {"oidc-discovery-url", card.oidc_discovery_url},
      {"oauth-scopes", join_words(card.oauth_scopes)},
  };
}

// The settings a row's owner adds that let the send hand out credentials.
constexpr const char* kCredentialKeys[] = {"bearer-token-env", "oauth-access-token-env",
                                           "oauth-client-id-env", "oauth-client-secret-env",
                                           "oauth-cross-origin-approved"};

// A URL that does not parse matches nothing, not even itself, so the caller then drops the
// credentials rather than keeping them.
bool same_origin(const std::string& a, const std::string& b) {
  const std::optional<UrlParts> first = parse_url_parts(a);
  const std::optional<UrlParts> second = parse_url_parts(b);
  return first && second && *first == *second;
}

// Credentials bound to one origin must not follow a row that an import moves to another.
void drop_credential_settings(std::vector<std::string>& aliases) {
  // Matches as the reader does, in any case and with or without "a2a:", so no spelling that the
  // send would still take as a credential setting stays behind.
  std::erase_if(aliases, [](const std::string& alias) {
    return std::any_of(std::begin(kCredentialKeys), std::end(kCredentialKeys),
                       [&](const char* key) { return alias_holds_setting(alias, key); });
  });
}

}  // namespace

// Each run of other characters becomes one "-", none at the start, and dashes at the end are cut:
// " My Agent (v2)" gives "my-agent-v2". Dashes in the text itself are kept as they stand, even
// doubled or leading. Bytes outside ASCII count as other characters, so a text made only of them
// gives "agent".
std::string a2a_agent_slug(const std::string& text) {
  const std::string lower = to_lower_ascii(trim_ascii(text));
  std::string slug;
  for (char c : lower) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (keep) {
      slug.push_back(c);
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? "agent" : slug;
}

A2aExternalImportResult import_a2a_external_agent_card(const Registry& registry,
                                                       const A2aExternalAgentCard& card,
                                                       const std::filesystem::path& log_path,
                                                       const std::string& display_name,
                                                       std::chrono::milliseconds registry_wait) {
  A2aExternalImportResult result;
  result.card = card;
  // A blank error counts as none; a real one ends the import before the registry is touched.
  if (!trim_ascii(card.error).empty()) {
    result.error = card.error;
    return result;
  }
  const std::string name = first_non_empty_trimmed({display_name, card.name});
  // The hash part changes with the card, so a changed card gives a new id; the search below
  // therefore also matches on the service URL. A hash shorter than 12 characters is used whole.
  const std::string agent_id = "a2a:" + a2a_agent_slug(name) + ":" + card.card_sha256.substr(0, 12);
  const std::string now = utc_timestamp();

  // Carries the row out of the callback; it stays empty when the callback never ran.
  std::optional<AgentRecord> written;
  RegistryMutationOptions options;
  options.deadline = std::chrono::steady_clock::now() + registry_wait;
  const RegistryMutationResult transaction = mutate_agents(
      registry,
      [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
        // Only "a2a" rows qualify, and the first match wins. A row found by its URL keeps its own
        // agent_id, so a renamed or changed card updates it instead of adding a second one.
        auto found = std::find_if(rows.begin(), rows.end(), [&](const AgentRecord& row) {
          return row.provider == "a2a" &&
                 (row.agent_id == agent_id || row.provider_session_id == card.service_url);
        });
        AgentRecord row;
        if (found != rows.end()) {
          // Works on a copy of the whole row, so fields not set below, such as first_seen_at,
          // survive the update.
          row = *found;
          result.updated = true;
          // Must run before provider_session_id is overwritten below, since that still holds the
          // URL the credentials were added for. A match by agent_id alone can bring a different
          // URL.
          if (!same_origin(row.provider_session_id, card.service_url))
            drop_credential_settings(row.aliases);
        } else {
          row.agent_id = agent_id;
          row.first_seen_at = now;
        }
        if (row.agent_id.empty()) row.agent_id = agent_id;
        row.display_name = name;
        row.provider = "a2a";
        row.provider_session_id = card.service_url;
        row.node_id = "external";
        // Importing a card again also turns a disabled row back on.
        row.enabled = true;
        row.sendable = true;
        row.source = "a2a_agent_card";
        row.last_seen_at = now;
        row.last_verified_at = now;
        row.last_error.clear();
        // Has to come before the settings, which would fill an empty list and keep the name from
        // being added. A list that still has entries is left without it.
        if (row.aliases.empty()) row.aliases.push_back(name);
        for (const auto& [key, value] : card_settings(card)) set_a2a_alias(row.aliases, key, value);
        if (found != rows.end()) {
          *found = row;
        } else {
          rows.push_back(row);
        }
        written = row;
        return true;
      },
      options);

  // Unchanged counts as stored too: the file already held exactly the text this import would
  // write.
  const bool stored = transaction.outcome == RegistryMutationOutcome::committed ||
                      transaction.outcome == RegistryMutationOutcome::unchanged;
  if (!stored || !written) {
    result.error =
        "A2A Agent Card registry transaction failed: " + registry_outcome_name(transaction.outcome);
    if (!transaction.error.empty()) result.error += ": " + transaction.error;
    return result;
  }
  // Logged only after the transaction has ended, so the log names no row that failed to be stored,
  // and the registry lock is not held during the log's file work.
  append_external_agent_card_event(log_path, card, *written);
  result.imported = true;
  result.agent = *written;
  return result;
}

void append_external_agent_card_event(const std::filesystem::path& log_path,
                                      const A2aExternalAgentCard& card, const AgentRecord& row) {
  // An empty path turns the log off; the import itself still succeeds.
  if (log_path.empty()) return;
  if (log_path.has_parent_path()) create_directory_tree_checked(log_path.parent_path());
  rotate_log_if_oversized(log_path, kExternalAgentCardLogMaxBytes);

  std::string line = "{";
  auto text = [&line](const char* name, const std::string& value) {
    // The line holds only "{" before the first field, so that one gets no comma.
    if (line.size() > 1) line += ",";
    line += '"';
    line += name;
    line += "\":\"";
    line += json_escape(value);
    line += '"';
  };
  // Writes its comma unconditionally, so it cannot give the first field, and does not quote or
  // escape the value: use it only for numbers and booleans.
  auto raw = [&line](const char* name, const std::string& value) {
    line += ",\"" + std::string(name) + "\":" + value;
  };
  text("type", "a2a_external_agent_card");
  text("time", utc_timestamp());
  text("agentId", row.agent_id);
  text("displayName", row.display_name);
  text("serviceUrl", card.service_url);
  text("agentCardUrl", card.agent_card_url);
  text("cardSha256", card.card_sha256);
  text("protocolVersion", card.protocol_version);
  text("protocolBinding", card.protocol_binding);
  text("tenant", card.tenant);
  raw("signatureCount", std::to_string(card.signature_count));
  raw("signaturesWellFormed", card.signatures_well_formed ? "true" : "false");
  raw("signaturesVerified", card.signatures_verified ? "true" : "false");
  text("signatureAlgorithms", join_words(card.signature_algorithms));
  text("signatureKeyIds", join_words(card.signature_key_ids));
  text("authScheme", card.auth_scheme);
  text("securityRequirementName", card.security_requirement_name);
  text("oauthTokenUrl", card.oauth_token_url);
  text("oauthAuthorizationUrl", card.oauth_authorization_url);
  text("oauthMetadataUrl", card.oauth_metadata_url);
  text("oidcDiscoveryUrl", card.oidc_discovery_url);
  text("oauthScopes", join_words(card.oauth_scopes));
  // Goes in as an escaped string, not as a nested object, so the card's text does not have to be
  // valid JSON for the line to be.
  text("rawAgentCard", card.raw_card_json);
  line += "}";
  // A lost line is not reported: the log is a record of imports that nothing reads back.
  (void)platform::append_line(log_path, line);
}

}  // namespace tamrel
