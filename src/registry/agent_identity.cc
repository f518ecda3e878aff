/*
 * Turns the provider text of an agent row into one canonical key and derives the row's other
 * identity fields from it. Surface, edge id, session namespace and public id all go through
 * canonical_provider_name, so different spellings of a provider agree. normalize_agent_record
 * applies them to a row in a fixed order: it fills blank fields, keeps stored ones, and works out
 * the verified flag anew on each call.
 */
#include "registry/agent_identity.h"

#include <array>
#include <utility>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "registry/provider_catalog.h"
#include "registry/text_view.h"

namespace tamrel {
namespace {

std::string trim(std::string_view text) {
  return std::string(trimmed_view(text));
}

// Lets canonical_provider_name skip trimming and lowering for a key already in that form. Only
// ASCII capitals count, in line with to_lower_ascii.
bool is_lower_trimmed(std::string_view text) {
  if (text != trimmed_view(text)) return false;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

constexpr std::string_view kEdgePrefix = "tamrel.provider-edge.v1:";

// Aliases are matched after trimming and lowering, so they must be written in lower case. No
// canonical name is itself an alias, so mapping a name twice gives the same result; the functions
// below rely on that.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kProviderAliases = {{
    {"vscode-native", "vscode_native"},
    {"codex-cli", "codex_cli"},
    {"vscode-copilot", "vscode_copilot_backed"},
    {"copilot-cli", "copilot_cli"},
    {"claude-code-cli", "claude_code_cli"},
    {"opencode-cli", "opencode_cli"},
    {"opencode", "opencode_cli"},
    {"antigravity-cli", "antigravity_cli"},
    {"agy", "antigravity_cli"},
    {"cursor-cli", "cursor_cli"},
}};

// These are the same keys that provider_surface gives a surface other than "unknown". A new
// provider needs an entry in both places, or it gets a surface without an edge id or the reverse.
constexpr std::array<std::string_view, 13> kEdgeProviders = {
    "codex",           "codex_cli", "vscode_native", "vscode_copilot_backed", "antigravity",
    "antigravity_cli", "cursor",    "cursor_cli",    "claude_code_cli",       "copilot_cli",
    "opencode_cli",    "a2a",       "remote"};

}  // namespace

std::string canonical_provider_name(std::string_view provider) {
  std::string key =
      is_lower_trimmed(provider) ? std::string(provider) : to_lower_ascii(trim(provider));
  for (const auto& [alias, canonical] : kProviderAliases) {
    if (key == alias) return std::string(canonical);
  }
  return key;
}

// Blank input gives an empty surface, which blocks a public id, while an unlisted provider gives
// "unknown", which does not.
std::string provider_surface(std::string_view provider) {
  const std::string key = canonical_provider_name(provider);
  if (key.empty()) return {};
  if (key == "codex_cli" || key == "antigravity_cli" || key == "cursor_cli" ||
      key == "claude_code_cli" || key == "copilot_cli" || key == "opencode_cli") {
    return "command_line";
  }
  if (key == "vscode_native" || key == "vscode_copilot_backed" || key == "cursor") return "editor";
  if (key == "codex" || key == "antigravity") return "agent_window";
  if (key == "a2a" || key == "remote") return "network";
  return "unknown";
}

namespace {

bool is_edge_key(std::string_view key) {
  for (auto known : kEdgeProviders) {
    if (key == known) return true;
  }
  return false;
}

}  // namespace

bool is_known_provider_edge(std::string_view provider) {
  return is_edge_key(canonical_provider_name(provider));
}

std::string provider_edge_id(std::string_view provider) {
  if (!is_known_provider_edge(provider)) return {};
  return std::string(kEdgePrefix) + canonical_provider_name(provider);
}

// Unlike the edge id, this exists for unlisted providers too: "mystery" gives
// "tamrel.provider-session.v1:mystery".
std::string provider_session_namespace(std::string_view provider) {
  const std::string key = canonical_provider_name(provider);
  if (key.empty()) return {};
  return "tamrel.provider-session.v1:" + key;
}

// Hashes the canonical parts with line feeds between them; changing their order, case or separator
// changes the id of existing rows. The node is lowered but the session id keeps its case. The
// surface is derived afresh, so a stored provider_surface has no effect.
std::string public_agent_id(const AgentRecord& record) {
  const std::string p = canonical_provider_name(record.provider);
  const std::string s = provider_surface(p);
  const std::string n = to_lower_ascii(trim(record.node_id));
  const std::string k = trim(record.provider_session_id);
  if (p.empty() || s.empty() || n.empty() || k.empty()) return {};
  const std::string hashed =
      "tamrel.normalized-agent.public-id.v1\n" + p + "\n" + s + "\n" + n + "\n" + k;
  return "tamrel-agent-" + sha256_hex(hashed).substr(0, 32);
}

// The order matters: the provider is made canonical before anything is derived from it, and the
// verification source is settled before the confidence and the verified flag, which both read it.
void normalize_agent_record(AgentRecord& r) {
  // Must be read before the schema is filled in below, or no row would count as legacy.
  const bool legacy = is_blank(r.normalization_schema);
  if (std::string key = canonical_provider_name(r.provider); key != r.provider)
    r.provider = std::move(key);
  if (legacy) r.normalization_schema = std::string(kNormalizedAgentSchema);
  // A stored "unknown" is derived again, so a row written before its provider was listed can gain
  // a surface later.
  if (is_blank(r.provider_surface) ||
      equals_ignoring_ascii_case(trimmed_view(r.provider_surface), "unknown")) {
    r.provider_surface = provider_surface(r.provider);
  }
  // An id that is already stored stays, even if the node or session changes. A row without a
  // session id stays blank here and gets its id on a later call.
  if (is_blank(r.public_agent_id)) r.public_agent_id = public_agent_id(r);
  if (is_blank(r.delivery_binding)) r.delivery_binding = provider_edge_id(r.provider);
  if (is_blank(r.response_identity_binding)) {
    r.response_identity_binding = provider_session_namespace(r.provider);
  }
  // Only a legacy row that is sendable, free of errors and tied to a session gets this source. The
  // schema is set after the first call, so a row that missed it then does not get it later.
  if (is_blank(r.delivery_verification_source) && legacy && r.sendable && is_blank(r.last_error) &&
      !is_blank(r.provider_session_id)) {
    r.delivery_verification_source = std::string(kLegacyVerificationSource);
  }
  if (is_blank(r.normalization_provenance)) {
    const std::string source = trim(r.source);
    r.normalization_provenance = "source=" + (source.empty() ? std::string("unknown") : source);
  }
  // Zero and negative values count as unset. A sendable legacy row with a session has just
  // received a source and gets 90; the same row under another schema without a source gets 60.
  if (r.normalization_confidence <= 0) {
    if (to_lower_ascii(trim(r.source)) == "manual") {
      r.normalization_confidence = 100;
    } else if (!is_blank(r.delivery_verification_source)) {
      r.normalization_confidence = 90;
    } else if (r.sendable) {
      r.normalization_confidence = 60;
    } else {
      r.normalization_confidence = 20;
    }
  }
  if (is_blank(r.normalization_conflict_state)) r.normalization_conflict_state = "none";
  // Compared without building the edge id: this runs for every row of every read.
  const std::string_view binding = trimmed_view(r.delivery_binding);
  // r.provider is canonical since step 2.
  const bool binding_is_edge = is_edge_key(r.provider)
                                   ? binding.size() == kEdgePrefix.size() + r.provider.size() &&
                                         binding.starts_with(kEdgePrefix) &&
                                         binding.ends_with(r.provider)
                                   : binding.empty();
  // Overwrites the stored flag, so a new error clears it. The length test above rejects extra text
  // between prefix and provider: for "codex" the binding must be 24 + 5 = 29 characters long. An
  // unlisted provider passes only with a blank binding.
  r.delivery_binding_verified = r.sendable && is_blank(r.last_error) &&
                                !is_blank(r.provider_session_id) &&
                                !is_blank(r.delivery_verification_source) && binding_is_edge;
}

std::string find_provider_descriptor(std::string provider) {
  std::string taken = std::move(provider);
  provider.clear();
  return lookup_provider_catalog_key(taken);
}

// Compares exactly, so leading blanks or capitals fail, while the bare 13-character prefix with
// nothing after it passes.
bool has_codex_thread_prefix(std::string_view session_id) {
  return session_id.size() >= 13 && session_id.starts_with("codex-thread:");
}

}  // namespace tamrel
