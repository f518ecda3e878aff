// Readers that pick one value out of a JSON text. Each parses the text itself (strict: one
// document, no comments) through `parse_untrusted_json` and answers with a fallback instead of
// failing; only errors that are not the JSON library's (exhausted memory) leave them.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/text.h"

namespace tamrel {

// Deepest nesting of arrays and objects accepted from outside; dumping, copying and comparing a
// value recurse once per level, so anything deeper is refused before it is parsed.
inline constexpr int kMaxJsonDepth = 512;

// The deepest nesting of "[" and "{" in the text, counted in one pass without recursion; brackets
// inside strings (escapes included) do not count. The scan stops once `stop_above` is passed.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_above = SIZE_MAX);

// The offset just past the JSON value that starts exactly at `start`, or npos when no value ends
// there: the text ends first, a closer does not match its opener ("[}"), or the byte at `start`
// cannot open a value (white space, ",", ":", "]", "}", "/"). A backslash in a string escapes the
// next byte whatever it is; brackets inside strings do not count. A bare word (number, true, null,
// or any other) runs to white space or a structural byte, "/" included: no scalar holds one and a
// comment may follow. Only the structure is read; what the brackets hold is not validated.
// No recursion: nesting costs one byte of memory per level.
// With `comments`, "//" and "/* */" comments between a container's values are stepped over, as
// the editors' own configuration files hold them.
// With `max_depth`, a container nested deeper than that (the value itself at depth 1) gives npos.
std::size_t json_value_end(std::string_view text, std::size_t start, bool comments = false,
                           std::size_t max_depth = SIZE_MAX);

// The first offset at or after `at` that is not JSON white space (space, tab, line feed,
// carriage return).
constexpr std::size_t skip_json_space(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
    ++at;
  return at;
}

// A key's body decoded into `scratch`; nullopt when it is no valid JSON string body.
std::optional<std::string_view> decode_json_key(std::string_view body, std::string& scratch);
// True when the body of a string (the bytes between its quotes) is printable ASCII without a
// backslash, so that it is its own decoded text. `readable_end`, when given, is the end of the
// text the body lies in: the bytes up to it may be read (and are ignored) to test it faster.
bool plain_json_string_body(std::string_view body, const char* readable_end = nullptr);
// The decoded key whose quotes stand at `open` and `end` - 1: the text between them when it is
// plain printable ASCII (the walks' common case), else decode_json_key's.
inline std::optional<std::string_view> json_key_text(std::string_view text, std::size_t open,
                                                     std::size_t end, std::string& scratch) {
  const std::string_view body = text.substr(open + 1, end - open - 2);
  if (plain_json_string_body(body, text.data() + text.size())) return body;
  return decode_json_key(body, scratch);
}

// What a walk_json_object member answers to end the walk there, as a success.
inline constexpr std::size_t kStopJsonWalk = std::string_view::npos - 1;

// Walks the members of the object whose "{" is at `open`: `member(key, at)` is given each key,
// decoded, and the offset at which its value starts, and answers the offset just past that value
// (json_value_end's, or its own walk's when it reads the value itself), npos for a fault, or
// kStopJsonWalk. Answers the offset just past the object's "}" (or kStopJsonWalk), npos when
// `open` holds no "{", a key is no string, a colon or comma is missing or a value does not end.
template <typename Member>
std::size_t walk_json_object(std::string_view text, std::size_t open, Member&& member) {
  constexpr std::size_t npos = std::string_view::npos;
  if (open >= text.size() || text[open] != '{') return npos;
  std::size_t at = skip_json_space(text, open + 1);
  if (at < text.size() && text[at] == '}') return at + 1;
  std::string scratch;
  for (;;) {
    if (at >= text.size() || text[at] != '"') return npos;
    const std::size_t key_end = json_value_end(text, at);
    if (key_end == npos) return npos;
    const std::optional<std::string_view> key = json_key_text(text, at, key_end, scratch);
    if (!key) return npos;
    at = skip_json_space(text, key_end);
    if (at >= text.size() || text[at] != ':') return npos;
    at = skip_json_space(text, at + 1);
    const std::size_t value_end = member(*key, at);
    if (value_end == npos || value_end == kStopJsonWalk) return value_end;
    at = skip_json_space(text, value_end);
    if (at < text.size() && text[at] == ',') {
      at = skip_json_space(text, at + 1);
      continue;
    }
    return at < text.size() && text[at] == '}' ? at + 1 : npos;
  }
}

// Calls `member(key, value)` for each member of the one object `text` holds, white space around it
// allowed, with the key decoded and the value's text as it stands; `member` may answer false to
// stop the walk there (the walk then answers true). Only the object's own quotes, colons and
// commas are read: each value is stepped over whole (json_value_end), so the members a caller
// skips cost no parse. False when `text` is no object, a key is no string, a colon or comma is
// missing, a value does not end, text follows the object, or a value nests deeper than
// `max_depth` counting the object itself; the members before the fault have been called.
template <typename Member>
bool for_each_json_member(std::string_view text, Member&& member,
                          std::size_t max_depth = kMaxJsonDepth) {
  if (max_depth == 0) return false;
  const std::size_t end =
      walk_json_object(text, skip_json_space(text, 0), [&](std::string_view key, std::size_t at) {
        const std::size_t value_end = json_value_end(text, at, false, max_depth - 1);
        if (value_end == std::string_view::npos) return value_end;
        const std::string_view value = text.substr(at, value_end - at);
        if constexpr (std::is_same_v<decltype(member(key, value)), bool>) {
          if (!member(key, value)) return kStopJsonWalk;
        } else {
          member(key, value);
        }
        return value_end;
      });
  if (end == kStopJsonWalk) return true;
  return end != std::string_view::npos && skip_json_space(text, end) == text.size();
}

// The same walk over the elements of the one array `text` holds: `element(value)`.
template <typename Element>
bool for_each_json_element(std::string_view text, Element&& element,
                           std::size_t max_depth = kMaxJsonDepth) {
  std::size_t at = skip_json_space(text, 0);
  if (at >= text.size() || text[at] != '[' || max_depth == 0) return false;
  at = skip_json_space(text, at + 1);
  if (at < text.size() && text[at] == ']') return skip_json_space(text, at + 1) == text.size();
  for (;;) {
    const std::size_t value_end = json_value_end(text, at, false, max_depth - 1);
    if (value_end == std::string_view::npos) return false;
    const std::string_view value = text.substr(at, value_end - at);
    if constexpr (std::is_same_v<decltype(element(value)), bool>) {
      if (!element(value)) return true;
    } else {
      element(value);
    }
    at = skip_json_space(text, value_end);
    if (at < text.size() && text[at] == ',') {
      at = skip_json_space(text, at + 1);
      continue;
    }
    return at < text.size() && text[at] == ']' && skip_json_space(text, at + 1) == text.size();
  }
}

// The texts of the object elements of the array whose "[" is at `open`, read up to its "]" or to
// the first element that does not end; elements of other kinds are stepped over.
std::vector<std::string> json_array_object_texts(std::string_view text, std::size_t open);

// The one parse for JSON that comes from outside (peers, hosts, provider files, request files):
// nullopt for text that is not one strict JSON document or nests deeper than kMaxJsonDepth.
std::optional<nlohmann::json> parse_untrusted_json(std::string_view text);
// The same with null for a refused text, for readers that parse a text once and read several
// members from it: every member of null reads as missing.
nlohmann::json parse_untrusted_json_or_null(std::string_view text);

// Whether the parse above takes the number `number` (a text its grammar allows): the parse
// reads every number as a double where it is no 64-bit integer and refuses one that overflows
// (1e400, or an integer of 310 digits), while one that underflows reads as 0. Every strict
// reader that steps over numbers without the parse judges them by this.
bool json_number_in_range(std::string_view number);

bool is_json_object_text(std::string_view text);
bool is_valid_json_text(std::string_view text);

// A string member's decoded value; any other member's compact JSON (3, null, true, [..]).
// Empty when the text is not an object, the member is missing, or the text does not parse.
std::string json_string_field(std::string_view text, std::string_view name);
// Booleans, integers (non-zero is true) and the strings true/1/yes and false/0/no in any case
// and trimmed; everything else gives `default_value`.
bool json_bool_field(std::string_view text, std::string_view name, bool default_value);
// The member's text read as a leading decimal number (trailing text ignored); a missing member,
// a text that does not start with a number, or a value out of range gives the default.
int32_t json_int_member_or(std::string_view json_text, std::string_view name,
                           int32_t default_value);
int64_t json_int64_member_or(std::string_view json_text, std::string_view name,
                             int64_t default_value);
// The same reading of a text already taken out of its document.
template <typename Integer>
Integer leading_decimal_or(std::string_view value, Integer default_value) {
  value = trimmed_view(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  Integer number = 0;
  const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || stop == value.data()) return default_value;
  return number;
}
// The member's compact JSON (a string keeps its quotes); nullopt when there is none.
std::optional<std::string> json_field_dump(std::string_view text, std::string_view name);
// Every member of the top-level object, values as json_string_field forms them.
std::map<std::string, std::string> json_object_to_string_map(std::string_view text);
// The text decoded as the body of a JSON string; empty when it is not a valid body.
std::string json_unescape_string(std::string_view text);
// find_json_string_member_deep over the parsed text.
std::string find_json_string_deep(std::string_view text, std::string_view name);

// The same two readers over a document parsed once, for callers that read many members; a
// document that is no object has no members.
std::string json_member_text(const nlohmann::json& document, std::string_view name);
bool json_member_bool(const nlohmann::json& document, std::string_view name, bool default_value);
template <typename Integer>
Integer json_member_int_or(const nlohmann::json& document, std::string_view name,
                           Integer default_value) {
  return leading_decimal_or<Integer>(json_member_text(document, name), default_value);
}

// The string reached from `document` through the member names of `path`; empty when a step is
// missing or the value is no string.
std::string json_string_at(const nlohmann::json& document,
                           std::initializer_list<std::string_view> path);

// The compact JSON of the top-level member `key`, or empty.
std::string json_string_member_or_empty(std::string_view text, std::string_view key);
// An object's own string member `key` wins (even when empty); otherwise member values in name
// order and array elements in order are searched the same way, and the first non-empty result
// wins. Empty when nothing is found.
std::string find_json_string_member_deep(const nlohmann::json& value, std::string_view key);
std::string find_json_string_member_deep_in_text(std::string_view text, std::string_view key);
// The compact JSON of each element of an array text; empty for anything else.
std::vector<std::string> json_array_item_texts(std::string_view text);
// The member names of an object text in ascending byte order; empty for anything else.
std::vector<std::string> json_object_keys(std::string_view text);
// The strings of an array text whose elements are all strings; empty for anything else.
std::vector<std::string> json_string_array_items(std::string_view text);

// The "sha256" of the artifact object whose "logical_name" is `logical_name`; works on the text
// so that a manifest with other broken parts still answers. Empty when there is none.
std::string find_manifest_artifact_sha256(const std::string& manifest_text,
                                          const std::string& logical_name);

}  // namespace tamrel
