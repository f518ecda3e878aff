#include "foundation/toml_table_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace tamrel {
namespace {

constexpr std::string_view kBasicMulti = "\"\"\"";
constexpr std::string_view kLiteralMulti = "'''";

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

void skip_blanks(std::string_view text, std::size_t& i) {
  while (i < text.size() && is_blank(text[i])) ++i;
}

// Reads the string that starts at `i` (basic or literal, single or multi-line) into `value`;
// returns the offset after it, or npos when it does not close.
std::size_t read_toml_string(std::string_view text, std::size_t i, std::string& value) {
  value.clear();
  const char quote = text[i];
  const bool basic = quote == '"';
  const std::string_view delimiter = basic ? kBasicMulti : kLiteralMulti;
  const bool multi = text.substr(i, 3) == delimiter;
  std::size_t j = i + (multi ? 3 : 1);
  // A line break right after the opening delimiter is not part of the string.
  if (multi && text.substr(j, 2) == "\r\n") j += 2;
  if (multi && j < text.size() && text[j] == '\n') ++j;
  while (j < text.size()) {
    const char c = text[j];
    if (c == quote && (!multi || text.substr(j, 3) == delimiter)) {
      std::size_t end = j + (multi ? 3 : 1);
      // Up to two quotes may stand just before the closing delimiter.
      for (int extra = 0; multi && extra < 2 && end < text.size() && text[end] == quote; ++extra) {
        value.push_back(quote);
        ++end;
      }
      return end;
    }
    if (!multi && c == '\n') return std::string_view::npos;
    if (basic && c == '\\' && j + 1 < text.size()) {
      const char e = text[j + 1];
      j += 2;
      switch (e) {
        case 'b':
          value.push_back('\b');
          break;
        case 't':
          value.push_back('\t');
          break;
        case 'n':
          value.push_back('\n');
          break;
        case 'f':
          value.push_back('\f');
          break;
        case 'r':
          value.push_back('\r');
          break;
        case 'e':
          value.push_back('\x1B');
          break;
        case 'u':
        case 'U': {
          const std::size_t digits = e == 'u' ? 4 : 8;
          std::uint32_t code = 0;
          for (std::size_t k = 0; k < digits && j < text.size(); ++k, ++j) {
            code = code * 16 + static_cast<std::uint32_t>(hex_digit(text[j]));
          }
          append_utf8(value, code);
          break;
        }
        default:
          // A line-ending backslash in a multi-line string trims the break and the blanks.
          if (multi && (e == '\n' || e == '\r' || is_blank(e))) {
            while (j < text.size() && (is_blank(text[j]) || text[j] == '\r' || text[j] == '\n')) {
              ++j;
            }
          } else {
            value.push_back(e);
          }
      }
      continue;
    }
    value.push_back(c);
    ++j;
  }
  return std::string_view::npos;
}

// The offset after the string at `i`: an unclosed one runs to its line's end, or to the text's
// end when multi-line.
std::size_t skip_toml_string(std::string_view text, std::size_t i) {
  std::string ignored;
  const std::size_t end = read_toml_string(text, i, ignored);
  if (end != std::string_view::npos) return end;
  const bool multi = text.substr(i, 3) == kBasicMulti || text.substr(i, 3) == kLiteralMulti;
  const std::size_t feed = text.find('\n', i);
  return multi || feed == std::string_view::npos ? text.size() : feed;
}

// The first value of the text that never closes: where it opens and what it is.
struct Unclosed {
  std::size_t offset = std::string_view::npos;
  const char* what = "";
  void note(std::size_t at, const char* kind) {
    if (offset == std::string_view::npos) {
      offset = at;
      what = kind;
    }
  }
};

bool closes(std::string_view text, std::size_t i) {
  std::string ignored;
  return read_toml_string(text, i, ignored) != std::string_view::npos;
}

// The offset after a value or the rest of a line, stepping over strings (which may span
// lines), comments and bracketed values, so that nothing inside them is taken for a header.
// A string or bracket that never closes is noted in `unclosed`.
std::size_t skip_toml_value(std::string_view text, std::size_t i, Unclosed& unclosed) {
  int depth = 0;
  std::size_t outermost = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      if (!closes(text, i)) {
        const bool multi = text.substr(i, 3) == kBasicMulti || text.substr(i, 3) == kLiteralMulti;
        unclosed.note(i, multi ? "a multi-line string that never closes"
                               : "a string that does not close on its line");
      }
      i = skip_toml_string(text, i);
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '[' || c == '{') {
      if (depth++ == 0) outermost = i;
      ++i;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      ++i;
    } else if (c == '\n') {
      ++i;
      if (depth == 0) return i;
    } else {
      ++i;
    }
  }
  if (depth > 0) {
    unclosed.note(outermost, text[outermost] == '['
                                 ? "an array (or a table header) that never closes"
                                 : "an inline table that never closes");
  }
  return i;
}

// Keys of TOML: bare words, "basic" or 'literal' strings, joined by dots with blanks around.
// Reads from `i`; the parts decoded, `i` left after the key.
std::vector<std::string> read_toml_key(std::string_view text, std::size_t& i) {
  std::vector<std::string> parts;
  while (true) {
    skip_blanks(text, i);
    std::string part;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      const std::size_t end = read_toml_string(text, i, part);
      if (end == std::string_view::npos) return {};
      i = end;
    } else {
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) ||
                                 text[i] == '_' || text[i] == '-')) {
        part.push_back(text[i++]);
      }
      if (part.empty()) return {};
    }
    parts.push_back(std::move(part));
    skip_blanks(text, i);
    if (i >= text.size() || text[i] != '.') return parts;
    ++i;
  }
}

// Steps over blanks, line breaks and comments inside a bracketed value.
void skip_inline_space(std::string_view text, std::size_t& i) {
  while (i < text.size()) {
    if (is_blank(text[i]) || text[i] == '\r' || text[i] == '\n') {
      ++i;
    } else if (text[i] == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else {
      return;
    }
  }
}

// The offset of the "," or "}" that ends an inline table's value at `i`.
std::size_t skip_inline_value(std::string_view text, std::size_t i) {
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = skip_toml_string(text, i);
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (depth == 0 && (c == ',' || c == '}')) return i;
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    ++i;
  }
  return i;
}

// The offset of the "}" that closes the inline table `i` stands in, stepping over its values.
std::size_t skip_to_inline_table_close(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    i = skip_inline_value(text, i);
    if (i < text.size() && text[i] == ',')
      ++i;
    else
      return i;
  }
  return i;
}

// Adds the keys of the inline table that opens at `i` below the key line `parent`, nested
// ones too. One pass with a stack of parents instead of a call per level: a file of deeply
// nested tables must not cost its depth in stack nor its depth squared in time. Tables past
// kMaxTomlInlineDepth are stepped over as values.
void add_inline_table_keys(std::string_view text, std::size_t i, std::size_t parent,
                           std::vector<TomlKeyLine>& keys) {
  std::vector<std::size_t> parents{parent};
  ++i;
  while (i < text.size()) {
    skip_inline_space(text, i);
    if (i >= text.size()) return;
    if (text[i] != '}') {
      std::vector<std::string> key = read_toml_key(text, i);
      if (!key.empty() && i < text.size() && text[i] == '=') {
        ++i;
        skip_blanks(text, i);
        keys.push_back({std::move(key), i, parents.back()});
        if (i < text.size() && text[i] == '{' && parents.size() < kMaxTomlInlineDepth) {
          parents.push_back(keys.size() - 1);
          ++i;
          continue;
        }
        i = skip_inline_value(text, i);
        if (i < text.size() && text[i] == ',') ++i;
        continue;
      }
      // A table that stops making sense lists nothing more; its parent goes on after it.
      i = skip_to_inline_table_close(text, i);
      if (i >= text.size()) return;
    }
    parents.pop_back();
    if (parents.empty()) return;
    i = skip_inline_value(text, i + 1);
    if (i < text.size() && text[i] == ',') ++i;
  }
}

bool starts_with_path(const std::vector<std::string>& key, const std::vector<std::string>& head) {
  return key.size() >= head.size() && std::equal(head.begin(), head.end(), key.begin());
}

const TomlKeyLine* find_own_key(const TomlTable& table, std::string_view name) {
  for (const TomlKeyLine& line : table.keys) {
    if (line.parent == TomlKeyLine::kNoParent && line.key.size() == 1 && line.key.front() == name) {
      return &line;
    }
  }
  return nullptr;
}

}  // namespace

namespace {

std::vector<TomlTable> scan_tables(std::string_view text, Unclosed& unclosed) {
  std::vector<TomlTable> tables(1);
  // Where the comment lines that run up to the current line began; npos after any other line.
  std::size_t comments = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t line_start = i;
    skip_blanks(text, i);
    if (i < text.size() && text[i] == '[') {
      TomlTable table;
      table.start = line_start;
      table.array = text.substr(i, 2) == "[[";
      std::size_t k = i + (table.array ? 2 : 1);
      table.name = read_toml_key(text, k);
      tables.back().end = comments == std::string_view::npos ? line_start : comments;
      tables.push_back(std::move(table));
      comments = std::string_view::npos;
      i = skip_toml_value(text, k, unclosed);
      continue;
    }
    if (i < text.size() && text[i] == '#') {
      if (comments == std::string_view::npos) comments = line_start;
      i = skip_toml_value(text, i, unclosed);
      continue;
    }
    comments = std::string_view::npos;
    std::size_t k = i;
    std::vector<std::string> key = read_toml_key(text, k);
    if (!key.empty() && k < text.size() && text[k] == '=') {
      ++k;
      skip_blanks(text, k);
      TomlTable& table = tables.back();
      table.keys.push_back({std::move(key), k});
      if (k < text.size() && text[k] == '{') {
        add_inline_table_keys(text, k, table.keys.size() - 1, table.keys);
      }
      i = skip_toml_value(text, k, unclosed);
    } else {
      i = skip_toml_value(text, i, unclosed);
    }
  }
  tables.back().end = text.size();
  return tables;
}

}  // namespace

std::vector<TomlTable> scan_toml_tables(std::string_view text) {
  Unclosed ignored;
  return scan_tables(text, ignored);
}

TomlUnclosedValue find_unclosed_toml_value(std::string_view text) {
  Unclosed unclosed;
  (void)scan_tables(text, unclosed);
  if (unclosed.offset == std::string_view::npos) return {};
  const auto before = text.substr(0, unclosed.offset);
  return {static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1,
          unclosed.what};
}

std::vector<std::string> toml_key_parts(std::string_view name) {
  std::size_t i = 0;
  return read_toml_key(name, i);
}

std::vector<std::string> toml_key_path(const TomlTable& table, const TomlKeyLine& line) {
  std::vector<const TomlKeyLine*> chain{&line};
  while (chain.back()->parent != TomlKeyLine::kNoParent) {
    chain.push_back(&table.keys[chain.back()->parent]);
  }
  std::vector<std::string> path = table.name;
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    path.insert(path.end(), (*link)->key.begin(), (*link)->key.end());
  }
  return path;
}

bool toml_declares(std::string_view text, const std::vector<std::string>& path) {
  for (const TomlTable& table : scan_toml_tables(text)) {
    if (!table.name.empty() && starts_with_path(table.name, path)) return true;
    // How many parts of `path` each line's whole path matches, from its parent's count, so that
    // a deep nesting is not put together once per key; npos for a line that strays from it.
    constexpr std::size_t kStrayed = std::string_view::npos;
    std::size_t table_match = 0;
    while (table_match < table.name.size() && table_match < path.size() &&
           table.name[table_match] == path[table_match]) {
      ++table_match;
    }
    if (table_match < table.name.size() && table_match < path.size()) continue;
    std::vector<std::size_t> matched(table.keys.size(), kStrayed);
    for (std::size_t index = 0; index < table.keys.size(); ++index) {
      const TomlKeyLine& line = table.keys[index];
      std::size_t count =
          line.parent == TomlKeyLine::kNoParent ? table_match : matched[line.parent];
      if (count == kStrayed) continue;
      for (const std::string& part : line.key) {
        if (count == path.size()) break;
        if (part != path[count]) {
          count = kStrayed;
          break;
        }
        ++count;
      }
      if (count == path.size()) return true;
      matched[index] = count;
    }
  }
  return false;
}

std::string toml_string_value(std::string_view text, const TomlTable& table,
                              std::string_view name) {
  std::string value;
  const TomlKeyLine* line = find_own_key(table, name);
  if (line == nullptr || line->value >= text.size()) return value;
  const char quote = text[line->value];
  if (quote != '"' && quote != '\'') return value;
  if (read_toml_string(text, line->value, value) == std::string_view::npos) value.clear();
  return value;
}

std::vector<std::string> toml_string_array_value(std::string_view text, const TomlTable& table,
                                                 std::string_view name) {
  std::vector<std::string> values;
  const TomlKeyLine* line = find_own_key(table, name);
  if (line == nullptr || line->value >= text.size() || text[line->value] != '[') return values;
  std::size_t i = line->value + 1;
  while (i < text.size()) {
    skip_inline_space(text, i);
    if (i >= text.size()) break;
    if (text[i] == ',') {
      ++i;
    } else if (text[i] == '"' || text[i] == '\'') {
      std::string value;
      const std::size_t end = read_toml_string(text, i, value);
      if (end == std::string_view::npos) break;
      values.push_back(std::move(value));
      i = end;
    } else {
      break;
    }
  }
  return values;
}

std::string quote_toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tamrel
