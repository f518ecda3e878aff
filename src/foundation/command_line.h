// Windows command-line quoting and UTF-8 to UTF-16 argument conversion, kept as pure text:
// command lines shown in evidence and handed to peers that parse Windows rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tamrel {

// Quotes one argument so that Windows argument parsing gives it back unchanged.
std::u16string quote_process_argument(const std::u16string& argument);
std::string quote_process_argument_ansi(const std::string& argument);
// The same, with line feeds and vertical tabs also inside quotes.
std::string quote_windows_argument(const std::string& argument);

// The executable and each argument quoted, separated by single spaces.
std::u16string build_process_command_line(const std::filesystem::path& executable,
                                          const std::vector<std::string>& arguments);
std::string build_process_command_line_ansi(const std::string& executable,
                                            const std::vector<std::string>& arguments);

// Strict conversion: throws std::length_error or std::runtime_error on text that is not UTF-8.
std::u16string utf8_to_wide_argument(const std::string& text);
std::u16string uint_to_wstring(uint32_t value);

// Double quotes around the text, inner double quotes escaped with a backslash; for command
// texts of the shell, never for text that comes from outside.
std::string double_quote_argument(const std::string& text);

// Splits a command line the way Windows programs read their arguments: blanks separate, double
// quotes group, 2n backslashes before a quote give n and open or close the group, 2n+1 give n
// and a literal quote; other backslashes are literal.
std::vector<std::string> split_windows_command_line(const std::string& text);

}  // namespace tamrel
