// A scan that steps over one JSON value and checks it on the way, for a reader that walks past
// members without parsing them and must still accept only what the full parse would (the A2A
// task index).
#pragma once

#include <cstddef>
#include <string_view>

namespace tamrel {

// The offset just past the JSON value that starts exactly at `start`, or npos when none does or
// it is not strict JSON: strings of valid UTF-8 without control bytes, escapes of the grammar
// with every surrogate paired, the three literals and numbers as the grammar writes them, each
// number also in the parse's range (json_number_in_range), and containers nested at most
// `max_depth` deep (the value itself at depth 1). A bare value ends
// where its grammar does; what follows it is the caller's to check. No recursion.
std::size_t strict_json_value_end(std::string_view text, std::size_t start, std::size_t max_depth);

}  // namespace tamrel
