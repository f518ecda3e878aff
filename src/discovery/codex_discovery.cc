#include "discovery/codex_discovery.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "discovery/discovery_helpers.h"
#include "discovery/sqlite_reader.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCodexTitleMaxBytes = 180;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::size_t skip_space(const std::string& text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// Position after the key's colon and white space, or npos.
std::size_t value_position(const std::string& text, const std::string& key) {
  std::size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return std::string::npos;
  std::size_t colon = text.find(':', at + key.size() + 2);
  if (colon == std::string::npos) return std::string::npos;
  return skip_space(text, colon + 1);
}

std::string parse_json_string_literal(const std::string& text, std::size_t& position) {
  if (position >= text.size() || text[position] != '"') return "";
  std::string out;
  std::size_t i = position + 1;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      position = i + 1;
      return out;
    }
    if (c == '\\' && i + 1 < text.size()) {
      char e = text[++i];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          out += e;
          break;  // quote, slash, backslash and any other byte, "u" included
      }
      continue;
    }
    out += c;
  }
  position = text.size();
  return out;
}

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
  std::vector<std::string> documents;
  std::vector<std::string> roots;
  std::map<std::string, std::set<std::string>> references;
};

void add_thread_reference(DesktopState& state, const std::string& id, const std::string& name) {
  std::string trimmed = trim_ascii(id);
  if (!trimmed.empty()) state.references[trimmed].insert(name);
}

DesktopState read_desktop_state(const fs::path& global_state_path) {
  DesktopState state;
  std::string text = read_file_or_empty(global_state_path);
  if (trim_ascii(text).empty()) return state;
  state.documents.push_back(text);
  std::string persisted = find_json_object_text(text, "electron-persisted-atom-state");
  if (!trim_ascii(persisted).empty()) state.documents.push_back(persisted);

  static const char* kRootKeys[] = {"active-workspace-roots", "electron-saved-workspace-roots"};
  static const char* kIdArrays[] = {"pinned-thread-ids", "projectless-thread-ids"};
  static const char* kIdObjects[] = {"thread-workspace-root-hints",
                                     "heartbeat-thread-permissions-by-id", "prompt-history",
                                     "queued-follow-ups", "thread-projectless-output-directories"};
  const std::string client_prefix = "thread-client-id-v1:";
  for (const std::string& document : state.documents) {
    for (const char* key : kRootKeys) {
      for (const std::string& folder : find_json_string_array(document, key)) {
        std::string root = normalize_workspace_root(folder);
        if (!root.empty()) state.roots.push_back(root);
      }
    }
    for (const char* key : kIdArrays) {
      for (const std::string& id : find_json_string_array(document, key)) {
        add_thread_reference(state, id, key);
      }
    }
    for (const char* key : kIdObjects) {
      for (const std::string& id : scan_json_object_keys(find_json_object_text(document, key))) {
        add_thread_reference(state, id, key);
      }
    }
    for (const std::string& name : scan_json_object_keys(document)) {
      if (name.rfind(client_prefix, 0) != 0) continue;
      std::string rest = name.substr(client_prefix.size());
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

std::string codex_prompt_history_title(const std::vector<std::string>& documents,
                                       const std::string& key, const std::string& thread_id) {
  if (trim_ascii(key).empty()) return "";
  for (const std::string& document : documents) {
    std::string history = find_json_object_text(document, "prompt-history");
    std::string title = find_first_string_in_array(history, key);
    if (is_usable_codex_title(title, thread_id)) return title;
  }
  return "";
}

std::string codex_client_thread_id(const std::vector<std::string>& documents,
                                   const std::string& thread_id) {
  std::string id = trim_ascii(thread_id);
  if (id.empty()) return "";
  for (const std::string& document : documents) {
    std::string value = json_string_field(document, "thread-client-id-v1:local%3A" + id);
    if (value.empty()) value = json_string_field(document, "thread-client-id-v1:local:" + id);
    if (!trim_ascii(value).empty()) return trim_ascii(value);
  }
  return "";
}

std::string sqlite_row_value(const SqliteRow& row, const std::string& column) {
  auto it = row.find(column);
  return it == row.end() ? "" : it->second;
}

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
  if (columns.count("archived")) conditions.push_back("coalesce(archived,0)=0");
  if (columns.count("thread_source")) conditions.push_back("coalesce(thread_source,'user')='user'");
  if (!conditions.empty()) sql += " where " + join_strings(conditions, " and ");
  std::string order = columns.count("updated_at_ms") ? "updated_at_ms"
                      : columns.count("updated_at")  ? "updated_at"
                                                     : "rowid";
  sql += " order by " + order + " desc";
  if (!targeted) sql += " limit 500";
  return sql;
}

struct CodexStores {
  fs::path database;
  fs::path session_index;
  fs::path global_state;
};

// Records the searched locations; an empty database path means none exists.
CodexStores locate_codex_stores(DiscoveryReport& report) {
  fs::path home = codex_home_directory();
  std::vector<fs::path> candidates = codex_state_database_candidates();
  CodexStores stores{newest_existing_file(candidates), home / "session_index.jsonl",
                     home / ".codex-global-state.json"};
  for (const fs::path& candidate : candidates)
    report.searched_locations.push_back(candidate.string());
  report.searched_locations.push_back(stores.session_index.string());
  report.searched_locations.push_back(stores.global_state.string());
  if (stores.database.empty()) report.issues.push_back("no known Codex state_5.sqlite path exists");
  return stores;
}

std::string line_title(const std::string& line, const std::string& id) {
  std::string name = json_string_field(line, "display_name");
  if (is_usable_codex_title(name, id)) return name;
  return choose_codex_thread_title(
      id, {json_string_field(line, "sqlite_title"), json_string_field(line, "prompt_history_title"),
           json_string_field(line, "client_prompt_history_title"),
           json_string_field(line, "cwd_title")});
}

bool line_matches_target(const std::string& target, const std::string& name,
                         const std::string& id) {
  return display_name_matches_target(target, name) || trim_ascii(target) == trim_ascii(id);
}

void add_codex_row(DiscoveryReport& report, const std::string& line, const std::string& target,
                   const CodexDiscoveryOptions& options) {
  std::string id = json_string_field(line, "provider_session_id");
  std::string name = line_title(line, id);
  if (trim_ascii(id).empty()) {
    report.skipped += 1;
    return;
  }
  if (!line_matches_target(target, name, id)) return;
  bool archived = json_bool_field(line, "archived", false);
  std::string basis = json_string_field(line, "enrollment_basis");
  std::string line_source = json_string_field(line, "source");
  std::string wanted = trim_ascii(target);

  DiscoveredAgent row;
  row.display_name = is_usable_codex_title(name, id) ? name : wanted;
  row.provider = "codex";
  row.provider_session_id = id;
  row.node_id = "local";
  row.status = archived ? "archived" : "active";
  row.sendable = !archived && json_bool_field(line, "sendable", false);
  row.source = basis.empty() ? "codex_active_sqlite_light" : "codex_" + basis;
  row.evidence = {"codex_sqlite_thread", "codex_status_" + row.status};
  if (!trim_ascii(line_source).empty())
    row.evidence.push_back("codex_sqlite_source_" + line_source);
  if (!json_string_field(line, "desktop_thread_sources").empty()) {
    row.evidence.push_back("codex_global_state_thread_reference");
  }
  if (basis == "desktop_thread_state") {
    row.evidence.push_back("codex_desktop_thread_state");
    row.has_enrollment_proof = true;
  } else if (basis == "active_workspace_vscode_thread") {
    row.evidence.push_back("codex_active_workspace_vscode_thread");
    if (!wanted.empty() && line_matches_target(wanted, name, id)) {
      row.evidence.push_back("targeted_exact_name_or_thread_match");
      if (row.sendable && is_usable_codex_name_or_id(row.display_name, id)) {
        row.source = "codex_targeted_active_workspace_vscode_thread";
        row.has_enrollment_proof = true;
        if (probe_codex_desktop_ipc(id, options.probe)) {
          row.source = "codex_targeted_desktop_ipc_owner";
          row.evidence.push_back("codex_desktop_ipc_owner_found");
        }
      } else {
        row.last_error =
            "targeted local Codex active-workspace evidence still needs live Desktop IPC proof";
      }
    }
  } else if (basis == "active_codex_sqlite_thread_without_desktop_state") {
    row.evidence.push_back("codex_sqlite_without_desktop_state");
  }
  row.last_seen_at = json_string_field(line, "updated_at");
  if (!is_usable_codex_name_or_id(row.display_name, id)) {
    row.sendable = false;
    row.has_enrollment_proof = false;
    row.status = "unknown";
    row.last_error = "Codex row had no usable chat name";
  } else if (trim_ascii(row.display_name) == trim_ascii(id)) {
    row.evidence.push_back("codex_session_id_display_fallback");
  }
  report.rows.push_back(std::move(row));
}

void add_codex_cli_row(DiscoveryReport& report, const std::string& line, const std::string& target,
                       const std::set<std::string>& registered_ids) {
  std::string id = json_string_field(line, "provider_session_id");
  std::string line_source = to_lower_ascii(trim_ascii(json_string_field(line, "source")));
  bool registered = registered_ids.count(trim_ascii(id)) > 0;
  bool exec = line_source == "exec";
  if (!exec && !registered) return;
  std::string name = line_title(line, id);
  if (trim_ascii(id).empty()) {
    report.skipped += 1;
    return;
  }
  if (!line_matches_target(target, name, id)) return;
  bool archived = json_bool_field(line, "archived", false);

  DiscoveredAgent row;
  row.display_name = is_usable_codex_title(name, id) ? name : trim_ascii(target);
  row.provider = "codex_cli";
  row.provider_session_id = id;
  row.node_id = "local";
  row.status = archived ? "archived" : "active";
  row.sendable = !archived && json_bool_field(line, "sendable", false);
  row.source = exec ? "codex_cli_exec_thread" : "codex_cli_registry_thread";
  row.evidence = {"codex_sqlite_thread"};
  if (exec) {
    row.evidence.push_back("codex_cli_exec_resume_target");
    row.evidence.push_back("codex_sqlite_source_exec");
  }
  if (registered) row.evidence.push_back("tamrel_registry_codex_cli_provider");
  bool usable = is_usable_codex_name_or_id(row.display_name, id);
  row.has_enrollment_proof = row.sendable && usable;
  row.last_seen_at = json_string_field(line, "updated_at");
  if (usable && trim_ascii(row.display_name) == trim_ascii(id)) {
    row.evidence.push_back("codex_session_id_display_fallback");
  } else if (!usable) {
    row.sendable = false;
    row.has_enrollment_proof = false;
    row.status = "unknown";
    row.last_error = "Codex CLI row had no usable chat name";
  }
  report.rows.push_back(std::move(row));
}

template <typename AddRow>
void for_each_codex_line(DiscoveryReport& report, const CodexStores& stores,
                         const std::string& target, AddRow add_row) {
  try {
    std::string lines = read_codex_desktop_state(stores.database, stores.session_index,
                                                 stores.global_state, target);
    for (const std::string& line : split_string(lines, '\n')) {
      if (!trim_ascii(line).empty()) add_row(line);
    }
  } catch (const std::exception& error) {
    report.issues.push_back(error.what());
  }
}

}  // namespace

fs::path codex_home_directory() {
  std::optional<std::string> codex_home = platform::getenv_windows("CODEX_HOME");
  if (codex_home && !trim_ascii(*codex_home).empty()) return fs::path(*codex_home);
  return user_home_directory() / ".codex";
}

std::vector<fs::path> codex_state_database_candidates() {
  fs::path home = codex_home_directory();
  return {home / "sqlite" / "state_5.sqlite", home / "state_5.sqlite"};
}

std::string read_file_or_empty(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> read_codex_session_index(const fs::path& path) {
  std::map<std::string, std::string> names;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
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

bool is_usable_codex_title(const std::string& title, const std::string& thread_id) {
  std::string trimmed = trim_ascii(title);
  if (trimmed.empty() || trimmed == trim_ascii(thread_id)) return false;
  if (trimmed.size() > kCodexTitleMaxBytes) return false;
  if (trimmed.find_first_of("\r\n") != std::string::npos) return false;
  std::string lowered = to_lower_ascii(trimmed);
  for (const char* placeholder : {"new chat", "untitled", "unknown", "null", "none"}) {
    if (lowered == placeholder) return false;
  }
  return true;
}

bool is_usable_codex_name_or_id(const std::string& name, const std::string& thread_id) {
  if (is_usable_codex_title(name, thread_id)) return true;
  std::string trimmed = trim_ascii(name);
  return !trimmed.empty() && trimmed == trim_ascii(thread_id);
}

std::string choose_codex_thread_title(const std::string& thread_id,
                                      const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    std::string trimmed = trim_ascii(candidate);
    if (is_usable_codex_title(trimmed, thread_id)) return trimmed;
  }
  return "";
}

std::string codex_cwd_title(const std::string& cwd, const std::string& thread_id) {
  std::string text = trim_ascii(cwd);
  if (text.empty()) return "";
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  std::size_t cut = text.find_last_of("/\\");
  std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
  std::replace(last.begin(), last.end(), '-', ' ');
  std::replace(last.begin(), last.end(), '_', ' ');
  last = trim_ascii(last);
  return is_usable_codex_title(last, thread_id) ? last : "";
}

std::string normalize_workspace_root(const std::string& path_text) {
  std::string text = trim_ascii(path_text);
  if (text.rfind("\\\\?\\", 0) == 0) text = text.substr(4);
  // POSIX paths: both separators become "/" before the lexical normal form.
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty()) return "";
  text = to_lower_ascii(fs::path(text).lexically_normal().string());
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

bool is_in_workspace_roots(const std::vector<std::string>& roots, const std::string& cwd) {
  if (roots.empty()) return true;
  std::string folder = normalize_workspace_root(cwd);
  if (folder.empty()) return false;
  for (const std::string& root : roots) {
    if (folder == root || folder.rfind(root + "/", 0) == 0) return true;
  }
  return false;
}

std::string find_json_object_text(const std::string& text, const std::string& key) {
  std::size_t at = value_position(text, key);
  if (at == std::string::npos || at >= text.size() || text[at] != '{') return "";
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return text.substr(at, i - at + 1);
    }
  }
  return "";
}

std::vector<std::string> find_json_string_array(const std::string& text, const std::string& key) {
  std::vector<std::string> items;
  std::size_t at = value_position(text, key);
  if (at == std::string::npos || at >= text.size() || text[at] != '[') return items;
  ++at;
  while (at < text.size() && text[at] != ']') {
    at = skip_space(text, at);
    if (at >= text.size() || text[at] == ']') break;
    if (text[at] == '"') {
      items.push_back(parse_json_string_literal(text, at));
    } else {
      while (at < text.size() && text[at] != ',' && text[at] != ']') ++at;
    }
    at = skip_space(text, at);
    if (at < text.size() && text[at] == ',') ++at;
  }
  return items;
}

std::string find_first_string_in_array(const std::string& text, const std::string& key) {
  std::size_t at = value_position(text, key);
  if (at == std::string::npos || at >= text.size() || text[at] != '[') return "";
  at = skip_space(text, at + 1);
  if (at >= text.size() || text[at] != '"') return "";
  return trim_ascii(parse_json_string_literal(text, at));
}

std::vector<std::string> scan_json_object_keys(const std::string& object_text) {
  std::vector<std::string> keys;
  std::size_t at = skip_space(object_text, 0);
  if (at >= object_text.size() || object_text[at] != '{') return keys;
  ++at;
  while (at < object_text.size()) {
    at = skip_space(object_text, at);
    if (at >= object_text.size() || object_text[at] == '}') break;
    if (object_text[at] != '"') {
      ++at;
      continue;
    }
    std::string name = parse_json_string_literal(object_text, at);
    at = skip_space(object_text, at);
    if (at < object_text.size() && object_text[at] == ':') {
      keys.push_back(name);
      ++at;
    }
    int depth = 0;
    bool in_string = false;
    for (; at < object_text.size(); ++at) {
      char c = object_text[at];
      if (in_string) {
        if (c == '\\')
          ++at;
        else if (c == '"')
          in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      } else if (depth == 0 && c == ',') {
        ++at;
        break;
      } else if (depth == 0 && (c == ']' || c == '}')) {
        break;
      }
    }
  }
  return keys;
}

std::string read_codex_desktop_state(const fs::path& database_path,
                                     const fs::path& session_index_path,
                                     const fs::path& global_state_path,
                                     const std::string& exact_target) {
  std::map<std::string, std::string> index = read_codex_session_index(session_index_path);
  DesktopState state = read_desktop_state(global_state_path);
  SqliteConnection db = open_sqlite_read_only(database_path);
  std::set<std::string> columns = read_sqlite_table_columns(db, "threads");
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

    std::string index_name = index.count(id) ? index[id] : "";
    std::string prompt_title = codex_prompt_history_title(state.documents, id, id);
    std::string client_title = codex_prompt_history_title(
        state.documents, codex_client_thread_id(state.documents, id), id);
    std::string cwd_title = codex_cwd_title(cwd, id);
    std::string display =
        choose_codex_thread_title(id, {index_name, title, prompt_title, client_title, cwd_title});

    bool active_vscode = source == "vscode" && is_usable_codex_title(display, id) &&
                         is_in_workspace_roots(state.roots, cwd);
    std::string basis;
    if (referenced) {
      basis = "desktop_thread_state";
    } else if (active_vscode) {
      basis = "active_workspace_vscode_thread";
    } else if (state.documents.empty()) {
      basis = "active_codex_sqlite_thread_without_desktop_state";
    } else {
      continue;
    }
    std::string archived = trim_ascii(sqlite_row_value(row, "archived"));
    std::string updated = trim_ascii(sqlite_row_value(row, "updated_at_ms"));
    if (updated.empty()) updated = trim_ascii(sqlite_row_value(row, "updated_at"));
    std::vector<std::string> sources;
    if (referenced) sources.assign(refs->second.begin(), refs->second.end());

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
        {"thread_source", sqlite_row_value(row, "thread_source")},
        {"updated_at", updated},
    };
    lines += format_string_map_json(members) + "\n";
  }
  return lines;
}

DiscoveryReport discover_codex_threads(const std::string& target,
                                       const CodexDiscoveryOptions& options) {
  DiscoveryReport report("codex", "local");
  report.target = trim_ascii(target);
  CodexStores stores = locate_codex_stores(report);
  if (stores.database.empty()) return report;
  for_each_codex_line(report, stores, target, [&](const std::string& line) {
    add_codex_row(report, line, target, options);
  });
  return report;
}

DiscoveryReport discover_codex_cli_threads(const std::string& target) {
  DiscoveryReport report("codex_cli", "local");
  report.target = trim_ascii(target);
  CodexStores stores = locate_codex_stores(report);
  if (stores.database.empty()) return report;
  std::set<std::string> registered_ids;
  try {
    for (const AgentRecord& row : load_agents(Registry(agents_registry_path()))) {
      std::string id = trim_ascii(row.provider_session_id);
      if (to_lower_ascii(trim_ascii(row.provider)) == "codex_cli" && !id.empty()) {
        registered_ids.insert(id);
      }
    }
  } catch (const std::exception& error) {
    report.issues.push_back(std::string("codex_cli registry load failed: ") + error.what());
  }
  for_each_codex_line(report, stores, target, [&](const std::string& line) {
    add_codex_cli_row(report, line, target, registered_ids);
  });
  return report;
}

}  // namespace tamrel
