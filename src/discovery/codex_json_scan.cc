#include "discovery/codex_json_scan.h"

#include "foundation/json_text.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

// Position after the key's colon and white space, or npos.
std::size_t value_position(const std::string& text, const std::string& key) {
  std::size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return std::string::npos;
  std::size_t colon = text.find(':', at + key.size() + 2);
  if (colon == std::string::npos) return std::string::npos;
  return skip_json_space(text, colon + 1);
}

// The string whose opening quote is at `position`, decoded as JSON decodes it; `position` moves
// past its closing quote, or to the end of the text when none follows.
std::string parse_json_string_literal(const std::string& text, std::size_t& position) {
  if (position >= text.size() || text[position] != '"') return "";
  const std::size_t end = json_value_end(text, position);
  const std::string_view body =
      end == std::string::npos ? std::string_view(text).substr(position + 1)
                               : std::string_view(text).substr(position + 1, end - position - 2);
  position = end == std::string::npos ? text.size() : end;
  return json_unescape_string(body);
}

}  // namespace

std::string find_json_object_text(const std::string& text, const std::string& key) {
  std::size_t at = value_position(text, key);
  if (at == std::string::npos || at >= text.size() || text[at] != '{') return "";
  const std::size_t end = json_value_end(text, at);
  return end == std::string::npos ? "" : text.substr(at, end - at);
}

std::vector<std::string> find_json_string_array(const std::string& text, const std::string& key) {
  std::vector<std::string> items;
  std::size_t at = value_position(text, key);
  if (at == std::string::npos || at >= text.size() || text[at] != '[') return items;
  ++at;
  while (at < text.size() && text[at] != ']') {
    at = skip_json_space(text, at);
    if (at >= text.size() || text[at] == ']') break;
    if (text[at] == '"') {
      items.push_back(parse_json_string_literal(text, at));
    } else {
      while (at < text.size() && text[at] != ',' && text[at] != ']') ++at;
    }
    at = skip_json_space(text, at);
    if (at < text.size() && text[at] == ',') ++at;
  }
  return items;
}

std::map<std::string, std::string> first_strings_by_key(const std::string& object_text) {
  std::map<std::string, std::string> firsts;
  for_each_json_member(object_text, [&](std::string_view key, std::string_view value) {
    if (value.front() != '[' || firsts.count(std::string(key))) return;
    std::string first;
    for_each_json_element(value, [&](std::string_view element) {
      if (element.front() == '"') {
        first = trim_ascii(json_unescape_string(element.substr(1, element.size() - 2)));
      }
      return false;
    });
    firsts.emplace(key, std::move(first));
  });
  return firsts;
}

std::vector<std::string> scan_json_object_keys(const std::string& object_text) {
  std::vector<std::string> keys;
  // A state file broken part way still gives the keys before the fault.
  for_each_json_member(object_text,
                       [&](std::string_view key, std::string_view) { keys.emplace_back(key); });
  return keys;
}

}  // namespace tamrel
