// Where the Cursor Agent CLI lives and where the system keeps its own Cursor CLI files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tamrel {

// The state root's "cursor-cli" folder.
std::filesystem::path cursor_cli_data_root();
// The data root's "sessions.tsv": one row per session the system created.
std::filesystem::path cursor_cli_sessions_path();
// PATH candidates for `name`, in PATH order; not tested for existence.
std::vector<std::filesystem::path> find_command_on_path(const std::string& name);
// The fixed per-user candidates, then "agent" and "cursor-agent" on PATH; empty when none runs.
std::filesystem::path find_cursor_agent_executable();

}  // namespace tamrel
