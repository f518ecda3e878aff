/*
 * Reads and writes the small files kept per Antigravity CLI conversation: the title in the
 * annotation file of `agy`, and the workspace record under the state root. Writers validate the
 * id, create the folders, replace the file through a temporary one and then read it back, so
 * success means that the readers see the new value. Lookup of a workspace prefers the own record
 * and falls back to the cache of `agy`, storing what it finds there. A title change can be undone
 * from a snapshot taken by the caller.
 */
#include "providers/antigravity/antigravity_cli_files.h"

#include <system_error>
#include <vector>

#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "providers/antigravity/antigravity_cli_locations.h"
#include "providers/antigravity/journal/operation_journal_queries.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Returns false in every case, so a caller can set the error and leave in one statement.
bool fail(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

// An error during the query counts as no folder.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return is_existing_directory_nothrow(path, ec) && !ec;
}

bool make_folders(const fs::path& folder, const std::string& failure_text, std::string& error) {
  if (const platform::SysError made = platform::create_private_directories(folder))
    return fail(error, failure_text + platform::system_message(made.code));
  return true;
}

// Lines split at line feeds; the empty text after a final line feed is no line.
std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines = split_string(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

fs::path antigravity_cli_annotation_path(const std::string& conversation_id) {
  return antigravity_cli_data_directory() / "annotations" /
         (trim_ascii(conversation_id) + ".pbtxt");
}

fs::path antigravity_cli_workspace_record_path(const std::string& conversation_id) {
  return resolve_state_root() / "providers" / "antigravity_cli" / "conversations" /
         trim_ascii(conversation_id) / "workspace.txt";
}

// Takes the first "title:" line, strips one pair of quotes and then resolves the escapes: title:"a
// \"b\"" gives a "b". Without such a line the result is empty.
std::string read_antigravity_cli_title(const std::string& conversation_id) {
  for (const std::string& raw :
       split_string(read_file_text(antigravity_cli_annotation_path(conversation_id)), '\n')) {
    const std::string line = trim_ascii(raw);
    if (!line.starts_with("title:")) continue;
    // The six characters are "title:". The quotes are optional, and the size test keeps a lone
    // quote from being taken for a pair.
    std::string value = trim_ascii(line.substr(6));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return unescape_backslash_sequences(value);
  }
  return {};
}

// The file maps a workspace to its conversation; the result is turned round. Values that are not
// UUIDs are dropped, and if two workspaces name the same conversation, the one visited last
// remains.
std::map<std::string, std::string> read_antigravity_cli_last_conversations() {
  std::map<std::string, std::string> by_conversation;
  const std::string text =
      read_file_text(antigravity_cli_data_directory() / "cache" / "last_conversations.json");
  if (text.empty()) return by_conversation;
  for (const auto& [workspace, value] : json_object_to_string_map(text)) {
    const std::string id = trim_ascii(value);
    if (is_uuid_text(id)) by_conversation[id] = workspace;
  }
  return by_conversation;
}

// Gives an empty path for an id that is not a UUID, and when neither source names a folder that
// still exists. A record whose folder has gone does not end the search; the cache is tried next.
fs::path resolve_antigravity_cli_workspace(const std::string& conversation_id) {
  if (!is_uuid_text(conversation_id)) return {};
  const std::string recorded =
      trim_ascii(read_file_text(antigravity_cli_workspace_record_path(conversation_id)));
  if (!recorded.empty() && is_folder(recorded)) return recorded;

  const std::map<std::string, std::string> cache = read_antigravity_cli_last_conversations();
  const auto found = cache.find(conversation_id);
  if (found == cache.end() || is_blank(found->second)) return {};
  const fs::path workspace = trim_ascii(found->second);
  if (!is_folder(workspace)) return {};
  std::string ignored;
  // Stores the cache entry as a record, so later lookups no longer depend on the cache. A failed
  // write does not matter here, as the workspace itself was found.
  write_antigravity_cli_workspace_record(conversation_id, workspace, ignored);
  return workspace;
}

bool write_antigravity_cli_workspace_record(const std::string& conversation_id,
                                            const fs::path& workspace, std::string& error) {
  const std::string id = trim_ascii(conversation_id);
  if (!is_uuid_text(id) || workspace.empty())
    return fail(error, "valid conversation id and workspace are required");
  std::error_code ec;
  // Normalised as text only: "/a/b/../c" becomes "/a/c", and symbolic links are not resolved.
  fs::path normal = fs::absolute(workspace, ec).lexically_normal();
  // "a/b/" and "a/b/." are recorded as "a/b".
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  // Also catches a failure of fs::absolute() above, which leaves an empty path behind.
  if (ec || !is_folder(normal))
    return fail(error, "Antigravity CLI workspace does not exist: " + workspace.string());
  const fs::path record = antigravity_cli_workspace_record_path(id);
  if (!make_folders(record.parent_path(),
                    "could not create Antigravity CLI workspace record directory: ", error))
    return false;
  if (!replace_file_write_through(record, normal.string() + "\n", ".tamrel-new-",
                                  "could not write Antigravity CLI workspace record: ", error))
    return false;
  // The comparison is made on trimmed text because the record ends with a line feed.
  if (trim_ascii(read_file_text(record)) != normal.string())
    return fail(error, "Antigravity CLI workspace record readback did not match");
  return true;
}

std::string escape_annotation_text(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t':
        escaped += "\\t";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Replaces the title and keeps the other lines of the annotation. The conversation must already
// have its database, so no annotation is made for an unknown id.
bool write_antigravity_cli_title(const std::string& conversation_id, const std::string& title,
                                 std::string& error) {
  const std::string id = trim_ascii(conversation_id);
  const std::string wanted = trim_ascii(title);
  if (!is_uuid_text(id) || wanted.empty())
    return fail(error, "valid conversation id and title are required");
  const fs::path database = antigravity_cli_conversation_database_path(id);
  if (!is_regular_file_nothrow(database))
    return fail(error, "Antigravity CLI conversation DB does not exist: " + database.string());
  const fs::path annotation = antigravity_cli_annotation_path(id);
  if (!make_folders(annotation.parent_path(),
                    "could not create Antigravity CLI annotations directory: ", error))
    return false;

  // The new title goes first, where the reader looks first. Every older title line is dropped
  // below, so exactly one remains.
  std::string text = "title:\"" + escape_annotation_text(wanted) + "\"\n";
  for (const std::string& line : text_lines(read_file_text(annotation))) {
    if (!trim_ascii(line).starts_with("title:")) text += line + "\n";
  }
  if (!replace_file_write_through(annotation, text, ".tamrel-new-",
                                  "could not write Antigravity CLI title file: ", error))
    return false;
  // Read through the normal reader, which also proves that escaping and unescaping fit together
  // for this title.
  if (read_antigravity_cli_title(id) != wanted)
    return fail(error, "Antigravity CLI title readback did not match the requested title");
  return true;
}

// Brings back the state before a title change: the old bytes if the file existed, otherwise no
// file. `existed` and `snapshot` must have been taken before that change.
bool restore_antigravity_cli_annotation(const std::string& conversation_id, bool existed,
                                        const std::string& snapshot, std::string& error) {
  const fs::path annotation = antigravity_cli_annotation_path(conversation_id);
  if (existed) {
    if (!replace_file_write_through(
            annotation, snapshot, ".tamrel-rollback-",
            "could not write Antigravity CLI annotation rollback file: ", error))
      return false;
    std::string read_error;
    // The text alone is not enough: with an empty snapshot, a failed read that returns nothing
    // would look like a match.
    if (read_file_text(annotation, &read_error) != snapshot || !read_error.empty())
      return fail(error, "Antigravity CLI annotation rollback readback did not match");
    return true;
  }
  std::error_code ec;
  fs::remove(annotation, ec);
  // A file that is already gone is the wanted state, not a failure.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(error,
                "could not remove the newly-created Antigravity CLI annotation: " + ec.message());
  return true;
}

// The new bytes go to a temporary name next to the target, such as "workspace.txt.tamrel-new-" and
// a random id. The random part keeps two writers from sharing one temporary file, and the error
// text names that file, not the target.
bool replace_file_write_through(const fs::path& target, std::string_view bytes,
                                const std::string& temp_marker, const std::string& failure_text,
                                std::string& error) {
  const std::string temp_name = target.filename().string() + temp_marker + random_hex_id();
  if (const platform::SysError failed =
          platform::publish_file(target, bytes, {.temp_name = temp_name}))
    return fail(error, failure_text + (target.parent_path() / temp_name).string() + ": " +
                           platform::system_message(failed.code));
  return true;
}

}  // namespace tamrel
