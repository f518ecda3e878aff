// One Codex thread is one agent: a thread that the registry holds as a Codex CLI row is that
// row's, even where the desktop app shows the same thread and a desktop row was enrolled for it
// (a sender lookup that ran before a create had enrolled its row).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "registry/agent_record.h"
#include "registry/registry_transaction.h"

namespace tamrel {

inline constexpr std::chrono::seconds kCodexTwinHealWait{5};

bool is_local_codex_desktop_row(const AgentRecord& row);
bool is_local_codex_cli_row(const AgentRecord& row);
// A local desktop row and a local command-line row of one thread.
bool is_codex_desktop_twin(const AgentRecord& desktop, const AgentRecord& cli);

// The bare thread id of "codex_cli:session:<id>", the address other command lines' sessions
// take; empty for any other text.
std::string codex_cli_thread_of_address(std::string_view address);

// Folds every desktop row of the thread into the thread's command-line row: the desktop row's
// names stay reachable as aliases, and the row goes. True when anything changed.
bool fold_codex_desktop_twins(std::vector<AgentRecord>& rows, std::string_view thread_id);

// The same in the registry, only when a desktop row of the thread is there. True when rows were
// folded; a registry that cannot be changed now is left for the next lookup.
bool heal_codex_thread_rows(const Registry& registry, std::string_view thread_id);

}  // namespace tamrel
