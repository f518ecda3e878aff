// Small helpers on UTF-8 byte strings: trimming, case, splitting, UTF-8 repair, JSON escaping,
// display-name keys, random ids, UTC time stamps and reading standard input.
// None of them looks at a locale or throws for bad input.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

// ASCII white space: space, \t, \n, \v, \f, \r. No locale is consulted.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Removes leading and trailing ASCII white space only.
std::string trim_ascii(std::string text);
// The same without a copy, for per-row hot paths.
constexpr std::string_view trimmed_view(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}
constexpr bool is_blank(std::string_view text) {
  return trimmed_view(text).empty();
}
// Maps A-Z to a-z; every other byte is kept.
std::string to_lower_ascii(std::string text);
// Equal after mapping A-Z to a-z on both sides.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
// Cuts at every separator; empty fields are kept, and an empty text gives one empty field.
std::vector<std::string> split_string(std::string_view text, char separator);
std::string join_strings(const std::vector<std::string>& parts, std::string_view separator);

// The length of the well-formed UTF-8 sequence that starts at `at` (< text.size()): no
// overlong form, no surrogate, nothing past U+10FFFF, nothing cut by the end; 0 when none does.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);
bool utf8_is_valid(std::string_view text);
// Replaces each byte that does not begin a well-formed sequence with U+FFFD.
std::string utf8_repair(std::string_view text);
// The body of a JSON string for the repaired text, without the surrounding quotes.
std::string json_escape(std::string_view text);
// The same, appended to `out`.
void append_json_escaped(std::string& out, std::string_view text);
// Appends "key":"value" (value escaped) to a hand-built JSON object that starts with "{",
// with a comma before every member but the first.
void append_json_string_member(std::string& out, std::string_view key, std::string_view value);

// 8-4-4-4-12 hexadecimal digits (either case) joined by "-", nothing else.
bool is_uuid_text(std::string_view text);

// Comparison key of an agent display name: trimmed, lower-cased, one trailing " agent" removed.
std::string display_name_key(std::string display_name);

// Tabs and line ends as blanks, trimmed, and cut to `limit` bytes with "..." appended when
// longer (the cut may split a UTF-8 character): process output inside one-line evidence.
std::string one_line_excerpt(std::string text, std::size_t limit);
// Every byte but A-Z, a-z, 0-9 and "-._~" as "%" and two upper-case hexadecimal digits.
std::string percent_encode_uri_component(std::string_view text);
// 32 lower-case hexadecimal digits from the operating system's random source.
std::string random_hex_id();
// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_timestamp();
// That form for any time.
std::string format_utc_timestamp(std::chrono::sys_seconds time);
// Everything on standard input; CR LF pairs arrive as LF.
std::string read_all_stdin();

}  // namespace tamrel
