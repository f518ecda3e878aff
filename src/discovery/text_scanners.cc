/*
 * Pulls single values out of provider text by searching characters and lines instead of parsing
 * the whole. The JSON-like search collects a quoted string and decodes it at the end; the
 * YAML-like search picks a line and hands its rest to the unquoting function. A key that is not
 * found gives an empty string.
 */
#include "discovery/text_scanners.h"

#include "foundation/json_text.h"
#include "foundation/text.h"

namespace tamrel {

std::string find_quoted_key_string_value(const std::string& text, const std::string& key) {
  const std::string needle = "\"" + key + "\"";
  std::size_t position = 0;
  while (true) {
    std::size_t at = text.find(needle, position);
    if (at == std::string::npos) return "";
    std::size_t colon = text.find(':', at + needle.size());
    if (colon == std::string::npos) return "";
    std::size_t cursor = colon + 1;
    while (cursor < text.size() && is_ascii_space(text[cursor])) ++cursor;
    if (cursor >= text.size()) return "";
    if (text[cursor] != '"') {
      // A value that is no string does not end the search: "id": 5, "id": "x" gives x.
      position = cursor;
      continue;
    }
    std::string body;
    for (std::size_t i = cursor + 1; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\\') {
        // An escape is copied as a pair, so \" does not close the string; decoding waits until the
        // whole body is known.
        if (i + 1 >= text.size()) return "";
        body += c;
        body += text[++i];
        continue;
      }
      if (c == '"') return trim_ascii(json_unescape_string(body));
      body += c;
    }
    return "";
  }
}

std::string find_yaml_key_value(const std::string& text, const std::string& key) {
  const std::string prefix = to_lower_ascii(key) + ":";
  for (const std::string& line : split_string(text, '\n')) {
    std::string trimmed = trim_ascii(line);
    // Only the comparison uses lowered text; the value is cut from the original line and keeps its
    // case.
    if (to_lower_ascii(trimmed).starts_with(prefix)) {
      return unquote_yaml_scalar(trimmed.substr(prefix.size()));
    }
  }
  return "";
}

std::string unquote_yaml_scalar(const std::string& text) {
  std::string trimmed = trim_ascii(text);
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
    return trim_ascii(json_unescape_string(trimmed.substr(1, trimmed.size() - 2)));
  }
  if (trimmed.size() >= 2 && trimmed.front() == '\'' && trimmed.back() == '\'') {
    return trim_ascii(trimmed.substr(1, trimmed.size() - 2));
  }
  return trimmed;
}

}  // namespace tamrel
