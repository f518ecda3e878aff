// Light scanners over provider text that is JSON-like or YAML-like: one value by key, no full
// parse, so a damaged file still gives what it holds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

// The first "key": "string" value in JSON-like text, unescaped and trimmed; no parsing.
std::string find_quoted_key_string_value(const std::string& text, const std::string& key);
// The value of the first line that starts with "key:" (any case), unquoted.
std::string find_yaml_key_value(const std::string& text, const std::string& key);
// When `indicator` (the value written on lines[header]) opens a block scalar ("|" or ">", with an
// optional chomping sign or indentation digit), the block's text: the following lines indented
// deeper than the header (blank lines included), joined by line feeds for "|" and folded for ">",
// trailing line feeds chomped as the sign says. Otherwise nullopt.
std::optional<std::string> read_yaml_block_scalar(const std::vector<std::string>& lines,
                                                  std::size_t header, std::string_view indicator);
// Trims and removes one pair of surrounding quotes (double quotes decode JSON escapes).
std::string unquote_yaml_scalar(const std::string& text);

}  // namespace tamrel
