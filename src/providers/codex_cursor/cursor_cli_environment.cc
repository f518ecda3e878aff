#include "providers/codex_cursor/cursor_cli_environment.h"

#include "foundation/state_paths.h"
#include "providers/program_candidates.h"

namespace tamrel {

namespace fs = std::filesystem;

fs::path cursor_cli_data_root() {
  return resolve_state_root() / "cursor-cli";
}

fs::path cursor_cli_sessions_path() {
  return cursor_cli_data_root() / "sessions.tsv";
}

std::vector<fs::path> find_command_on_path(const std::string& name) {
  return program_candidates_on_path(name, {".cmd", ".exe", ".bat", ".ps1", ""});
}

fs::path find_cursor_agent_executable() {
  // The per-user install folders hold only .cmd and .ps1 shims, which have no program
  // counterpart here; the real programs are found on PATH.
  std::vector<fs::path> candidates;
  for (const char* name : {"agent", "cursor-agent"}) {
    for (const fs::path& candidate : find_command_on_path(name)) candidates.push_back(candidate);
  }
  return first_runnable_program(candidates);
}

}  // namespace tamrel
