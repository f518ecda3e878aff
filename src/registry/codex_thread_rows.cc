/*
 * Reads thread ids out of command-line session addresses and merges desktop rows into the
 * command-line row of the same thread. The merge works in passes: look for a desktop row, map
 * threads to command-line rows, copy addresses over and mark the twins, then close the gaps. Rows
 * stay in place until the last pass, because the map refers to them by index and by views of their
 * text.
 */
#include "registry/codex_thread_rows.h"

#include <unordered_map>

#include "foundation/text.h"
#include "registry/agent_identity.h"
#include "registry/text_view.h"

namespace tamrel {

namespace {

constexpr std::string_view kCodexCliSessionPrefix = "codex_cli:session:";

bool is_local(const AgentRecord& row) {
  return equals_ignoring_ascii_case(trimmed_view(row.node_id), "local");
}

}  // namespace

std::string codex_cli_thread_of_address(std::string_view address) {
  const std::string text = trim_ascii(std::string(address));
  // The prefix is compared without case, and the bare prefix with nothing after it gives an empty
  // result. "CODEX_CLI:Session: abc" gives "abc".
  if (text.size() <= kCodexCliSessionPrefix.size() ||
      to_lower_ascii(text.substr(0, kCodexCliSessionPrefix.size())) != kCodexCliSessionPrefix) {
    return {};
  }
  return trim_ascii(text.substr(kCodexCliSessionPrefix.size()));
}

bool fold_codex_thread_twins(std::vector<AgentRecord>& rows) {
  // Runs on every write: one pass finds the desktop rows, and only then the threads are mapped.
  bool any_desktop = false;
  for (const AgentRecord& row : rows) {
    if (row.enabled && canonical_provider_name(row.provider) == "codex" && is_local(row)) {
      any_desktop = true;
      break;
    }
  }
  if (!any_desktop) return false;
  // The keys are views into the rows' own session ids, so no row may be moved or erased before the
  // last lookup.
  std::unordered_map<std::string_view, std::size_t> cli_of_thread;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AgentRecord& row = rows[i];
    const std::string_view thread = trimmed_view(row.provider_session_id);
    if (row.enabled && !thread.empty() && canonical_provider_name(row.provider) == "codex_cli" &&
        is_local(row)) {
      // emplace keeps the first entry, so when two command-line rows share a thread, the earlier
      // one receives the aliases.
      cli_of_thread.emplace(thread, i);
    }
  }
  if (cli_of_thread.empty()) return false;
  std::vector<bool> folded(rows.size(), false);
  bool changed = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AgentRecord& twin = rows[i];
    if (!twin.enabled || canonical_provider_name(twin.provider) != "codex" || !is_local(twin)) {
      continue;
    }
    // A desktop row with a blank thread id finds nothing here, since blank ids were never put in
    // the map.
    const auto cli = cli_of_thread.find(trimmed_view(twin.provider_session_id));
    if (cli == cli_of_thread.end()) continue;
    AgentRecord& kept = rows[cli->second];
    for (const std::string* address : {&twin.agent_id, &twin.public_agent_id, &twin.display_name}) {
      add_alias(kept, trim_ascii(*address));
    }
    for (const std::string& alias : twin.aliases) add_alias(kept, alias);
    folded[i] = true;
    changed = true;
  }
  if (!changed) return false;
  std::size_t next = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (folded[i]) continue;
    // Closes the gaps in order: with row 1 of three folded, row 2 moves to slot 1 and the list
    // shrinks to two. The test avoids moving a row onto itself.
    if (next != i) rows[next] = std::move(rows[i]);
    ++next;
  }
  rows.resize(next);
  return true;
}

}  // namespace tamrel
