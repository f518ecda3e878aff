/*
 * Gives the provider discoveries one common signature and lists them in a table that can be walked
 * in order or searched by key. A call goes from a table entry through its wrapper into the shared
 * guard, which runs the provider's own discovery and turns a thrown exception into a report. The
 * Agent Card lookup by URL takes an extra argument, so it stands outside the table and has its own
 * guard.
 */
#include "discovery/discovery_entries.h"

#include <exception>

#include "discovery/a2a_card_discovery.h"
#include "discovery/antigravity_cli_discovery.h"
#include "discovery/antigravity_discovery.h"
#include "discovery/claude_code_discovery.h"
#include "discovery/codex_discovery.h"
#include "discovery/copilot_discovery.h"
#include "discovery/cursor_cli_discovery.h"
#include "discovery/cursor_discovery.h"
#include "discovery/opencode_discovery.h"
#include "discovery/vscode_native_discovery.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

// A discovery never stops its caller: a failure inside one provider's discovery becomes an
// issue of that provider's report, and a report with such an issue removes no stale rows.
DiscoveryReport guarded(const char* provider, DiscoveryReport (*body)(const std::string&),
                        const std::string& target) {
  try {
    // If this throws, whatever the discovery had gathered is lost. The report built below starts
    // afresh with the trimmed target, the error text and the incomplete mark. Only exceptions
    // derived from std::exception are caught.
    return body(target);
  } catch (const std::exception& error) {
    DiscoveryReport report(provider, "local");
    report.target = trim_ascii(target);
    report.issues.push_back(error.what());
    report.scan_incomplete = true;
    return report;
  }
}

}  // namespace

DiscoveryReport codex_discovery_entry(const std::string& target) {
  // The lambda captures nothing, so it converts to the plain function pointer that the guard
  // takes.
  return guarded(
      "codex", [](const std::string& t) { return discover_codex_threads(t); }, target);
}
DiscoveryReport codex_cli_discovery_entry(const std::string& target) {
  return guarded("codex_cli", discover_codex_cli_threads, target);
}
DiscoveryReport vscode_native_discovery_entry(const std::string& target) {
  return guarded("vscode_native", discover_vscode_native_chats, target);
}
DiscoveryReport vscode_copilot_backed_discovery_entry(const std::string& target) {
  return guarded("vscode_copilot_backed", discover_vscode_copilot_backed_chats, target);
}
DiscoveryReport copilot_cli_discovery_entry(const std::string& target) {
  return guarded("copilot_cli", discover_copilot_cli_sessions, target);
}
DiscoveryReport antigravity_discovery_entry(const std::string& target) {
  return guarded("antigravity", discover_antigravity_cascades, target);
}
DiscoveryReport antigravity_cli_discovery_entry(const std::string& target) {
  return guarded("antigravity_cli", discover_antigravity_cli_conversations, target);
}
DiscoveryReport cursor_discovery_entry(const std::string& target) {
  return guarded("cursor", discover_cursor_composers, target);
}
DiscoveryReport cursor_cli_discovery_entry(const std::string& target) {
  return guarded("cursor_cli", discover_cursor_cli_sessions, target);
}
DiscoveryReport claude_code_cli_discovery_entry(const std::string& target) {
  return guarded("claude_code_cli", discover_claude_code_cli_sessions, target);
}
DiscoveryReport opencode_cli_discovery_entry(const std::string& target) {
  return guarded("opencode_cli", discover_opencode_cli_sessions, target);
}
DiscoveryReport a2a_discovery_entry(const std::string& target) {
  DiscoveryReport report = guarded("a2a", discover_a2a_agent_cards, target);
  // Set after the guard has returned, because a report made from an exception says "local". This
  // way success and failure carry the same node.
  report.node_id = "external";
  return report;
}
DiscoveryReport a2a_url_discovery_entry(const std::string& url, const std::string& target) {
  // Two arguments do not fit the guard's function pointer, so the same handling is repeated here,
  // starting from the A2A discovery's own empty report.
  try {
    return discover_a2a_agent_card_at_url(url, target);
  } catch (const std::exception& error) {
    DiscoveryReport report = new_a2a_discovery_report(target);
    report.issues.push_back(error.what());
    report.scan_incomplete = true;
    return report;
  }
}

const std::vector<DiscoveryEntry>& local_discovery_entries() {
  // Built on the first call and never changed afterwards, so references to the list and pointers
  // to its entries stay valid. The order is part of the contract: moving an entry changes which
  // provider is tried first.
  static const std::vector<DiscoveryEntry> entries = {
      {"codex", codex_discovery_entry},
      {"codex_cli", codex_cli_discovery_entry},
      {"vscode_native", vscode_native_discovery_entry},
      {"vscode_copilot_backed", vscode_copilot_backed_discovery_entry},
      {"copilot_cli", copilot_cli_discovery_entry},
      {"antigravity", antigravity_discovery_entry},
      {"antigravity_cli", antigravity_cli_discovery_entry},
      {"cursor", cursor_discovery_entry},
      {"cursor_cli", cursor_cli_discovery_entry},
      {"claude_code_cli", claude_code_cli_discovery_entry},
      {"opencode_cli", opencode_cli_discovery_entry},
      {"a2a", a2a_discovery_entry},
  };
  return entries;
}

const DiscoveryEntry* find_discovery_entry(const std::string& provider) {
  for (const DiscoveryEntry& entry : local_discovery_entries()) {
    // Compares the whole key, case included: "cursor" does not stop at "cursor_cli", and "Cursor"
    // finds nothing. The returned pointer refers into the static table, so the caller must not
    // free it.
    if (provider == entry.provider) return &entry;
  }
  return nullptr;
}

}  // namespace tamrel
