#include "foundation/text.h"

#include <time.h>

#include <chrono>
#include <iostream>
#include <iterator>

#include "foundation/digest.h"

namespace tamrel {
namespace {

bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool in_range(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

// Length of the well-formed UTF-8 sequence starting at `at`, or 0 when none starts there.
size_t utf8_sequence_length(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t remaining = text.size() - at;
  if (lead <= 0x7F) return 1;
  if (in_range(lead, 0xC2, 0xDF)) {
    return remaining >= 2 && in_range(byte(at + 1), 0x80, 0xBF) ? 2 : 0;
  }
  if (in_range(lead, 0xE0, 0xEF)) {
    if (remaining < 3) return 0;
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return in_range(byte(at + 1), low, high) && in_range(byte(at + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in_range(lead, 0xF0, 0xF4)) {
    if (remaining < 4) return 0;
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return in_range(byte(at + 1), low, high) && in_range(byte(at + 2), 0x80, 0xBF) &&
                   in_range(byte(at + 3), 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

}  // namespace

std::string trim_ascii(std::string text) {
  size_t end = text.size();
  while (end > 0 && is_ascii_space(static_cast<unsigned char>(text[end - 1]))) --end;
  text.erase(end);
  size_t begin = 0;
  while (begin < text.size() && is_ascii_space(static_cast<unsigned char>(text[begin]))) ++begin;
  text.erase(0, begin);
  return text;
}

std::string to_lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<std::string> split_string(std::string_view text, char separator) {
  std::vector<std::string> fields;
  while (true) {
    size_t at = text.find(separator);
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
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string utf8_repair(std::string_view text) {
  std::string repaired;
  repaired.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
      repaired.append("\xEF\xBF\xBD");
      ++at;
    } else {
      repaired.append(text.substr(at, length));
      at += length;
    }
  }
  return repaired;
}

std::string json_escape(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string repaired = utf8_repair(text);
  std::string escaped;
  escaped.reserve(repaired.size() + 8);
  for (char c : repaired) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\b':
        escaped += "\\b";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\f':
        escaped += "\\f";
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
        if (byte < 0x20) {
          escaped += "\\u00";
          escaped += digits[byte >> 4];
          escaped += digits[byte & 15];
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

std::string display_name_key(std::string display_name) {
  std::string key = to_lower_ascii(trim_ascii(std::move(display_name)));
  constexpr std::string_view suffix = " agent";
  if (key.size() > suffix.size() && key.ends_with(suffix)) {
    key.erase(key.size() - suffix.size());
    key = trim_ascii(std::move(key));
  }
  return key;
}

std::string random_hex_id() {
  return random_hex_bytes(16);
}

std::string utc_timestamp() {
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm parts;
  gmtime_r(&now, &parts);
  char text[32];
  size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

std::string read_all_stdin() {
  std::string raw((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  return text;
}

void append_json_string_member(std::string& out, std::string_view key, std::string_view value) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":\"";
  out += json_escape(value);
  out += '"';
}

std::string one_line_excerpt(std::string text, std::size_t limit) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  text = trim_ascii(std::move(text));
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
