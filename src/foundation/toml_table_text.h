// Users' TOML files kept as text: the text cut into its tables and their key lines as offsets,
// read only outside strings, comments and bracketed values, so that a user's file can be changed
// table by table and everything else stays byte for byte. Pure text functions: no file access.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

// Inline tables nested deeper than this are stepped over as values: their keys are not listed.
inline constexpr std::size_t kMaxTomlInlineDepth = 1000;

// One key of a table: its dotted key and the offset where its value starts. The keys of an
// inline table value follow their key line, each holding only its own parts and the index of
// that line in the table's keys ("a = { b = 1 }" gives "a" and then "b" below it), so that a
// deep nesting stores each path once; toml_key_path puts the whole path together.
struct TomlKeyLine {
  static constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);
  std::vector<std::string> key;
  std::size_t value = 0;
  std::size_t parent = kNoParent;
};

// A table as the file lays it out: from its header line (or the start of the text, for the keys
// before any header) to the next header line. A comment block directly above the next header
// belongs to that header's table: it lies between the two, in neither.
struct TomlTable {
  std::vector<std::string> name;  // empty for the keys before the first header
  bool array = false;             // "[[...]]"
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<TomlKeyLine> keys;
};

// The tables of the text, the keys before the first header first (that one always exists).
std::vector<TomlTable> scan_toml_tables(std::string_view text);

// The first array, inline table or string of the text that never closes (a single-line string
// that does not close on its line counts): everything after it would be read as its content, so
// no table of the text can be told apart and none may be edited or added. `line` (from 1) is
// where it opens; 0 when everything closes. Linear in the text, like the scan.
struct TomlUnclosedValue {
  std::size_t line = 0;
  std::string what;  // "an array (or a table header) that never closes", ...
};
TomlUnclosedValue find_unclosed_toml_value(std::string_view text);
// The parts of a dotted key ("a. \"b.c\" .'d'" gives a, b.c, d); empty when it is no key.
std::vector<std::string> toml_key_parts(std::string_view name);
// The whole path of a key line: its table's name, then its own key.
std::vector<std::string> toml_key_path(const TomlTable& table, const TomlKeyLine& line);
// Whether the text gives anything at or below `path`: a table of that name or below it, or a
// key (dotted, or inside an inline table) whose path starts with it.
bool toml_declares(std::string_view text, const std::vector<std::string>& path);

// The string value of the table's own key `name`; empty when it is missing or no string.
std::string toml_string_value(std::string_view text, const TomlTable& table, std::string_view name);
// The leading strings of the array value of the table's own key `name`.
std::vector<std::string> toml_string_array_value(std::string_view text, const TomlTable& table,
                                                 std::string_view name);

// A TOML basic string: tab, line feed, carriage return, quote and backslash escaped, any other
// byte below 0x20 as a space.
std::string quote_toml_string(std::string_view text);

}  // namespace tamrel
