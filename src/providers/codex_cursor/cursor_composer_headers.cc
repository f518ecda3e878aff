/*
 * Collects the headers of Cursor composers from the global state database into one list with one
 * entry per id. The composerHeaders table is read first and the JSON document in ItemTable second,
 * and both pass through the same merge, so the table's values win and the document fills gaps.
 * Problems are told through a detail text instead of an exception. The JSON helpers at the end
 * pick the objects out of an array member, from a parsed document or from raw text.
 */
#include "providers/codex_cursor/cursor_composer_headers.h"

#include <exception>
#include <set>

#include "foundation/arguments.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/sqlite_reader.h"
#include "foundation/text.h"
#include "providers/codex_cursor/cursor_locations.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Guards the queries, so a database whose table lacks one of the two columns is passed over
// instead of failing the whole read.
bool has_columns(const std::set<std::string>& columns, const char* a, const char* b) {
  return columns.count(a) != 0 && columns.count(b) != 0;
}

}  // namespace

// Adds a header or completes the one with the same id. An entry without any id is dropped. Title
// and time keep the first value found, so the order of calls decides which source wins, while
// archived stays true once any source says so.
void merge_composer_header(std::vector<CursorComposerHeader>& headers,
                           const nlohmann::json& header_json, const std::string& fallback_id,
                           const std::string& source) {
  auto field = [&](const char* key) { return json_member_text(header_json, key); };
  std::string id = first_non_empty_trimmed({field("composerId"), field("id"), fallback_id});
  if (id.empty()) return;
  std::string title = first_non_empty_trimmed(
      {field("name"), field("title"), field("customTitle"), field("displayName")});
  std::string updated_at = first_non_empty_trimmed(
      {field("conversationCheckpointLastUpdatedAt"), field("lastUpdatedAt"), field("createdAt")});
  bool archived = json_member_bool(header_json, "isArchived", false);
  for (CursorComposerHeader& header : headers) {
    if (header.composer_id != id) continue;
    if (header.title.empty()) header.title = title;
    if (header.updated_at.empty()) header.updated_at = updated_at;
    header.archived = header.archived || archived;
    // Sources are joined with a plus sign, so "A" followed by "B" gives "A+B". The search keeps a
    // source that is met twice from being listed twice.
    if (!source.empty() && header.source.find(source) == std::string::npos) {
      header.source += header.source.empty() ? source : "+" + source;
    }
    return;
  }
  headers.push_back({id, title, updated_at, archived, source});
}

void read_composer_headers_from(const fs::path& database,
                                std::vector<CursorComposerHeader>& headers) {
  SqliteConnection connection = open_sqlite_read_only(database);
  if (has_columns(read_sqlite_table_columns(connection, "composerHeaders"), "composerId",
                  "value")) {
    for (const SqliteRow& row :
         query_sqlite_rows(connection, "select composerId, value from composerHeaders", {})) {
      auto value = row.find("value");
      auto id = row.find("composerId");
      // The id column is only the fallback, used when the JSON value carries no id of its own.
      merge_composer_header(headers,
                            parse_untrusted_json_or_null(value == row.end() ? "" : value->second),
                            id == row.end() ? "" : id->second, kComposerHeadersTableSource);
    }
  }
  if (has_columns(read_sqlite_table_columns(connection, "ItemTable"), "key", "value")) {
    std::optional<std::string> document = query_sqlite_first_value(
        connection, "select value from ItemTable where key=?", {"composer.composerHeaders"});
    if (document && !trim_ascii(*document).empty()) {
      const nlohmann::json parsed = parse_untrusted_json_or_null(*document);
      std::vector<nlohmann::json> objects = json_member_objects(parsed, "allComposers");
      // The "composers" member is read only when "allComposers" yields no object; the two are
      // never combined.
      if (objects.empty()) objects = json_member_objects(parsed, "composers");
      for (const nlohmann::json& object : objects) {
        merge_composer_header(headers, object, "", kComposerItemTableSource);
      }
    }
  }
}

std::vector<CursorComposerHeader> read_cursor_composer_headers(std::string& detail) {
  std::vector<CursorComposerHeader> headers;
  const fs::path database = cursor_state_db_path();
  if (!is_regular_file_nothrow(database)) {
    detail = "Cursor global state database was not found: " + database.string();
    return headers;
  }
  try {
    read_composer_headers_from(database, headers);
  } catch (const std::exception& error) {
    // Headers merged before the failure are still returned, so a filled detail does not mean an
    // empty list.
    detail = std::string("Cursor native SQLite inventory query failed: ") + error.what();
    return headers;
  }
  if (headers.empty()) {
    detail = "Cursor composer headers were not found in composerHeaders or ItemTable.";
  }
  return headers;
}

// Only the argument is trimmed, as merging has already stored trimmed ids. The caller gets a copy.
std::optional<CursorComposerHeader> find_composer_header(
    const std::vector<CursorComposerHeader>& headers, const std::string& composer_id) {
  const std::string id = trim_ascii(composer_id);
  for (const CursorComposerHeader& header : headers) {
    if (header.composer_id == id) return header;
  }
  return std::nullopt;
}

// A missing key, a value that is not an array or a document that is not an object gives an empty
// list, and elements that are not objects are skipped.
std::vector<nlohmann::json> json_member_objects(const nlohmann::json& document,
                                                std::string_view key) {
  std::vector<nlohmann::json> objects;
  if (!document.is_object()) return objects;
  const auto array = document.find(key);
  if (array == document.end() || !array->is_array()) return objects;
  for (const nlohmann::json& element : *array) {
    if (element.is_object()) objects.push_back(element);
  }
  return objects;
}

std::vector<std::string> extract_json_array_objects(const std::string& text,
                                                    const std::string& key) {
  std::vector<std::string> objects;
  // The document's own members are walked, none nested deeper is looked at; a file cut short
  // while it is written still gives the objects before the cut.
  walk_json_object(text, skip_json_space(text, 0), [&](std::string_view name, std::size_t at) {
    // Returning the end of the value moves the walk on to the next member. The first match stops
    // it, so a repeated key further on is not read.
    if (name != key) return json_value_end(text, at);
    objects = json_array_object_texts(text, at);
    return kStopJsonWalk;
  });
  return objects;
}

}  // namespace tamrel
