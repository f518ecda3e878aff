/*
 * Builds a discovery report with a row for each conversation that has a database file and fits the
 * target. A table of known workspaces is read first, from the per-conversation records and then
 * from the tool's JSON cache, and its entries are turned into rows. The database folder is walked
 * afterwards to pick up ids the table lacks. Both passes use the same row builder and share the
 * report and the set of seen session ids through the run struct, so the table pass has to come
 * first for its source label to be the one reported.
 */
#include "discovery/antigravity_cli_discovery.h"

#include <fstream>
#include <system_error>

#include "discovery/discovery_targets.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "providers/antigravity/antigravity_cli_locations.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRecordSource = "antigravity_cli_tamrel_workspace_record";
constexpr const char* kCacheSource = "antigravity_cli_last_conversations_json";

fs::path workspace_records_folder() {
  return resolve_state_root() / "providers" / "antigravity_cli" / "conversations";
}

fs::path last_conversations_cache() {
  return antigravity_cli_data_directory() / "cache" / "last_conversations.json";
}

// A probe that sets an error counts as no directory, and an empty path is turned away before the
// file system is asked.
bool existing_directory(const std::string& path) {
  std::error_code error;
  return !path.empty() && is_existing_directory_nothrow(path, error) && !error;
}

}  // namespace

AntigravityCliWorkspaceTable read_antigravity_cli_workspaces() {
  AntigravityCliWorkspaceTable table;
  fs::path records = workspace_records_folder();
  std::error_code probe;
  if (is_existing_directory_nothrow(records, probe)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(records)) {
      std::string id = entry.path().filename().string();
      // The folder name is the conversation id, so anything that is not a folder with a UUID name
      // is passed over without being counted.
      if (!entry.is_directory() || !is_uuid_text(id)) continue;
      std::string cwd = trim_ascii(read_file_text(entry.path() / "workspace.txt"));
      // A blank record adds no entry, which leaves the id free for the cache below.
      if (!cwd.empty()) table[id] = {cwd, kRecordSource};
    }
  }
  for (const auto& [folder, value] :
       json_object_to_string_map(read_file_text(last_conversations_cache()))) {
    // The cache maps folder to conversation id, the reverse of the table, so the value becomes the
    // key here.
    std::string id = trim_ascii(value);
    if (!is_uuid_text(id)) continue;
    auto known = table.find(id);
    // An entry already in the table is kept only while its directory exists. If a record names a
    // deleted folder and the cache names another for the same id, the cache entry replaces both
    // the cwd and the source label.
    if (known != table.end() && existing_directory(known->second.cwd)) continue;
    table[id] = {folder, kCacheSource};
  }
  return table;
}

// The first line that starts with "title:" settles the result, even when nothing follows it; later
// title lines are not looked at. An empty result means there is no title.
std::string read_pbtxt_title(const fs::path& path) {
  for (const std::string& raw_line : split_string(read_file_text(path), '\n')) {
    std::string line = trim_ascii(raw_line);
    if (!line.starts_with("title:")) continue;
    std::string rest = trim_ascii(line.substr(6));
    // The size test keeps a lone quote from serving as both the opening and the closing one.
    if (rest.size() > 1 && rest.front() == '"' && rest.back() == '"')
      rest = rest.substr(1, rest.size() - 2);
    // Unescaping comes after the outer quotes are gone, so escaped quotes inside survive: "Named
    // \"chat\"" ends up as Named "chat".
    return trim_ascii(unescape_backslash_sequences(rest));
  }
  return {};
}

// Uses the last path component of the cwd, so /ws/project gives "Antigravity CLI project". A path
// that ends in a slash has an empty filename and, like a blank cwd, falls back to the first eight
// characters of the id.
std::string antigravity_cli_fallback_title(const std::string& conversation_id,
                                           const std::string& cwd) {
  std::string folder = trim_ascii(cwd);
  if (!folder.empty()) {
    std::string last = trim_ascii(fs::path(folder).filename().string());
    if (!last.empty()) return "Antigravity CLI " + last;
  }
  return "Antigravity CLI " + trim_ascii(conversation_id).substr(0, 8);
}

void add_antigravity_cli_row(AntigravityCliDiscoveryRun& run, const std::string& conversation_id,
                             const std::string& cwd, const std::string& source) {
  DiscoveryReport& report = run.report;
  std::string id = trim_ascii(conversation_id);
  if (!is_uuid_text(id)) {
    report.skipped += 1;
    return;
  }
  fs::path database = run.conversations / (id + ".db");
  std::error_code status_error;
  fs::file_status status = fs::symlink_status(database, status_error);
  // The status is taken without following links, so a symbolic link is turned away even if it
  // points to a real database.
  if (status_error || !fs::exists(status) || fs::is_symlink(status) || fs::is_directory(status)) {
    report.skipped += 1;
    return;
  }
  std::string session_id = "antigravity_cli:conversation:" + id;
  fs::path annotation = run.annotations / (id + ".pbtxt");
  std::string title = read_pbtxt_title(annotation);
  bool annotated = !title.empty();
  std::string name = annotated ? title : antigravity_cli_fallback_title(id, cwd);
  // A row outside the target returns without raising the skipped count and without entering the
  // seen set.
  if (!discovery_target_matches(run.target, name, session_id)) return;
  // An id reported from the table comes round again when the database folder is walked; the failed
  // insert stops a second row and counts it as skipped.
  if (!run.seen.insert(session_id).second) {
    report.skipped += 1;
    return;
  }

  DiscoveredAgent row;
  row.display_name = name;
  if (annotated) row.provider_title = title;
  row.provider = "antigravity_cli";
  row.provider_session_id = session_id;
  row.node_id = "local";
  row.has_enrollment_proof = true;
  // A native title takes over the source label too, whichever pass supplied the id.
  row.source = annotated ? "antigravity_cli_native_annotation" : source;
  row.evidence = {"conversation_id=" + id, "conversation_db=" + database.string(),
                  "agy=" + run.agy.string()};
  if (annotated) {
    row.evidence.push_back("annotation_file=" + annotation.string());
    row.evidence.push_back("title_source=antigravity_cli_native_annotation");
  }
  std::string folder = trim_ascii(cwd);
  if (!folder.empty()) row.evidence.push_back("cwd=" + folder);
  // A missing or vanished cwd still yields a row, marked stale with its reason; only the last
  // branch sets sendable.
  if (folder.empty()) {
    row.status = "stale";
    row.last_error = "Antigravity CLI conversation workspace cwd is not known";
  } else if (!existing_directory(folder)) {
    row.status = "stale";
    row.last_error = "Antigravity CLI conversation cwd no longer exists";
  } else {
    row.status = "active";
    row.sendable = true;
  }
  report.rows.push_back(std::move(row));
}

DiscoveryReport discover_antigravity_cli_conversations(const std::string& target) {
  DiscoveryReport report("antigravity_cli", "local");
  report.target = trim_ascii(target);
  fs::path agy = find_antigravity_cli_executable();
  fs::path data = antigravity_cli_data_directory();
  // The run holds a reference to the report, so rows and counts added by the row builder land
  // directly in the object returned below.
  AntigravityCliDiscoveryRun run{
      report, data / "conversations", data / "annotations", report.target, {}, agy};
  report.searched_locations = {last_conversations_cache().string(),
                               workspace_records_folder().string(), run.annotations.string(),
                               run.conversations.string()};
  // The searched locations are filled in before this return, so they are reported even when
  // nothing is read.
  if (agy.empty()) {
    report.issues.push_back("Antigravity CLI executable was not found");
    return report;
  }
  AntigravityCliWorkspaceTable workspaces = read_antigravity_cli_workspaces();
  for (const auto& [id, workspace] : workspaces) {
    add_antigravity_cli_row(run, id, workspace.cwd, workspace.source);
  }
  std::error_code probe;
  // Without this folder no table entry can have a database, so by now each of them has been
  // counted as skipped.
  if (!is_existing_directory_nothrow(run.conversations, probe) || probe) {
    report.issues.push_back("Antigravity CLI conversations directory was not found");
    return report;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(run.conversations)) {
    // Other files are ignored silently, while a .db file whose stem is no UUID is counted as
    // skipped by the row builder.
    if (!entry.is_regular_file() || entry.path().extension() != ".db") continue;
    std::string id = entry.path().stem().string();
    auto known = workspaces.find(id);
    add_antigravity_cli_row(run, id, known == workspaces.end() ? "" : known->second.cwd,
                            "antigravity_cli_conversation_db");
  }
  return report;
}

}  // namespace tamrel
