// Where the Cursor Agent CLI lives, the system's own Cursor CLI files (one workspace per
// session, its MCP configuration, the sessions file) and the CLI runs around them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/bounded_process.h"

namespace tamrel {

// The longest wait for the sessions file's lock before a recording is dropped.
inline constexpr std::chrono::milliseconds kCursorCliSessionsLockWait{5000};

// The state root's "cursor-cli" folder.
std::filesystem::path cursor_cli_data_root();
// The data root's "sessions.tsv": one row per session the system created.
std::filesystem::path cursor_cli_sessions_path();
// PATH candidates for `name`, in PATH order; not tested for existence.
std::vector<std::filesystem::path> find_command_on_path(const std::string& name);
// The fixed per-user candidates, then "agent" and "cursor-agent" on PATH; empty when none runs.
std::filesystem::path find_cursor_agent_executable();

// Runs "agent status"; the failure text when the CLI cannot be used, else nullopt.
std::optional<std::string> check_cursor_agent_authentication(
    const std::filesystem::path& executable);
// The not-authenticated or key-needed text when the output says so, else empty.
std::string classify_cursor_agent_auth_failure(const std::string& output);
// The data root's "workspaces" folder joined with the id made safe as one folder name (a
// fresh random name when nothing is left). Creates nothing.
std::filesystem::path cursor_cli_workspace_path(const std::string& session_id);
// The requested folder (the current one when blank) when it is an existing folder, else empty.
std::filesystem::path resolve_cursor_context_directory(const std::string& requested);
// Publishes the workspace's ".cursor/mcp.json" pointing back at this program; failures ignored.
void write_cursor_workspace_mcp_config(const std::filesystem::path& workspace);
// One prompt run resuming `session_id` in `workspace`; the prompt follows "--", so a prompt
// that begins with "-" is never read as an option.
BoundedProcessResult run_cursor_agent_prompt(const std::filesystem::path& executable,
                                             const std::filesystem::path& workspace,
                                             const std::filesystem::path& context_directory,
                                             const std::string& session_id,
                                             const std::string& prompt);
// The session id in create-chat output: its "id" member, else the first UUID-shaped text, else
// the whole trimmed output when it is one word.
std::string extract_created_cursor_session_id(const std::string& output);
// The id after "cursor_cli:session:", trimmed; empty without that prefix.
std::string cursor_cli_session_id_from_provider_id(const std::string& provider_session_id);
// Replaces the session's row of the sessions file (fields made TAB- and line-end-free) under
// the file's lock; a recording that cannot take the lock within `lock_wait` or cannot be
// written is dropped.
void record_cursor_cli_session(const std::string& session_id, const std::string& display_name,
                               const std::filesystem::path& workspace,
                               const std::filesystem::path& context_directory,
                               std::chrono::milliseconds lock_wait = kCursorCliSessionsLockWait);
// The recorded workspace of the session when it lies under the data root's "workspaces".
std::optional<std::filesystem::path> find_cursor_cli_session_workspace(
    const std::string& session_id);

}  // namespace tamrel
