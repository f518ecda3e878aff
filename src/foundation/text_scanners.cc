/*
 * Looks up single values by searching for the key and reading only what follows it, with no
 * document tree and no state kept between calls. The YAML lookup splits the text into lines and
 * offers the matching value first to the block-scalar reader, which needs the line index to
 * compare indentation, and otherwise to the unquoter. Both lookups return an empty string for a
 * missing key, so a caller cannot tell it from an empty value.
 */
#include "foundation/text_scanners.h"

#include <algorithm>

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
      // The value is not a string, so the search resumes here and a nested key can still match.
      // The cursor lies past the key just found, so each round advances.
      position = cursor;
      continue;
    }
    std::string body;
    for (std::size_t i = cursor + 1; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\\') {
        if (i + 1 >= text.size()) return "";
        // Escape pairs are copied undecoded so that an escaped quote does not end the string;
        // decoding waits for the closing quote.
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
  const std::vector<std::string> lines = split_string(text, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string trimmed = trim_ascii(lines[i]);
    if (to_lower_ascii(trimmed).starts_with(prefix)) {
      // Lower-casing keeps the byte count, so the prefix length also fits the line in its original
      // case.
      const std::string value = trimmed.substr(prefix.size());
      // Trimming drops whatever line feeds the chomping sign kept.
      if (auto block = read_yaml_block_scalar(lines, i, value)) return trim_ascii(*block);
      return unquote_yaml_scalar(value);
    }
  }
  return "";
}

namespace {

std::size_t leading_blanks(std::string_view line) {
  std::size_t count = 0;
  while (count < line.size() && line[count] == ' ') ++count;
  return count;
}

}  // namespace

std::optional<std::string> read_yaml_block_scalar(const std::vector<std::string>& lines,
                                                  std::size_t header, std::string_view indicator) {
  const std::string_view head = trimmed_view(indicator);
  if (head.empty() || (head[0] != '|' && head[0] != '>') || head.size() > 3) return std::nullopt;
  char chomp = 0;
  for (char c : head.substr(1)) {
    if ((c == '-' || c == '+') && chomp == 0) {
      chomp = c;
    } else if (!(c >= '1' && c <= '9')) {
      return std::nullopt;
    }
  }
  const std::size_t key_indent = header < lines.size() ? leading_blanks(lines[header]) : 0;
  std::vector<std::string> body;
  std::size_t block_indent = 0;
  for (std::size_t i = header + 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) {
      body.emplace_back();
      continue;
    }
    const std::size_t indent = leading_blanks(line);
    if (indent <= key_indent) break;
    // Zero can mean "not set yet" because an indent that gets here exceeds key_indent and is at
    // least 1.
    if (block_indent == 0) block_indent = indent;
    body.emplace_back(line.substr(std::min(indent, block_indent)));
  }
  std::size_t trailing = 0;
  while (!body.empty() && body.back().empty()) {
    body.pop_back();
    ++trailing;
  }
  std::string text;
  // Starts true so that no space precedes the first folded line. The lines a, b, blank, c fold to
  // "a b", a line feed and "c".
  bool previous_blank = true;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (head[0] == '|') {
      if (i > 0) text += '\n';
      text += body[i];
    } else if (body[i].empty()) {
      text += '\n';
      previous_blank = true;
    } else {
      if (!previous_blank) text += ' ';
      text += body[i];
      previous_blank = false;
    }
  }
  if (chomp == '-' || body.empty()) return text;
  text += '\n';
  if (chomp == '+') text.append(trailing, '\n');
  return text;
}

std::string unquote_yaml_scalar(const std::string& text) {
  std::string trimmed = trim_ascii(text);
  // The size test keeps a lone quote from serving as both ends.
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
    return trim_ascii(json_unescape_string(trimmed.substr(1, trimmed.size() - 2)));
  }
  if (trimmed.size() >= 2 && trimmed.front() == '\'' && trimmed.back() == '\'') {
    return trim_ascii(trimmed.substr(1, trimmed.size() - 2));
  }
  return trimmed;
}

}  // namespace tamrel
