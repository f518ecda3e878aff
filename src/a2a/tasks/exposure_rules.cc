/*
 * Decides which registry agents an A2A client may see or use, matches agents by name, and reduces
 * provider names to a brand or surface word. The agent rules build on each other: listable asks
 * for an enabled row with a fit identity, exposable adds a healthy state, and sendable adds the
 * registry's contract. Loosening an earlier rule therefore loosens the later ones too.
 */
#include "a2a/tasks/exposure_rules.h"

#include <array>

#include "discovery/miss_resolution.h"
#include "foundation/text.h"
#include "registry/agent_identity.h"
#include "registry/normalization_contract.h"
#include "registry/text_view.h"

namespace tamrel {

namespace {

// Counted in bytes after trimming, so a name of two-byte characters may have 100 of them.
constexpr std::size_t kMaxExposedNameBytes = 200;

}  // namespace

bool has_exposable_a2a_identity(const AgentRecord& record) {
  const std::string_view name = trimmed_view(record.display_name);
  if (name.empty() || name.size() > kMaxExposedNameBytes) return false;
  // Bytes of 0x80 and above pass here and are left to the UTF-8 check, so names need not be ASCII.
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  if (!utf8_is_valid(name)) return false;
  return !is_blank(record.provider) && !is_blank(record.provider_session_id) &&
         !is_blank(record.node_id);
}

bool is_listable_a2a_agent(const AgentRecord& record) {
  return record.enabled && has_exposable_a2a_identity(record);
}

bool is_exposable_a2a_agent(const AgentRecord& record) {
  return record.enabled && has_exposable_a2a_identity(record) &&
         !agent_requires_discovery_repair(record) && is_blank(record.last_error);
}

bool is_sendable_a2a_agent(const AgentRecord& record) {
  return is_exposable_a2a_agent(record) && is_contract_sendable(record);
}

bool agent_matches_a2a_selector(const AgentRecord& record, std::string_view selector) {
  const std::string key = display_name_key(std::string(selector));
  // A blank key must match nothing, or it could pair with a blank alias.
  if (key.empty()) return false;
  if (display_key_equals(record.display_name, key)) return true;
  for (const std::string& alias : record.aliases) {
    if (display_key_equals(alias, key)) return true;
  }
  return false;
}

std::string provider_brand_word(std::string_view provider) {
  static constexpr std::array<std::string_view, 7> kBrands = {
      "codex", "cursor", "vscode", "copilot", "antigravity", "claude", "opencode"};
  const std::string text = to_lower_ascii(trim_ascii(std::string(provider)));
  // The first brand in list order wins, wherever it stands in the text: "copilot_vscode" gives
  // "vscode". A provider without a known brand comes back trimmed and in lower case.
  for (const std::string_view brand : kBrands) {
    if (text.find(brand) != std::string::npos) return std::string(brand);
  }
  return text.empty() ? "unknown" : text;
}

std::string provider_surface_or_unknown(std::string_view provider) {
  std::string surface = provider_surface(provider);
  return surface.empty() ? "unknown" : surface;
}

}  // namespace tamrel
