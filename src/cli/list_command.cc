/*
 * Prints two reports on registered agents: the rows that are enabled and sendable, and a check
 * that each local provider has a usable target. Both commands refuse a wrong subcommand or faulty
 * options first, then load rows through one helper that prepares the state directories before it
 * reads the registry. The check compares canonical provider keys, not the provider text stored in
 * a row, and turns its result into the exit code.
 */
#include "cli/list_command.h"

#include <iostream>

#include "cli/dispatch.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace {

// Case and outer blanks do not matter, so " Local " is local; an empty node id is not.
bool is_local_row(const AgentRecord& row) {
  return to_lower_ascii(trim_ascii(row.node_id)) == "local";
}

std::vector<AgentRecord> load_registry_rows() {
  ensure_state_directories();
  return load_agents(Registry(agents_registry_path()));
}

}  // namespace

const std::vector<std::string>& local_provider_keys() {
  static const std::vector<std::string> keys = {
      "codex",  "vscode_native", "vscode_copilot_backed", "antigravity", "antigravity_cli",
      "cursor", "cursor_cli",    "claude_code_cli",       "copilot_cli", "opencode_cli"};
  return keys;
}

int run_list_agents_command(const Arguments& args) {
  if (args.size() < 2 || args[1] != "agents") return refuse_subcommand(args, "list", 1);
  if (std::optional<int> refused = refuse_faulty_options(args, 2, {}, "list agents", 2))
    return *refused;
  const std::vector<AgentRecord> rows = load_registry_rows();
  if (rows.empty()) {
    std::cout << "No agents are registered.\n"
              << "Registry: " << agents_registry_path().string() << "\n";
    return 0;
  }
  for (const AgentRecord& row : rows) {
    // The empty-registry message above looks at unfiltered rows, so a registry of disabled rows
    // alone prints nothing and still returns 0.
    if (!row.enabled || !row.sendable) continue;
    std::cout << row.display_name << " | provider=" << row.provider << " | node=" << row.node_id
              << "\n";
  }
  return 0;
}

int run_doctor_inventory_command(const Arguments& args) {
  if (args.size() < 2 || args[1] != "inventory") return refuse_subcommand(args, "doctor", 1);
  // 2 says a provider has no target: a refused command line is a usage error, as above.
  if (std::optional<int> refused = refuse_faulty_options(args, 2, {}, "doctor inventory", 1))
    return *refused;
  const std::vector<AgentRecord> rows = load_registry_rows();
  // canonical[i] belongs to rows[i]; the loop below indexes both with the same i, so neither may
  // be filtered or reordered alone.
  std::vector<std::string> canonical;
  canonical.reserve(rows.size());
  for (const AgentRecord& row : rows)
    canonical.push_back(find_provider_descriptor_by_value(row.provider));

  std::cout << "Tamrel inventory doctor\n"
            << "Registry: " << agents_registry_path().string() << "\n"
            << "Delivery log: " << delivery_log_path().string() << "\n";
  int failures = 0;
  for (const std::string& key : local_provider_keys()) {
    int count = 0;
    int local_sendable = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (canonical[i] != key) continue;
      ++count;
      if (rows[i].enabled && rows[i].sendable && is_local_row(rows[i])) ++local_sendable;
    }
    std::cout << key << ": rows=" << count << " local_sendable=" << local_sendable;
    // One target is enough: rows=3 local_sendable=1 is OK, while rows=3 local_sendable=0 fails.
    if (local_sendable >= 1) {
      std::cout << " status=OK\n";
    } else {
      std::cout << " status=FAIL reason=no local sendable target\n";
      ++failures;
    }
  }
  int remote = 0;
  for (const std::string& key : canonical) remote += key == "remote" ? 1 : 0;
  std::cout << "remote: excluded_out_of_scope rows=" << remote << "\n";
  // The code does not carry the number of failures: one or five failed providers both give 2, and
  // remote rows have no effect.
  return failures > 0 ? 2 : 0;
}

}  // namespace tamrel
