// Users' JSON files kept as text: the top-level object cut into members whose values stay raw
// JSON text, written back with only the owned members changed, plus the string quoting of the
// installer's own JSON documents. Pure text functions: no file access, no state.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The members of the text's top-level object, in order, duplicates kept. Tolerates a trailing
// comma, a missing comma between members, byte-order marks and text after the object. Throws
// std::runtime_error "JSON root is not an object", "JSON object key expected", "JSON object
// colon expected" or "JSON object did not terminate".
std::vector<JsonMemberText> parse_json_object_text(std::string_view text);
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
// A string literal's body: \b \t \n \f \r \" \\ escaped, other control bytes as a space.
std::string escape_json_string(std::string_view text);
std::string quote_json_string(std::string_view text);
// The offset just past the value at `index` (whitespace skipped first).
std::size_t skip_json_value(std::string_view text, std::size_t index);
// The first offset at or after `index` that is neither whitespace nor a byte-order mark.
std::size_t skip_json_whitespace(std::string_view text, std::size_t index);
// The top-level elements of the first container opened by `open` and closed by `close`.
JsonElementSpans json_container_element_spans(std::string_view text, char open, char close);

}  // namespace tamrel
