// Users' JSON files kept as text: the top-level object cut into members whose values stay raw
// JSON text, written back with only the owned members changed, plus the string quoting of the
// installer's own JSON documents. Pure text functions: no file access, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrel {

// One member of an object: the decoded key and the value's raw text as it stood in the input.
struct JsonMemberText {
  std::string key;
  std::string value;
};

// Half-open byte ranges of the top-level elements of a container.
using JsonElementSpans = std::vector<std::pair<std::size_t, std::size_t>>;

// A text the reader cannot read; the message is one of the four below, the offset where the
// reader stopped.
class JsonTextError : public std::runtime_error {
 public:
  JsonTextError(const char* message, std::size_t offset)
      : std::runtime_error(message), offset_(offset) {}
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

// Where one member stands in the text: its key's opening quote, its raw value, and the comma
// after it (npos when none follows).
struct JsonMemberSpan {
  std::string key;
  std::size_t key_start = 0;
  std::size_t value_start = 0;
  std::size_t value_end = 0;
  std::size_t comma = std::string_view::npos;
};

// An object's braces and members as offsets into the text it was read from.
struct JsonObjectSpans {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<JsonMemberSpan> members;
};

// A 1-based line and column of an offset, for messages.
struct JsonTextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

// The members of the text's top-level object, in order, duplicates kept. Tolerates "//" and
// "/* */" comments and byte-order marks wherever whitespace may stand, a trailing comma, a
// missing comma between members and text after the object. Throws JsonTextError "JSON root is
// not an object", "JSON object key expected", "JSON object colon expected" or "JSON object did
// not terminate".
std::vector<JsonMemberText> parse_json_object_text(std::string_view text);
// The same reading of the object that starts at `start` (after whitespace), kept as offsets.
JsonObjectSpans parse_json_object_spans(std::string_view text, std::size_t start);
// The text without one member of the object and the separator that belongs to it; every other
// byte, comments included, stays. A member on lines of its own goes with those lines.
std::string remove_json_member(std::string_view text, const JsonObjectSpans& object,
                               std::size_t index);
// The text with a member appended as the object's last, in the text's own line breaks: on a
// line of its own at `indent` spaces when the closing brace stands on its own line, else just
// before it. A trailing comma stays the object's habit. remove_json_member of the new member
// gives back the text as it was.
std::string append_json_member(std::string_view text, const JsonObjectSpans& object,
                               std::string_view key, std::string_view raw_value,
                               std::int32_t indent);
JsonTextPosition json_text_position(std::string_view text, std::size_t offset);
// "{", one member per line at indent + 2 spaces with the raw values as stored, indent spaces
// and "}" (no line feed after it).
std::string format_json_object_members(const std::vector<JsonMemberText>& members,
                                       std::int32_t indent);
// The first member's string decoded, or its trimmed raw text when it is no string; empty when
// there is no such member or its escapes are invalid.
std::string json_member_string(const std::vector<JsonMemberText>& members, std::string_view name);
std::vector<std::string> json_member_string_array(const std::vector<JsonMemberText>& members,
                                                  std::string_view name);
// The string elements of an array text; other elements are skipped.
std::vector<std::string> parse_json_string_array(std::string_view text);
// The text in double quotes, its body written by json_escape.
std::string quote_json_string(std::string_view text);
// The offset just past the value at `index` (whitespace skipped first).
std::size_t skip_json_value(std::string_view text, std::size_t index);
// The first offset at or after `index` that is neither whitespace nor a byte-order mark.
std::size_t skip_json_whitespace(std::string_view text, std::size_t index);
// The top-level elements of the first container opened by `open` and closed by `close`.
JsonElementSpans json_container_element_spans(std::string_view text, char open, char close);

}  // namespace tamrel
