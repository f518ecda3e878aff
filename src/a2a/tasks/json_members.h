// Pieces of the JSON texts the A2A task and push code writes by concatenation, where the member
// order is fixed by the format rather than by a JSON library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrel {

// Appends "key":"value" with the value escaped (invalid UTF-8 repaired); a comma goes first
// unless `out` ends with the "{" that opens the object.
void append_string_member(std::string& out, std::string_view key, std::string_view value);
// The same for a decimal number.
void append_number_member(std::string& out, std::string_view key, int64_t value);
// A blank node is the local node.
std::string node_or_local(const std::string& node);

}  // namespace tamrel
