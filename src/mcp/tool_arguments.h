// Reading tool arguments and guarding the values a handler places in a command's argument list.
#pragma once

#include <string>
#include <string_view>

namespace tamrel {

// The compact JSON text of the call's "arguments", empty when absent.
std::string mcp_tool_arguments(std::string_view params);
std::string argument_text(std::string_view arguments, std::string_view name);
bool argument_flag(std::string_view arguments, std::string_view name, bool fallback);

// Returns the value unless it begins with "--", which the in-process command would read as
// an option of its own; then throws, naming the argument (answered as -32602).
const std::string& checked_argument(std::string_view name, const std::string& value);

}  // namespace tamrel
