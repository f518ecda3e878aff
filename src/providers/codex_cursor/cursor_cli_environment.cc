/*
 * Locates the Cursor Agent CLI, runs its status and prompt commands, and keeps the files that tie
 * a CLI session to a folder. The functions share no memory; their common state is on disk under
 * the data root, where "workspaces" holds the folders and the sessions file maps an id to its
 * workspace. A caller normally finds the program, checks its login, picks a workspace, writes the
 * MCP configuration there and then runs the prompt. Helper failures come back as empty paths,
 * empty strings or nullopt, while some file writes drop their errors silently.
 */
#include "providers/codex_cursor/cursor_cli_environment.h"

#include <fstream>
#include <regex>
#include <thread>

#include "discovery/cursor_cli_discovery.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "providers/program_candidates.h"
#include "providers/provider_folders.h"
#include "registry/agents_tsv.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotAuthenticated = "Cursor Agent CLI is not authenticated on this machine";
constexpr const char* kKeyNeeded = "Cursor Agent CLI requires agent login or CURSOR_API_KEY";
constexpr std::size_t kOutputExcerptLimit = 1200;

// Plain ASCII ranges, so the result does not depend on the locale. Dots and both slashes fall
// outside the set, which keeps a name made of these bytes to a single path component.
bool is_folder_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Lexically below `root`, never the root itself and never through "..".
bool lies_under(const fs::path& path, const fs::path& root) {
  // A relative path would depend on the current directory, so it is refused before any comparison.
  if (!path.is_absolute()) return false;
  // Both sides are normalized first, so "workspaces/../x" becomes a sibling whose relative form is
  // "../x" and is refused, while "workspaces/abc" yields "abc" and passes. The test works on the
  // text alone, so the folder need not exist.
  fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || relative == ".") return false;
  return *relative.begin() != "..";
}

// Polls until the lock is held, and returns an unheld lock on failure, so the caller must test
// held().
platform::FileLock acquire_sessions_lock(const fs::path& lock_path,
                                         std::chrono::milliseconds lock_wait) {
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  for (;;) {
    platform::SysError error;
    // The attempt comes before the deadline test, so even a zero wait tries once.
    platform::FileLock lock = platform::FileLock::try_acquire(lock_path, &error);
    if (lock.held()) return lock;
    // Waiting can help when another holder has the lock; any other error ends the loop at once.
    if (error.kind != platform::ErrorKind::busy) return {};
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(platform::kLockPollInterval);
  }
}

}  // namespace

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
  // All PATH matches for "agent" are listed ahead of those for "cursor-agent", so the order of
  // this list sets the preference.
  for (const char* name : {"agent", "cursor-agent"}) {
    for (const fs::path& candidate : find_command_on_path(name)) candidates.push_back(candidate);
  }
  return first_runnable_program(candidates);
}

// Matches on lowered text, so the searched phrases must stay lowercase. An empty result means the
// output names no known login problem, and callers then supply their own failure text.
std::string classify_cursor_agent_auth_failure(const std::string& output) {
  const std::string lower = to_lower_ascii(output);
  // Tested before the key name: "Authentication required, set CURSOR_API_KEY" gives the
  // not-authenticated text, not the key-needed one.
  if (lower.find("authentication required") != std::string::npos ||
      lower.find("not logged in") != std::string::npos) {
    return kNotAuthenticated;
  }
  if (lower.find("cursor_api_key") != std::string::npos) return kKeyNeeded;
  return {};
}

std::optional<std::string> check_cursor_agent_authentication(const fs::path& executable) {
  BoundedProcessResult run =
      run_process_with_environment(executable.string(), {"status"}, {{"NO_COLOR", "1"}});
  const std::string text = trim_ascii(run.standard_output);
  // A zero exit is not enough, because the text can still report a missing login. The classifier
  // is not used here, since it would also turn a harmless mention of CURSOR_API_KEY in a
  // successful status into a failure.
  if (run.exit_code == 0) {
    const std::string lower = to_lower_ascii(text);
    if (lower.find("not logged in") != std::string::npos ||
        lower.find("authentication required") != std::string::npos) {
      return std::string(kNotAuthenticated);
    }
    return std::nullopt;
  }
  std::string classified = classify_cursor_agent_auth_failure(text);
  if (!classified.empty()) return classified;
  return "Cursor Agent CLI status command failed: " + one_line_excerpt(text, kOutputExcerptLimit);
}

fs::path cursor_cli_workspace_path(const std::string& session_id) {
  std::string name = trim_ascii(session_id);
  // Works byte by byte: "../x" becomes "___x", and a two-byte UTF-8 letter becomes two
  // underscores. Different ids can meet in one name, as "a.b" and "a:b" both give "a_b".
  for (char& c : name) {
    if (!is_folder_name_byte(c)) c = '_';
  }
  // A blank id gets a different folder on each call, so a caller that needs the same folder again
  // must keep the returned path.
  if (name.empty()) name = random_hex_id();
  return cursor_cli_data_root() / "workspaces" / name;
}

fs::path resolve_cursor_context_directory(const std::string& requested) {
  std::string trimmed = trim_ascii(requested);
  fs::path candidate = trimmed.empty() ? fs::current_path() : fs::path(trimmed);
  std::error_code error;
  // The error code is not passed on; a folder that fails the test gives an empty path, which
  // run_cursor_agent_prompt takes as no extra folder.
  if (is_existing_directory_nothrow(candidate, error)) return candidate;
  return {};
}

void write_cursor_workspace_mcp_config(const fs::path& workspace) {
  const fs::path folder = cursor_workspace_directory(workspace);
  (void)platform::create_private_directories(folder);
  // Escaped because a path can hold characters that JSON strings reserve, such as Windows
  // backslashes.
  const std::string command = json_escape(current_executable_path().string());
  std::string text;
  text += "{\n";
  text += "  \"mcpServers\": {\n";
  text += "    \"tamrel\": {\n";
  text += "      \"command\": \"" + command + "\",\n";
  text +=
      "      \"args\": [\"mcp-server\", \"--host\", \"cursor-cli\", \"--provider\", "
      "\"cursor_cli\"],\n";
  text += "      \"env\": {\n";
  text += "        \"TAMREL_MCP_HOST\": \"cursor-cli\",\n";
  text += "        \"TAMREL_MCP_PROVIDER\": \"cursor_cli\"\n";
  text += "      }\n";
  text += "    }\n";
  text += "  }\n";
  text += "}\n";
  (void)platform::publish_file(folder / "mcp.json", text);
}

BoundedProcessResult run_cursor_agent_prompt(const fs::path& executable, const fs::path& workspace,
                                             const fs::path& context_directory,
                                             const std::string& session_id,
                                             const std::string& prompt) {
  // The workspace is given both as an option and as the process's directory. The approval flags
  // let the run go on without someone at a terminal to confirm.
  std::vector<std::string> arguments = {
      "-p",      "--resume",       session_id, "--workspace",     workspace.string(),
      "--trust", "--approve-mcps", "--force",  "--output-format", "json"};
  if (!context_directory.empty()) {
    arguments.push_back("--add-dir");
    arguments.push_back(context_directory.string());
  }
  // Options must be added before this marker, since what follows it is taken as prompt text.
  arguments.push_back("--");
  arguments.push_back(prompt);
  return run_process_in_directory(executable.string(), arguments, {{"NO_COLOR", "1"}}, workspace);
}

std::string extract_created_cursor_session_id(const std::string& output) {
  std::string id = trim_ascii(json_string_field(output, "id"));
  if (!id.empty()) return id;
  static const std::regex kUuid(
      "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  // Cuts the text at the first NUL byte; without one, find gives npos and substr keeps the whole
  // output.
  const std::string searched = output.substr(0, output.find('\0'));
  std::smatch match;
  if (std::regex_search(searched, match, kUuid)) return match.str();
  std::string trimmed = trim_ascii(output);
  // A reply such as "chat42" is taken as the id, while a sentence with spaces yields an empty
  // result instead of a false id.
  if (trimmed.empty() || trimmed.find(' ') != std::string::npos) return {};
  return trimmed;
}

std::string cursor_cli_session_id_from_provider_id(const std::string& provider_session_id) {
  static const std::string kPrefix = "cursor_cli:session:";
  std::string trimmed = trim_ascii(provider_session_id);
  // Input shorter than the prefix simply compares unequal. "cursor_cli:session:abc" gives "abc",
  // and the prefix alone gives an empty id.
  if (trimmed.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  return trim_ascii(trimmed.substr(kPrefix.size()));
}

void record_cursor_cli_session(const std::string& session_id, const std::string& display_name,
                               const fs::path& workspace, const fs::path& context_directory,
                               std::chrono::milliseconds lock_wait) {
  const fs::path sessions = cursor_cli_sessions_path();
  (void)platform::create_private_directories(sessions.parent_path());
  // Held from the read to the publish, so concurrent creates never drop each other's rows.
  platform::FileLock lock = acquire_sessions_lock(sessions.string() + ".lock", lock_wait);
  // The function returns nothing, so a dropped recording is invisible to the caller.
  if (!lock.held()) return;

  // A field can hold neither a TAB nor a line end, so a name cannot forge a second row.
  const std::string id = sanitize_tsv_field(session_id);
  // The TAB is part of the match, so replacing "abc" leaves a row for "abcd" alone.
  const std::string prefix = id + "\t";
  std::string text;
  std::ifstream in(sessions, std::ios::binary);
  std::string line;
  // If the file does not exist yet, the loop body never runs and the text starts empty. Other rows
  // are copied as they are, each ending in a newline, and the replaced row moves to the end.
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) continue;
    text += line + "\n";
  }
  // Closed before publishing to the same path, since Windows can refuse to replace a file that is
  // still open.
  in.close();
  // The column order is id, display name, workspace, context folder. The last is left empty when
  // no context folder was resolved.
  text += prefix + sanitize_tsv_field(display_name) + "\t" +
          sanitize_tsv_field(workspace.string()) + "\t" +
          sanitize_tsv_field(context_directory.string()) + "\n";
  (void)platform::publish_file(sessions, text);
}

std::optional<fs::path> find_cursor_cli_session_workspace(const std::string& session_id) {
  const std::string wanted = trim_ascii(session_id);
  const fs::path workspaces = cursor_cli_data_root() / "workspaces";
  // The first row with the id decides: if its folder is refused, later rows are not tried. The
  // caller can then fall back to the path derived from the id.
  for (const CursorCliSessionRow& row : read_cursor_cli_session_rows()) {
    if (row.session_id != wanted) continue;
    // A recorded folder elsewhere (a hand-edited row) is never created or run in.
    if (!lies_under(row.workspace, workspaces)) return std::nullopt;
    return row.workspace;
  }
  return std::nullopt;
}

}  // namespace tamrel
