// Cursor's composer (agent chat) headers from its global state database, in both storage
// forms: the "composerHeaders" table and the document in "ItemTable". Cursor discovery and the
// Cursor adapter share this one reader.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamrel {

struct CursorComposerHeader {
  std::string composer_id;
  std::string title;
  std::string updated_at;
  bool archived = false;
  // The storage forms the header came from, joined by "+" (discovery evidence).
  std::string source;
};

inline constexpr const char* kComposerHeadersTableSource = "composerHeaders";
inline constexpr const char* kComposerItemTableSource = "ItemTable:composer.composerHeaders";

// Adds one header object, or completes the header already listed under the same id.
void merge_composer_header(std::vector<CursorComposerHeader>& headers,
                           const nlohmann::json& header_json, const std::string& fallback_id,
                           const std::string& source = "");
// Reads both storage forms of `database` into `headers`; the SQLite reader's errors are thrown
// and leave what was read so far in `headers`.
void read_composer_headers_from(const std::filesystem::path& database,
                                std::vector<CursorComposerHeader>& headers);
// The headers of Cursor's database; never throws: a missing database, no headers or a SQLite
// error leave their text in `detail` (empty when headers were read).
std::vector<CursorComposerHeader> read_cursor_composer_headers(std::string& detail);
// The header whose id equals the trimmed id exactly.
std::optional<CursorComposerHeader> find_composer_header(
    const std::vector<CursorComposerHeader>& headers, const std::string& composer_id);

// The object elements of the parsed document's own array member `key` (not one of the same name
// nested deeper); none when the document is no object or the member no array.
std::vector<nlohmann::json> json_member_objects(const nlohmann::json& document,
                                                std::string_view key);
// The text of each object element of the array that is the document's own member `key`, read
// without a parse up to the first element that does not end (a file cut short keeps the objects
// before the cut).
std::vector<std::string> extract_json_array_objects(const std::string& text,
                                                    const std::string& key);

}  // namespace tamrel
