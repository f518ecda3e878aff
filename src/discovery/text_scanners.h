// Light scanners over provider text that is JSON-like or YAML-like: one value by key, no full
// parse, so a damaged file still gives what it holds.
#pragma once

#include <string>

namespace tamrel {

// The first "key": "string" value in JSON-like text, unescaped and trimmed; no parsing.
std::string find_quoted_key_string_value(const std::string& text, const std::string& key);
// The value of the first line that starts with "key:" (any case), unquoted.
std::string find_yaml_key_value(const std::string& text, const std::string& key);
// Trims and removes one pair of surrounding quotes (double quotes decode JSON escapes).
std::string unquote_yaml_scalar(const std::string& text);

}  // namespace tamrel
