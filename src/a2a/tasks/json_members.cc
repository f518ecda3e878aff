/*
 * Writes JSON object members onto the end of a caller's string; the caller supplies the opening
 * and closing braces.
 */
#include "a2a/tasks/json_members.h"

#include "foundation/text.h"

namespace tamrel {

namespace {

void open_member(std::string& out, std::string_view key) {
  if (!out.empty() && out.back() != '{') out += ",";
  // Unlike string values, the key goes in unescaped, so it must need no escaping.
  out += "\"";
  out += key;
  out += "\":";
}

}  // namespace

void append_string_member(std::string& out, std::string_view key, std::string_view value) {
  open_member(out, key);
  out += "\"";
  out += json_escape(value);
  out += "\"";
}

void append_number_member(std::string& out, std::string_view key, int64_t value) {
  open_member(out, key);
  out += std::to_string(value);
}

std::string node_or_local(const std::string& node) {
  return is_blank(node) ? "local" : node;
}

}  // namespace tamrel
