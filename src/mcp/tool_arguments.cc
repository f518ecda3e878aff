/*
 * Reads single members out of a tool call's JSON arguments and refuses values that would pass for
 * command options.
 */
#include "mcp/tool_arguments.h"

#include <stdexcept>

#include "foundation/json_text.h"
#include "mcp/tools.h"

namespace tamrel {

std::string mcp_tool_arguments(std::string_view params) {
  return json_string_member_or_empty(params, "arguments");
}

std::string argument_text(std::string_view arguments, std::string_view name) {
  // The raw member text tells JSON null, read as absent, from the quoted string "null", which is
  // kept.
  const std::string text = json_string_field(std::string(arguments), std::string(name));
  // A null string member is absent; as text it would reach a command line as "null".
  if (text == "null" && json_string_member_or_empty(arguments, name) == "null") return {};
  return text;
}

bool argument_flag(std::string_view arguments, std::string_view name, bool fallback) {
  return json_bool_field(std::string(arguments), std::string(name), fallback);
}

// Returns the caller's own string by reference, so the result lives no longer than value.
const std::string& checked_argument(std::string_view name, const std::string& value) {
  if (value.starts_with("--")) {
    throw std::invalid_argument("Invalid argument " + std::string(name) +
                                ": a value may not begin with \"--\".");
  }
  return value;
}

}  // namespace tamrel
