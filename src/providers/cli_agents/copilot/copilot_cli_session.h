// What the Copilot CLI adapter's create and send share: session ids, the session-state folder
// under ~/.copilot with its workspace.yaml and events.jsonl, the exact prompt count, the native
// program, its private MCP configuration and its command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/bounded_process.h"

namespace tamrel {

inline constexpr std::string_view kCopilotProviderSessionPrefix = "copilot_cli:session:";

// The outcome of waiting for a created session. (The MCP server's CopilotSessionState is
// another record: the caller detection's view of a session.)
struct CopilotCreatedSessionState {
  std::filesystem::path session_folder;
  std::string session_id;
  std::string workspace_name;
  bool found = false;
};

struct CopilotSessionWait {
  int attempts = 20;
  std::chrono::milliseconds interval{250};
};

// The id after the prefix, trimmed; empty when the prefix is missing or the rest is no UUID text
// (the id is joined to folder and file names).
std::string copilot_session_id_from_provider_session_id(const std::string& provider_session_id);
// ~/.copilot/session-state/<id> when it is an existing folder (links followed), else empty.
std::filesystem::path copilot_session_state_directory(const std::string& session_id);
// Absent when workspace.yaml is missing, empty or names no "cwd".
std::optional<std::filesystem::path> read_copilot_workspace_cwd(
    const std::filesystem::path& session_folder);
CopilotCreatedSessionState wait_for_copilot_session_state(const std::string& session_id,
                                                          const CopilotSessionWait& wait = {});
// "user.message" events whose content equals `prompt` byte for byte.
std::uint64_t count_copilot_user_messages(const std::filesystem::path& session_folder,
                                          const std::string& prompt);
std::string copilot_cli_default_title(const std::string& session_id);
// The first native candidate that answers "--version" with exit code 0; empty when none does.
std::filesystem::path find_copilot_cli_executable();
std::string copilot_cli_mcp_config_text(const std::string& command);
std::filesystem::path write_copilot_cli_mcp_config(const std::string& session_id);
// A create names the new session (and its name, when given) and gives the prompt as an
// argument; a send resumes it with the prompt on standard input.
BoundedProcessResult run_copilot_cli(const std::filesystem::path& executable,
                                     const std::filesystem::path& cwd,
                                     const std::string& session_id, const std::string& name,
                                     const std::string& prompt, bool create);

}  // namespace tamrel
