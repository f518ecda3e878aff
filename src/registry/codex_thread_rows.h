// One Codex thread is one agent: a thread that the registry holds as a Codex CLI row is that
// row's, even where the desktop app shows the same thread and a desktop row was enrolled for it
// (a sender lookup that ran before a create had enrolled its row). Every write of the registry
// folds such twins, so lookups and sends never meet them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "registry/agent_record.h"

namespace tamrel {

// The bare thread id of "codex_cli:session:<id>", the address other command lines' sessions
// take; empty for any other text.
std::string codex_cli_thread_of_address(std::string_view address);

// Folds every enabled local desktop row of a thread into the thread's enabled local command-line
// row: the desktop row's agent id, public id, name and aliases become aliases of the kept row,
// so every address of it still reaches the thread, and the desktop row goes. A disabled row is
// never folded. True when anything changed.
bool fold_codex_thread_twins(std::vector<AgentRecord>& rows);

}  // namespace tamrel
