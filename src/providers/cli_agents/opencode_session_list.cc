/*
 * Turns the text of a session listing into OpenCodeSession rows. parse_opencode_session_list tries
 * the whole text as one JSON document and falls back to one document per line; each document goes
 * through collect_opencode_sessions, which picks out the candidate values, and
 * read_opencode_session_object, which appends a row or skips the value. Rows keep the order of the
 * input, and repeated ids are kept.
 */
#include "providers/cli_agents/opencode_session_list.h"

#include "foundation/json_text.h"
#include "foundation/text.h"
#include "providers/cli_agents/opencode_executable.h"

namespace tamrel {
namespace {

void set_error(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Called after parsing has failed, to tell text that is too deeply nested from text that is no
// JSON at all.
std::string invalid_json_reason(std::string_view line) {
  if (json_nesting_depth(line, kMaxJsonDepth) > static_cast<std::size_t>(kMaxJsonDepth))
    return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  return "not a JSON document";
}

// A number or a text member, as text; empty for anything else.
std::string scalar_text(const nlohmann::json& object, const char* name) {
  auto member = object.find(name);
  if (member == object.end()) return {};
  if (member->is_string()) return trim_ascii(member->get<std::string>());
  // Takes non-negative integers, so 1700 becomes "1700" while -3 and 1.5 give an empty text.
  if (member->is_number_unsigned()) return std::to_string(member->get<std::uint64_t>());
  return {};
}

}  // namespace

void read_opencode_session_object(std::vector<OpenCodeSession>& list, const nlohmann::json& value) {
  if (!value.is_object()) return;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return;
  OpenCodeSession session;
  session.valid = true;
  session.id = trim_ascii(id->get<std::string>());
  // The id is the one member a row must have. A missing title, directory or time, or one of the
  // wrong type, leaves that field empty and keeps the row.
  if (session.id.empty()) return;
  auto title = value.find("title");
  if (title != value.end() && title->is_string())
    session.title = trim_ascii(title->get<std::string>());
  auto directory = value.find("directory");
  if (directory != value.end() && directory->is_string())
    session.directory = path_from_utf8(trim_ascii(directory->get<std::string>()));
  session.updated = scalar_text(value, "time_updated");
  // The three places are tried in order and the first that gives a text wins: "time_updated", then
  // "updated" inside "time", then a top-level "updated".
  if (auto time = value.find("time");
      session.updated.empty() && time != value.end() && time->is_object())
    session.updated = scalar_text(*time, "updated");
  if (session.updated.empty()) session.updated = scalar_text(value, "updated");
  list.push_back(std::move(session));
}

void collect_opencode_sessions(std::vector<OpenCodeSession>& list, const nlohmann::json& document) {
  if (document.is_array()) {
    for (const nlohmann::json& element : document) read_opencode_session_object(list, element);
    return;
  }
  if (!document.is_object()) return;
  auto sessions = document.find("sessions");
  // An array under "sessions" decides even when it is empty, and the object's own "id" is then
  // ignored. With any other value there, the object itself is read as a session.
  if (sessions != document.end() && sessions->is_array()) {
    for (const nlohmann::json& element : *sessions) read_opencode_session_object(list, element);
    return;
  }
  read_opencode_session_object(list, document);
}

std::vector<OpenCodeSession> parse_opencode_session_list(const std::string& output,
                                                         std::string* error) {
  set_error(error, "");
  std::vector<OpenCodeSession> list;
  std::string text = trim_ascii(output);
  if (text.empty()) {
    set_error(error, "OpenCode session list output was empty");
    return list;
  }
  if (std::optional<nlohmann::json> whole = parse_untrusted_json(text)) {
    collect_opencode_sessions(list, *whole);
  } else {
    // JSON lines fail as a whole because a second document follows the first. The line numbers
    // reported below count blank lines but start at the first line with text, as the output was
    // trimmed before.
    std::vector<std::string> lines = split_string(text, '\n');
    for (std::size_t index = 0; index < lines.size(); ++index) {
      std::string line = trim_ascii(lines[index]);
      if (line.empty()) continue;
      std::optional<nlohmann::json> parsed = parse_untrusted_json(line);
      if (!parsed) {
        set_error(error, "OpenCode session list contains invalid JSON at line " +
                             std::to_string(index + 1) + ": " + invalid_json_reason(line));
        // One bad line discards the rows already read, so a caller gets no partial list.
        return {};
      }
      collect_opencode_sessions(list, *parsed);
    }
  }
  if (list.empty()) set_error(error, "OpenCode session list contained no valid session objects");
  return list;
}

}  // namespace tamrel
