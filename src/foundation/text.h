// Small helpers on UTF-8 byte strings: trimming, case, splitting, UTF-8 repair, JSON escaping,
// display-name keys, random ids, UTC time stamps and reading standard input.
// None of them looks at a locale or throws for bad input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r) only.
std::string trim_ascii(std::string text);
// Maps A-Z to a-z; every other byte is kept.
std::string to_lower_ascii(std::string text);
// Cuts at every separator; empty fields are kept, and an empty text gives one empty field.
std::vector<std::string> split_string(std::string_view text, char separator);
std::string join_strings(const std::vector<std::string>& parts, std::string_view separator);

bool utf8_is_valid(std::string_view text);
// Replaces each byte that does not begin a well-formed sequence with U+FFFD.
std::string utf8_repair(std::string_view text);
// The body of a JSON string for the repaired text, without the surrounding quotes.
std::string json_escape(std::string_view text);
// Appends "key":"value" (value escaped) to a hand-built JSON object that starts with "{",
// with a comma before every member but the first.
void append_json_string_member(std::string& out, std::string_view key, std::string_view value);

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
// Everything on standard input; CR LF pairs arrive as LF.
std::string read_all_stdin();

}  // namespace tamrel
