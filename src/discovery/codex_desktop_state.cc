/*
 * Joins the threads table of the Codex database with the session index and the desktop state file,
 * and writes a JSON line for each thread that has grounds for enrollment. The two side files are
 * loaded first, the state file into a DesktopState that later lookups share. The query is then
 * fitted to the columns the database really has. Each row collects its title candidates, gets a
 * display name and is tested for an enrollment basis; a row without one is left out with no
 * message.
 */
#include "discovery/codex_desktop_state.h"

#include <algorithm>
#include <fstream>
#include <set>

#include "discovery/codex_json_scan.h"
#include "discovery/codex_titles.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/sqlite_reader.h"
#include "foundation/text.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Every value is written as a JSON string, flags and times included. The map is sorted by name, so
// the members come out in the same order on every line, and an empty map gives "{}".
std::string format_string_map_json(const std::map<std::string, std::string>& members) {
  std::string text = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) text += ",";
    first = false;
    text += "\"" + json_escape(name) + "\":\"" + json_escape(value) + "\"";
  }
  return text + "}";
}

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

struct DesktopState {
  // False when there is no state file or it is blank; a file that does not parse is state all
  // the same, which names no thread.
  bool present = false;
  // The document and the persisted atom state inside it, each parsed once; per document, its
  // prompt history's titles.
  std::vector<nlohmann::json> parsed;
  // Filled in step with parsed, so the outer document's titles are consulted before those of the
  // persisted atom state.
  std::vector<std::map<std::string, std::string>> history_titles;
  // Already normalized, as is_in_workspace_roots requires; a root named by both documents appears
  // twice, which does no harm to a membership test.
  std::vector<std::string> roots;
  // Maps a trimmed thread id to the names of the members that mention it. The set keeps a name
  // once even if both documents hold it, and keeps the joined output sorted.
  std::map<std::string, std::set<std::string>> references;
};

void add_thread_reference(DesktopState& state, const std::string& id, const std::string& name) {
  std::string trimmed = trim_ascii(id);
  if (!trimmed.empty()) state.references[trimmed].insert(name);
}

DesktopState read_desktop_state(const fs::path& global_state_path) {
  DesktopState state;
  std::string text = read_file_text(global_state_path);
  // Leaving present false matters later: without any state, a thread needs no mention in it to
  // qualify.
  if (trim_ascii(text).empty()) return state;
  state.present = true;
  state.parsed.push_back(parse_untrusted_json_or_null(text));
  // Its own member only: the same name nested in another member is another thing.
  const nlohmann::json persisted =
      json_member_or_null(state.parsed.front(), "electron-persisted-atom-state");
  // The value was copied out of the first document, so it stays valid when the vector grows and
  // moves its elements. From here on both documents are read by the same loop.
  if (persisted.is_object()) state.parsed.push_back(persisted);

  static const char* kRootKeys[] = {"active-workspace-roots", "electron-saved-workspace-roots"};
  static const char* kIdArrays[] = {"pinned-thread-ids", "projectless-thread-ids"};
  static const char* kIdObjects[] = {"thread-workspace-root-hints",
                                     "heartbeat-thread-permissions-by-id", "prompt-history",
                                     "queued-follow-ups", "thread-projectless-output-directories"};
  const std::string client_prefix = "thread-client-id-v1:";
  for (const nlohmann::json& document : state.parsed) {
    state.history_titles.push_back(
        first_strings_by_key(json_member_or_null(document, "prompt-history")));
    for (const char* key : kRootKeys) {
      for (const std::string& folder : json_member_strings(document, key)) {
        std::string root = normalize_workspace_root(folder);
        // A folder that normalizes to nothing is left out. Kept as an empty root, it would match
        // every cwd that starts with a slash.
        if (!root.empty()) state.roots.push_back(root);
      }
    }
    for (const char* key : kIdArrays) {
      for (const std::string& id : json_member_strings(document, key)) {
        add_thread_reference(state, id, key);
      }
    }
    for (const char* key : kIdObjects) {
      for (const std::string& id : json_member_keys(document, key)) {
        add_thread_reference(state, id, key);
      }
    }
    if (!document.is_object()) continue;
    for (const auto& [name, value] : document.items()) {
      if (name.rfind(client_prefix, 0) != 0) continue;
      std::string rest = name.substr(client_prefix.size());
      // The colon after "local" may be stored plain or percent-encoded; 8 and 6 are the lengths of
      // the two spellings. "thread-client-id-v1:local%3Aabc" and "thread-client-id-v1:local:abc"
      // both refer to thread "abc", and a name with neither spelling keeps its whole remainder as
      // the id.
      if (rest.rfind("local%3A", 0) == 0) {
        rest = rest.substr(8);
      } else if (rest.rfind("local:", 0) == 0) {
        rest = rest.substr(6);
      }
      add_thread_reference(state, rest, "thread-client-id-v1");
    }
  }
  return state;
}

// The key may be the thread's own id or its client id, but usability is judged against the thread
// id in both cases. An unusable title in one document does not hide a usable one in the next.
std::string codex_prompt_history_title(const DesktopState& state, const std::string& key,
                                       const std::string& thread_id) {
  if (trim_ascii(key).empty()) return "";
  for (const auto& titles : state.history_titles) {
    const auto found = titles.find(key);
    if (found != titles.end() && is_usable_codex_title(found->second, thread_id)) {
      return found->second;
    }
  }
  return "";
}

// Goes from a thread id to the client id stored for it, the reverse of the name parsing in
// read_desktop_state. Both spellings are tried in one document before the next is looked at, and
// the result is empty when none has a value.
std::string codex_client_thread_id(const DesktopState& state, const std::string& thread_id) {
  std::string id = trim_ascii(thread_id);
  if (id.empty()) return "";
  for (const nlohmann::json& document : state.parsed) {
    std::string value = json_member_text(document, "thread-client-id-v1:local%3A" + id);
    if (value.empty()) value = json_member_text(document, "thread-client-id-v1:local:" + id);
    if (!trim_ascii(value).empty()) return trim_ascii(value);
  }
  return "";
}

std::string sqlite_row_value(const SqliteRow& row, const std::string& column) {
  auto it = row.find(column);
  return it == row.end() ? "" : it->second;
}

// Gives a result of fixed shape whatever columns the table has: a missing one is replaced by a
// constant under the same alias, so without "title" the query selects '' as title. The SQL is put
// together from names fixed here; the target's text never enters it.
std::string build_threads_query(const std::set<std::string>& columns, bool targeted) {
  auto expression = [&](const char* column, const char* fallback) {
    return columns.count(column) ? std::string(column) : std::string(fallback);
  };
  std::string sql = "select " + expression("id", "''") + " as id," + expression("title", "''") +
                    " as title," + expression("cwd", "''") + " as cwd," +
                    expression("archived", "0") + " as archived," + expression("updated_at", "0") +
                    " as updated_at," + expression("updated_at_ms", "0") + " as updated_at_ms," +
                    expression("source", "''") + " as source," + expression("thread_source", "''") +
                    " as thread_source from threads";
  std::vector<std::string> conditions;
  // A null counts as not archived, and below a null thread_source counts as "user". Each condition
  // is added only if its column exists, since naming an absent column would make the query fail.
  if (columns.count("archived")) conditions.push_back("coalesce(archived,0)=0");
  if (columns.count("thread_source")) conditions.push_back("coalesce(thread_source,'user')='user'");
  if (!conditions.empty()) sql += " where " + join_strings(conditions, " and ");
  std::string order = columns.count("updated_at_ms") ? "updated_at_ms"
                      : columns.count("updated_at")  ? "updated_at"
                                                     : "rowid";
  sql += " order by " + order + " desc";
  // The descending order makes the limit keep the newest threads. A targeted read goes without it,
  // so an older thread can still be found.
  if (!targeted) sql += " limit 500";
  return sql;
}

}  // namespace

// Reads one JSON record per line, and a later line for the same id replaces the earlier name.
// Lines lacking an id or a name are ignored, and a file that cannot be opened gives an empty map.
std::map<std::string, std::string> read_codex_session_index(const fs::path& path) {
  std::map<std::string, std::string> names;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Returns the first member with a non-blank value, so the order of each list below is its
    // order of preference.
    auto first_of = [&](std::initializer_list<const char*> members) {
      for (const char* member : members) {
        std::string value = trim_ascii(json_string_field(line, member));
        if (!value.empty()) return value;
      }
      return std::string();
    };
    std::string id = first_of({"thread_id", "threadId", "id", "session_id"});
    std::string name = first_of({"thread_name", "chat_name", "title", "name"});
    if (!id.empty() && !name.empty()) names[id] = name;
  }
  return names;
}

// Brings paths to one comparable spelling without touching the disk, so links are not resolved. On
// POSIX "/Work/./App/../Api/" becomes "/work/api". The bare root "/" ends up empty, because its
// only slash is stripped as a trailing one.
std::string normalize_workspace_root(const std::string& path_text) {
  std::string text = trim_ascii(path_text);
  // Must come before the separators are replaced, or the backslash prefix would no longer be
  // recognized.
  if (text.rfind("\\\\?\\", 0) == 0) text = text.substr(4);
  // POSIX paths: both separators become "/" before the lexical normal form.
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty()) return "";
  text = to_lower_ascii(fs::path(text).lexically_normal().string());
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

bool is_in_workspace_roots(const std::vector<std::string>& roots, const std::string& cwd) {
  // No known roots means no restriction, so even a blank cwd passes; once there are roots, a blank
  // cwd fails.
  if (roots.empty()) return true;
  std::string folder = normalize_workspace_root(cwd);
  if (folder.empty()) return false;
  for (const std::string& root : roots) {
    // The added slash keeps the match on whole folder names: with root "/work/app",
    // "/work/app/src" is inside and "/work/app2" is not.
    if (folder == root || folder.rfind(root + "/", 0) == 0) return true;
  }
  return false;
}

std::string read_codex_desktop_state(const fs::path& database_path,
                                     const fs::path& session_index_path,
                                     const fs::path& global_state_path,
                                     const std::string& exact_target) {
  std::map<std::string, std::string> index = read_codex_session_index(session_index_path);
  DesktopState state = read_desktop_state(global_state_path);
  SqliteConnection db = open_sqlite_read_only(database_path);
  std::set<std::string> columns = read_sqlite_table_columns(db, "threads");
  // The target's only effect in this function is to lift the row limit. The lines are not narrowed
  // to it, so picking the wanted thread is left to the caller.
  std::string sql = build_threads_query(columns, !trim_ascii(exact_target).empty());
  std::string lines;
  for (const SqliteRow& row : query_sqlite_rows(db, sql, {})) {
    std::string id = trim_ascii(sqlite_row_value(row, "id"));
    if (id.empty()) continue;
    std::string title = sqlite_row_value(row, "title");
    std::string cwd = sqlite_row_value(row, "cwd");
    std::string source = sqlite_row_value(row, "source");
    auto refs = state.references.find(id);
    bool referenced = refs != state.references.end() && !refs->second.empty();

    // The count check avoids adding a blank entry to the index for each unknown thread.
    std::string index_name = index.count(id) ? index[id] : "";
    std::string prompt_title = codex_prompt_history_title(state, id, id);
    // A thread without a client id passes an empty key, which yields an empty title.
    std::string client_title =
        codex_prompt_history_title(state, codex_client_thread_id(state, id), id);
    std::string cwd_title = codex_cwd_title(cwd, id);
    std::string display =
        choose_codex_thread_title(id, {index_name, title, prompt_title, client_title, cwd_title});

    // The source alone is not enough: the thread also needs a usable title and a cwd inside the
    // workspace roots, where an empty list of roots lets any cwd through.
    bool active_vscode = source == "vscode" && is_usable_codex_title(display, id) &&
                         is_in_workspace_roots(state.roots, cwd);
    std::string basis;
    // The order sets which basis is reported: a mention in the desktop state outranks the
    // workspace test. With a state file present, a thread that meets neither is dropped; with
    // none, it qualifies by being in the query result.
    if (referenced) {
      basis = "desktop_thread_state";
    } else if (active_vscode) {
      basis = "active_workspace_vscode_thread";
    } else if (!state.present) {
      basis = "active_codex_sqlite_thread_without_desktop_state";
    } else {
      continue;
    }
    std::string archived = trim_ascii(sqlite_row_value(row, "archived"));
    std::string updated = trim_ascii(sqlite_row_value(row, "updated_at_ms"));
    if (updated.empty()) updated = trim_ascii(sqlite_row_value(row, "updated_at"));
    std::vector<std::string> sources;
    // Two mentions come out joined in name order, such as "pinned-thread-ids|prompt-history"; a
    // thread taken on another basis gets an empty string.
    if (referenced) sources.assign(refs->second.begin(), refs->second.end());

    // All title candidates are written beside the chosen display name, empty ones too, so each
    // line has the same members and shows what the choice was made from.
    std::map<std::string, std::string> members = {
        {"archived", bool_text(!archived.empty() && archived != "0")},
        {"client_prompt_history_title", client_title},
        {"cwd", cwd},
        {"cwd_title", cwd_title},
        {"desktop_thread_sources", join_strings(sources, "|")},
        {"display_name", display},
        {"enrollment_basis", basis},
        {"prompt_history_title", prompt_title},
        {"provider", "codex"},
        {"provider_session_id", id},
        {"sendable", "true"},
        {"source", source},
        {"sqlite_title", title},
        {"thread_name", index_name},
        {"thread_source", sqlite_row_value(row, "thread_source")},
        {"updated_at", updated},
    };
    lines += format_string_map_json(members) + "\n";
  }
  return lines;
}

}  // namespace tamrel
