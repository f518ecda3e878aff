/*
 * Finds the chat behind a session id or key by reading the state that Codex, VS Code and Copilot
 * keep on disk. Each look-up builds its paths from the provider's folder, passes over candidates
 * that are missing or unusable, and returns an empty optional when nothing is left. The Codex and
 * VS Code look-ups need a match for the id they are given, whereas the Copilot one falls back to
 * the session written last. The calls share no mutable state, so they can be made in any order.
 */
#include "mcp/provider_state.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <system_error>
#include <vector>

#include "foundation/arguments.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/sqlite_reader.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "foundation/text_scanners.h"
#include "mcp/session_keys.h"
#include "platform/env_paths.h"
#include "providers/provider_folders.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// As the lowest possible value it loses every comparison with a known time, so a session of
// unknown age is chosen as newest only when no other has a known one.
constexpr std::int64_t kUnknownUpdated = std::numeric_limits<std::int64_t>::min();
// Seconds between 1601-01-01 and 1970-01-01: file-time ticks count from the former.
constexpr std::int64_t kFileTimeEpochOffsetSeconds = 11644473600;

// A Copilot workspace.yaml holds a few short lines.
constexpr std::size_t kMaxWorkspaceYamlBytes = 1u << 20;

// Direct sub-folders in enumeration order. An enumeration error ends the list: a folder the
// reader cannot walk counts as holding no match rather than failing the caller's tool call.
std::vector<fs::path> sub_folders(const fs::path& dir) {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The entry has its own error code. A failed status check skips just that entry, while an
    // error in ec would end the whole walk.
    std::error_code status_ec;
    if (it->is_directory(status_ec)) folders.push_back(it->path());
  }
  return folders;
}

// Gives the write time as 100-nanosecond ticks since 1601, or kUnknownUpdated when it cannot be
// read.
std::int64_t file_time_ticks(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type written = fs::last_write_time(path, ec);
  if (ec) return kUnknownUpdated;
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  // Nanoseconds divided by 100 give ticks. One second after the start of 1970 is 10000000 ticks
  // here, and 116444736010000000 once the offset is added below.
  const auto ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  return ticks + kFileTimeEpochOffsetSeconds * 10000000;
}

}  // namespace

// The path operator's own rule applies: when b is absolute, it replaces a instead of being
// appended.
fs::path join_path(const fs::path& a, const fs::path& b) {
  return a / b;
}

std::optional<CodexThreadState> find_codex_thread_state(std::string_view thread_id) {
  const std::string id = trim_ascii(std::string(thread_id));
  if (id.empty()) return std::nullopt;
  const fs::path home = codex_home_directory();
  if (home.empty()) return std::nullopt;
  // The database in the "sqlite" sub-folder has precedence. The one directly in the home folder is
  // asked only when the first is absent, fails or holds no usable row.
  for (const fs::path& db_path : {home / "sqlite" / "state_5.sqlite", home / "state_5.sqlite"}) {
    if (!is_regular_file_nothrow(db_path)) continue;
    try {
      SqliteConnection db = open_sqlite_read_only(db_path);
      // coalesce turns SQL nulls into empty text, and the id is bound as a parameter, so quotes in
      // it are matched as ordinary characters.
      const std::vector<SqliteRow> rows =
          query_sqlite_rows(db,
                            "select coalesce(id,'') as id, coalesce(source,'') as source, "
                            "coalesce(title,'') as title from threads where id = ? limit 1",
                            {id});
      if (rows.empty()) continue;
      const auto field = [&](const char* name) {
        const auto it = rows.front().find(name);
        return it == rows.front().end() ? std::string() : trim_ascii(it->second);
      };
      CodexThreadState state{field("id"), field("source"), field("title")};
      if (!state.id.empty()) return state;
    } catch (...) {
      // A locked, foreign or broken database only moves the search on.
    }
  }
  return std::nullopt;
}

// The id inside the file wins over the file name; for "abc.jsonl" without a "sessionId" the id
// becomes abc. The title may stay empty, and only empty text or a missing id makes the result
// empty.
std::optional<VsCodeNativeChatSession> read_vscode_chat_session_file(const fs::path& path) {
  const std::string text = read_file_text(path);
  if (text.empty()) return std::nullopt;
  const std::string session_id =
      first_non_empty_trimmed({find_json_string_deep(text, "sessionId"), path.stem().string()});
  if (session_id.empty()) return std::nullopt;
  return VsCodeNativeChatSession{session_id, "vscode_native:session:" + session_id,
                                 find_json_string_deep(text, "customTitle")};
}

std::optional<VsCodeNativeChatSession> find_vscode_native_chat_session(std::string_view key) {
  const std::string id = parse_vscode_native_session_id(key);
  if (id.empty()) return std::nullopt;
  const fs::path appdata = platform::roaming_app_data();
  if (appdata.empty()) return std::nullopt;
  const fs::path user = appdata / "Code" / "User";
  const std::string file_name = id + ".jsonl";
  // The key does not say which workspace the chat belongs to, so each workspace folder is probed
  // for a file of that name. A candidate that cannot be used does not end the search.
  for (const fs::path& workspace : sub_folders(user / "workspaceStorage")) {
    const fs::path candidate = workspace / "chatSessions" / file_name;
    if (!is_regular_file_nothrow(candidate)) continue;
    if (auto session = read_vscode_chat_session_file(candidate)) return session;
  }
  // Chats from windows without an open folder are stored outside the workspace folders, so this
  // place is tried last.
  const fs::path empty_window = user / "globalStorage" / "emptyWindowChatSessions" / file_name;
  if (!is_regular_file_nothrow(empty_window)) return std::nullopt;
  return read_vscode_chat_session_file(empty_window);
}

// A narrow line reader, not a YAML parser. The key must start in the first column, so for "id"
// neither an indented "id:" nor "idx:" matches. The first matching line decides, and a missing key
// gives empty text, just like an empty value.
std::string read_yaml_top_level_scalar(std::string_view yaml, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  const std::vector<std::string> lines = split_string(yaml, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(prefix)) continue;
    std::string value = trim_ascii(lines[i].substr(prefix.size()));
    // Block scalars have their text on the following lines, so they are tried before the value on
    // this line is taken literally.
    if (auto block = read_yaml_block_scalar(lines, i, value)) return trim_ascii(*block);
    // Only a matching pair of quotes is removed, and escapes inside are left as written. The size
    // check keeps a lone quote from counting as a pair.
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\''))) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

std::optional<CopilotSessionState> read_copilot_session_folder(const fs::path& dir) {
  const fs::path yaml_path = dir / "workspace.yaml";
  const std::string yaml = read_file_text(yaml_path, nullptr, kMaxWorkspaceYamlBytes);
  if (yaml.empty()) return std::nullopt;
  // A file without an id still names a session through its folder.
  const std::string id =
      first_non_empty_trimmed({read_yaml_top_level_scalar(yaml, "id"), dir.filename().string()});
  if (id.empty()) return std::nullopt;
  const std::string parsed = parse_copilot_session_id(id);
  CopilotSessionState state;
  // The parsed form is preferred, and an id the parser does not accept is kept as it is. The
  // session key is derived from whichever was chosen, so the two agree.
  state.session_id = parsed.empty() ? id : parsed;
  state.session_key = copilot_cli_session_key(state.session_id);
  state.name = read_yaml_top_level_scalar(yaml, "name");
  state.updated = file_time_ticks(yaml_path);
  return state;
}

std::optional<CopilotSessionState> find_copilot_session_state(std::string_view key) {
  const fs::path root = copilot_session_state_directory();
  if (!is_directory_nothrow(root)) return std::nullopt;
  // All sessions are gathered first, because the fallback to the newest needs the full set when no
  // key matches.
  std::vector<CopilotSessionState> sessions;
  for (const fs::path& folder : sub_folders(root)) {
    if (auto state = read_copilot_session_folder(folder)) sessions.push_back(std::move(*state));
  }
  if (sessions.empty()) return std::nullopt;
  const std::string wanted = parse_copilot_session_id(key);
  if (!wanted.empty()) {
    for (const CopilotSessionState& state : sessions) {
      if (state.session_id == wanted || parse_copilot_session_id(state.session_key) == wanted) {
        return state;
      }
    }
  }
  const CopilotSessionState* newest = &sessions.front();
  for (const CopilotSessionState& state : sessions) {
    // The strict comparison keeps the earlier folder on equal times. If no time is known, the
    // first session found is returned.
    if (state.updated > newest->updated) newest = &state;
  }
  return *newest;
}

}  // namespace tamrel
