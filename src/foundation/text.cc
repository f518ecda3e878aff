/*
 * Checks, cleans, splits and formats text for the rest of the program. The UTF-8 functions build
 * on each other: utf8_sequence_length judges one sequence, the validity check and the repair walk
 * a text with it, and the JSON escaping repairs its input before it escapes. Case folding touches
 * ASCII letters only and works byte by byte, so it leaves multi-byte characters as they are. The
 * functions keep no state between calls.
 */
#include "foundation/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>

#include "foundation/digest.h"

namespace tamrel {
namespace {

bool in_range(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

}  // namespace

// Gives the length, 1 to 4, of the well-formed sequence at `at`, or 0 when there is none. `at`
// must lie inside the text, as its byte is read without a check. The lead byte narrows the range
// of the second byte, and that rules out overlong forms, surrogates and values past U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t remaining = text.size() - at;
  if (lead <= 0x7F) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (in_range(lead, 0xC2, 0xDF)) {
    return remaining >= 2 && in_range(byte(at + 1), 0x80, 0xBF) ? 2 : 0;
  }
  if (in_range(lead, 0xE0, 0xEF)) {
    if (remaining < 3) return 0;
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would be a
    // surrogate, as ED A0 80 spells U+D800.
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return in_range(byte(at + 1), low, high) && in_range(byte(at + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in_range(lead, 0xF0, 0xF4)) {
    if (remaining < 4) return 0;
    // After F0 a second byte below 90 would be overlong; F4 8F BF BF is U+10FFFF, the last code
    // point.
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return in_range(byte(at + 1), low, high) && in_range(byte(at + 2), 0x80, 0xBF) &&
                   in_range(byte(at + 3), 0x80, 0xBF)
               ? 4
               : 0;
  }
  // Left over are the continuation bytes 80 to BF, C0, C1 and F5 to FF, none of which can lead a
  // sequence.
  return 0;
}

std::string trim_ascii(std::string text) {
  size_t end = text.size();
  while (end > 0 && is_ascii_space(text[end - 1])) --end;
  // The tail goes first, so the erase at the front has fewer bytes to move. A text of nothing but
  // space is already empty here.
  text.erase(end);
  size_t begin = 0;
  while (begin < text.size() && is_ascii_space(text[begin])) ++begin;
  text.erase(0, begin);
  return text;
}

std::string to_lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// N separators give N + 1 fields, empty ones included: "a,,b" yields "a", "" and "b", and an empty
// text yields one empty field.
std::vector<std::string> split_string(std::string_view text, char separator) {
  std::vector<std::string> fields;
  while (true) {
    size_t at = text.find(separator);
    // When no separator is left, `at` is npos and substr takes the whole rest, so the last field
    // is stored before the return.
    fields.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}

std::string join_strings(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.append(separator);
    joined.append(parts[i]);
  }
  return joined;
}

bool utf8_is_valid(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    size_t length = utf8_sequence_length(text, at);
    // Must come before the addition: a length of 0 would leave the loop on the same byte forever.
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string utf8_repair(std::string_view text) {
  // Most texts need no repair: one pass to see it, and a copy.
  if (utf8_is_valid(text)) return std::string(text);
  std::string repaired;
  repaired.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
      // One U+FFFD for each bad byte, moving on by one byte only, so that a sound character right
      // after it survives. A cut-off E2 82 becomes two of them.
      repaired.append("\xEF\xBF\xBD");
      ++at;
    } else {
      repaired.append(text.substr(at, length));
      at += length;
    }
  }
  return repaired;
}

// Appends the body only; the quotes around it are the caller's. Invalid UTF-8 is replaced rather
// than refused, so the appended text is valid whatever comes in.
void append_json_escaped(std::string& out, std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  // Most texts are plain ASCII that needs nothing: one pass to see it, and a copy.
  if (std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
      })) {
    out.append(text);
    return;
  }
  const std::string repaired = utf8_repair(text);
  for (char c : repaired) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += digits[byte >> 4];
          out += digits[byte & 15];
        } else {
          out += c;
        }
    }
  }
}

std::string json_escape(std::string_view text) {
  std::string escaped;
  append_json_escaped(escaped, text);
  return escaped;
}

// Reduces a name to the form in which variants match: "Build  Agent " and "build" both give
// "build". Only one suffix is taken off, so "x agent agent" gives "x agent", and a name that is
// just "Agent" stays "agent".
std::string display_name_key(std::string display_name) {
  std::string key = to_lower_ascii(trim_ascii(std::move(display_name)));
  constexpr std::string_view suffix = " agent";
  if (key.size() > suffix.size() && key.ends_with(suffix)) {
    key.erase(key.size() - suffix.size());
    key = trim_ascii(std::move(key));
  }
  return key;
}

// Checks the shape only, 8-4-4-4-12 hex digits in either case; version and variant digits are not
// looked at.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash_position ? c != '-' : !hex) return false;
  }
  return true;
}

std::string random_hex_id() {
  return random_hex_bytes(16);
}

std::string utc_timestamp() {
  return format_utc_timestamp(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::string format_utc_timestamp(std::chrono::sys_seconds time) {
  // Civil calendar arithmetic from the standard library: no time zone data, no OS call.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  // `day` was rounded down, so the difference lies between 0 and 24 hours even for times before
  // 1970.
  const std::chrono::hh_mm_ss clock(time - day);
  const int year = static_cast<int>(date.year());
  if (year >= 0 && year <= 9999) {
    // Every log line carries one: digits set in place, without the formatter.
    std::string text = "0000-00-00T00:00:00Z";
    // Writes exactly two digits, so the value must be from 0 to 99; the year goes in as two
    // halves, 2026 as 20 and 26.
    const auto two = [&text](std::size_t at, long value) {
      text[at] = static_cast<char>('0' + value / 10);
      text[at + 1] = static_cast<char>('0' + value % 10);
    };
    two(0, year / 100);
    two(2, year % 100);
    two(5, static_cast<unsigned>(date.month()));
    two(8, static_cast<unsigned>(date.day()));
    two(11, clock.hours().count());
    two(14, clock.minutes().count());
    two(17, clock.seconds().count());
    return text;
  }
  // Only years outside 0 to 9999 get here. A sign and five year digits make 22 characters, well
  // within the buffer, so `length` covers the whole text.
  char text[48];
  const int length = std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()));
  return std::string(text, static_cast<std::size_t>(length));
}

std::string read_all_stdin() {
  std::string raw((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Drops a carriage return only when a line feed follows directly; a lone one is kept, and
    // "\r\r\n" becomes "\r\n".
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  return text;
}

void append_json_string_member(std::string& out, std::string_view key, std::string_view value) {
  // `out` must already hold the opening brace: a size of 1 means no member yet, and anything
  // longer needs a comma. The key is written as it is, so it must need no escaping.
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":\"";
  append_json_escaped(out, value);
  out += '"';
}

std::string one_line_excerpt(std::string text, std::size_t limit) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  text = trim_ascii(std::move(text));
  // The limit counts bytes after trimming, and the dots come on top, so a shortened result has
  // limit + 3 bytes.
  if (text.size() > limit) {
    text.resize(limit);
    text += "...";
  }
  return text;
}

std::string percent_encode_uri_component(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // These are the unreserved characters of RFC 3986. Everything else is encoded byte by byte: a
    // space becomes %20, a slash %2F, and a two-byte character such as C3 A9 becomes %C3%A9.
    bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                 (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                 byte == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace tamrel
