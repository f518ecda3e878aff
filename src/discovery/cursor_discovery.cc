#include "discovery/cursor_discovery.h"

#include <exception>
#include <optional>
#include <set>
#include <system_error>

#include "discovery/chat_titles.h"
#include "discovery/discovery_targets.h"
#include "discovery/provider_folders.h"
#include "discovery/sqlite_reader.h"
#include "foundation/arguments.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "providers/vscode/patch_status_gates.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeadersTableSource = "composerHeaders";
constexpr const char* kItemTableSource = "ItemTable:composer.composerHeaders";

bool has_columns(const std::set<std::string>& columns, const char* a, const char* b) {
  return columns.count(a) != 0 && columns.count(b) != 0;
}

std::vector<DiscoveredComposerHeader> read_composer_headers(const fs::path& database) {
  std::vector<DiscoveredComposerHeader> headers;
  SqliteConnection connection = open_sqlite_read_only(database);
  if (has_columns(read_sqlite_table_columns(connection, "composerHeaders"), "composerId",
                  "value")) {
    for (const SqliteRow& row :
         query_sqlite_rows(connection, "select composerId, value from composerHeaders", {})) {
      auto value = row.find("value");
      auto id = row.find("composerId");
      merge_discovered_composer_header(headers, value == row.end() ? "" : value->second,
                                       id == row.end() ? "" : id->second, kHeadersTableSource);
    }
  }
  if (has_columns(read_sqlite_table_columns(connection, "ItemTable"), "key", "value")) {
    std::optional<std::string> document = query_sqlite_first_value(
        connection, "select value from ItemTable where key=?", {"composer.composerHeaders"});
    if (document && !trim_ascii(*document).empty()) {
      std::vector<std::string> objects = extract_json_array_objects(*document, "allComposers");
      if (objects.empty()) objects = extract_json_array_objects(*document, "composers");
      for (const std::string& object : objects) {
        merge_discovered_composer_header(headers, object, "", kItemTableSource);
      }
    }
  }
  return headers;
}

}  // namespace

fs::path cursor_state_db_path() {
  return roaming_app_data_directory() / "Cursor" / "User" / "globalStorage" / "state.vscdb";
}

std::vector<std::string> extract_json_array_objects(const std::string& text,
                                                    const std::string& key) {
  std::vector<std::string> objects;
  std::size_t needle = text.find("\"" + key + "\"");
  if (needle == std::string::npos) return objects;
  std::size_t open = text.find('[', needle);
  if (open == std::string::npos) return objects;
  std::size_t i = open + 1;
  while (i < text.size()) {
    char c = text[i];
    if (is_ascii_space(c)) {
      ++i;
      continue;
    }
    if (c == ']') break;
    if (c != '{') {
      ++i;
      continue;
    }
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    std::size_t end = std::string::npos;
    for (std::size_t j = i; j < text.size(); ++j) {
      char d = text[j];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (d == '\\') {
          escaped = true;
        } else if (d == '"') {
          in_string = false;
        }
        continue;
      }
      if (d == '"') {
        in_string = true;
      } else if (d == '{') {
        ++depth;
      } else if (d == '}') {
        if (depth > 0) --depth;
        if (depth == 0) {
          end = j;
          break;
        }
      }
    }
    if (end == std::string::npos) break;
    objects.push_back(text.substr(i, end - i + 1));
    i = end + 1;
  }
  return objects;
}

void merge_discovered_composer_header(std::vector<DiscoveredComposerHeader>& headers,
                                      const std::string& header_json,
                                      const std::string& fallback_id, const std::string& source) {
  std::string id = first_non_empty_trimmed({json_string_field(header_json, "composerId"),
                                            json_string_field(header_json, "id"), fallback_id});
  if (id.empty()) return;
  std::string title = first_non_empty_trimmed({json_string_field(header_json, "name"),
                                               json_string_field(header_json, "title"),
                                               json_string_field(header_json, "customTitle"),
                                               json_string_field(header_json, "displayName")});
  bool archived = json_bool_field(header_json, "isArchived", false);
  for (DiscoveredComposerHeader& header : headers) {
    if (header.composer_id != id) continue;
    if (header.title.empty() && !title.empty()) header.title = title;
    header.archived = header.archived || archived;
    if (!source.empty() && header.source.find(source) == std::string::npos)
      header.source += "+" + source;
    return;
  }
  headers.push_back({id, title, archived, source});
}

DiscoveryReport discover_cursor_composers(const std::string& target) {
  DiscoveryReport report("cursor", "local");
  report.target = trim_ascii(target);
  fs::path database = cursor_state_db_path();
  report.searched_locations.push_back(database.string());
  if (!is_regular_file_nothrow(database)) {
    report.issues.push_back("Cursor global state database was not found: " + database.string());
    return report;
  }
  std::vector<DiscoveredComposerHeader> headers;
  try {
    headers = read_composer_headers(database);
  } catch (const std::exception& error) {
    report.issues.push_back(std::string("Cursor native SQLite discovery query failed: ") +
                            error.what());
    return report;
  }
  if (headers.empty()) {
    report.issues.push_back(
        "Cursor composer headers were not found in composerHeaders or ItemTable.");
    return report;
  }

  std::string wanted = to_lower_ascii(report.target);
  std::string now = utc_timestamp();
  for (const DiscoveredComposerHeader& header : headers) {
    std::string session_id = "cursor:composer:" + header.composer_id;
    bool exact = !wanted.empty() && (wanted == to_lower_ascii(session_id) ||
                                     wanted == to_lower_ascii(header.composer_id));
    bool titled = is_usable_chat_title(header.title);
    if (!titled && !exact) {
      report.skipped += 1;
      continue;
    }
    if (!discovery_target_matches(target, header.title, session_id)) continue;

    DiscoveredAgent row;
    row.display_name = titled ? header.title : session_id;
    row.provider = "cursor";
    row.provider_session_id = session_id;
    row.node_id = "local";
    std::string patch_detail;
    if (header.archived) {
      row.status = "archived";
      row.last_error = "Cursor composer is archived";
    } else if (!is_uuid_text(header.composer_id)) {
      row.status = "evidence_only";
      row.last_error = "Cursor composer id is not a stable UUID";
    } else if (check_cursor_patch_unhealthy(&patch_detail)) {
      row.status = "unhealthy";
      row.last_error = patch_detail;
      row.evidence.push_back("patch_status=" + cursor_patch_status_path().string());
    } else {
      row.status = "active";
      row.sendable = true;
      row.has_enrollment_proof = true;
    }
    row.source = "cursor_composer_headers";
    row.evidence.push_back("source=" + header.source);
    row.evidence.push_back("composer_id=" + header.composer_id);
    if (!titled)
      row.evidence.push_back("title=pending; exact session metadata used for targeted enrollment");
    row.last_seen_at = now;
    report.rows.push_back(std::move(row));
  }
  return report;
}

}  // namespace tamrel
