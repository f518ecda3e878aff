#include "registry/codex_thread_rows.h"

#include "foundation/text.h"
#include "registry/agent_identity.h"
#include "registry/agent_index.h"

namespace tamrel {

namespace {

constexpr std::string_view kCodexCliSessionPrefix = "codex_cli:session:";

bool is_local(const AgentRecord& row) {
  return to_lower_ascii(trim_ascii(row.node_id)) == "local";
}

}  // namespace

bool is_local_codex_desktop_row(const AgentRecord& row) {
  return canonical_provider_name(row.provider) == "codex" && is_local(row);
}

bool is_local_codex_cli_row(const AgentRecord& row) {
  return canonical_provider_name(row.provider) == "codex_cli" && is_local(row);
}

bool is_codex_desktop_twin(const AgentRecord& desktop, const AgentRecord& cli) {
  const std::string thread = trim_ascii(desktop.provider_session_id);
  return !thread.empty() && is_local_codex_desktop_row(desktop) && is_local_codex_cli_row(cli) &&
         thread == trim_ascii(cli.provider_session_id);
}

std::string codex_cli_thread_of_address(std::string_view address) {
  const std::string text = trim_ascii(std::string(address));
  if (text.size() <= kCodexCliSessionPrefix.size() ||
      to_lower_ascii(text.substr(0, kCodexCliSessionPrefix.size())) != kCodexCliSessionPrefix) {
    return {};
  }
  return trim_ascii(text.substr(kCodexCliSessionPrefix.size()));
}

bool fold_codex_desktop_twins(std::vector<AgentRecord>& rows, std::string_view thread_id) {
  const std::string thread = trim_ascii(std::string(thread_id));
  if (thread.empty()) return false;
  AgentRecord* cli = nullptr;
  for (AgentRecord& row : rows) {
    if (row.enabled && is_local_codex_cli_row(row) &&
        trim_ascii(row.provider_session_id) == thread) {
      cli = &row;
      break;
    }
  }
  if (cli == nullptr) return false;
  std::vector<AgentRecord> folded;
  for (const AgentRecord& row : rows) {
    if (&row != cli && is_codex_desktop_twin(row, *cli)) folded.push_back(row);
  }
  if (folded.empty()) return false;
  for (const AgentRecord& twin : folded) {
    add_alias(*cli, trim_ascii(twin.display_name));
    for (const std::string& alias : twin.aliases) add_alias(*cli, alias);
  }
  const AgentRecord kept = *cli;
  std::erase_if(rows, [&](const AgentRecord& row) { return is_codex_desktop_twin(row, kept); });
  return true;
}

bool heal_codex_thread_rows(const Registry& registry, std::string_view thread_id) {
  const std::string thread = trim_ascii(std::string(thread_id));
  if (thread.empty()) return false;
  bool desktop_row = false;
  for_each_agent_with_key(registry, {thread}, [&](const AgentRecord& row) {
    desktop_row = desktop_row || (is_local_codex_desktop_row(row) &&
                                  trim_ascii(row.provider_session_id) == thread);
  });
  if (!desktop_row) return false;
  RegistryMutationOptions options;
  options.deadline = std::chrono::steady_clock::now() + kCodexTwinHealWait;
  const RegistryMutationResult result = mutate_agents(
      registry,
      [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
        return fold_codex_desktop_twins(rows, thread);
      },
      options);
  return result.outcome == RegistryMutationOutcome::committed;
}

}  // namespace tamrel
