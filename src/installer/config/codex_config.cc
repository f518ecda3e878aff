#include "installer/config/codex_config.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/text.h"
#include "installer/config/codex_mcp_verification.h"
#include "installer/core/installer_files.h"
#include "installer/core/path_removal.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// The variables from which `tamrel` finds its state root, its user key, the providers' files and
// Codex's folder; Codex starts its servers with a filtered environment that would drop them.
constexpr const char* kPassedEnvironment =
    "env_vars = [\"LOCALAPPDATA\", \"XDG_STATE_HOME\", \"USERPROFILE\", \"APPDATA\", "
    "\"XDG_CONFIG_HOME\", \"XDG_DATA_HOME\", \"CODEX_HOME\"]\n";

// One "key = value" line of a table: its dotted key and the offset where its value starts.
struct TomlKeyLine {
  std::vector<std::string> key;
  std::size_t value = 0;
};

// A table as the file lays it out: from its header line (or the start of the text for the
// keys before any header) to the next header line.
struct TomlTable {
  std::vector<std::string> name;  // empty for the keys before the first header
  bool array = false;             // "[[...]]"
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<TomlKeyLine> keys;
};

constexpr std::string_view kBasicMulti = "\"\"\"";
constexpr std::string_view kLiteralMulti = "'''";

std::vector<std::string> read_toml_key(std::string_view text, std::size_t& i);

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
          if (multi && (e == '\n' || e == '\r' || e == ' ' || e == '\t')) {
            while (j < text.size() &&
                   (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n')) {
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

// The offset after a value or the rest of a line, stepping over strings (which may span
// lines), comments and bracketed values, so that nothing inside them is taken for a header.
std::size_t skip_toml_value(std::string_view text, std::size_t i) {
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      std::string ignored;
      const std::size_t end = read_toml_string(text, i, ignored);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
      // An unclosed string runs to its line's end, or to the text's end when multi-line.
      const bool multi = text.substr(i, 3) == kBasicMulti || text.substr(i, 3) == kLiteralMulti;
      const std::size_t feed = text.find('\n', i);
      i = multi || feed == std::string_view::npos ? text.size() : feed;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '[' || c == '{') {
      ++depth;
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
  return i;
}

// Cuts the text into its tables. Header lines are recognised only where a line starts
// outside every string, comment and bracketed value.
std::vector<TomlTable> scan_toml_tables(std::string_view text) {
  std::vector<TomlTable> tables(1);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t line_start = i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '[') {
      TomlTable table;
      table.start = line_start;
      table.array = text.substr(i, 2) == "[[";
      std::size_t k = i + (table.array ? 2 : 1);
      table.name = read_toml_key(text, k);
      tables.back().end = line_start;
      tables.push_back(std::move(table));
      i = skip_toml_value(text, k);
      continue;
    }
    std::size_t k = i;
    std::vector<std::string> key = read_toml_key(text, k);
    if (!key.empty() && k < text.size() && text[k] == '=') {
      ++k;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
      tables.back().keys.push_back({std::move(key), k});
      i = skip_toml_value(text, k);
    } else {
      i = skip_toml_value(text, i);
    }
  }
  tables.back().end = text.size();
  return tables;
}

// Keys of TOML: bare words, "basic" or 'literal' strings, joined by dots with blanks around.
// Reads from `i`; the parts decoded, `i` left after the key.
std::vector<std::string> read_toml_key(std::string_view text, std::size_t& i) {
  std::vector<std::string> parts;
  auto skip_blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  while (true) {
    skip_blanks();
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
    skip_blanks();
    if (i >= text.size() || text[i] != '.') return parts;
    ++i;
  }
}

std::vector<std::string> toml_key_parts(const std::string& name) {
  std::size_t i = 0;
  return read_toml_key(name, i);
}

bool starts_with_parts(const std::vector<std::string>& key, const std::vector<std::string>& head) {
  return key.size() >= head.size() && std::equal(head.begin(), head.end(), key.begin());
}

const std::vector<std::string> kServer = {"mcp_servers", "tamrel"};
const std::vector<std::string> kServerEnv = {"mcp_servers", "tamrel", "env"};
const std::vector<std::string> kMarketplace = {"marketplaces", "tamrel"};
const std::vector<std::string> kPlugin = {"plugins", "tamrel-codex@tamrel"};

// The value of `name` among a table's own keys, as the text after its "=".
const TomlKeyLine* find_key(const TomlTable& table, const std::string& name) {
  for (const auto& line : table.keys) {
    if (line.key == std::vector<std::string>{name}) return &line;
  }
  return nullptr;
}

std::string string_value(const std::string& text, const TomlKeyLine* line) {
  std::string value;
  if (line == nullptr) return value;
  std::size_t i = line->value;
  if (read_toml_string(text, i, value) == std::string_view::npos) value.clear();
  return value;
}

// The strings of an array value; other elements end the list.
std::vector<std::string> string_array_value(const std::string& text, const TomlKeyLine* line) {
  std::vector<std::string> values;
  if (line == nullptr || line->value >= text.size() || text[line->value] != '[') return values;
  std::size_t i = line->value + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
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

bool runs_installed_program(const std::string& text, const TomlTable& table,
                            const fs::path& installed_program) {
  const std::vector<std::string> args = string_array_value(text, find_key(table, "args"));
  return path_text_matches(string_value(text, find_key(table, "command")), installed_program) &&
         !args.empty() && args.front() == "mcp-server";
}

// Whether a table that stays behind still defines the server "tamrel": a table of its own or
// below it, a dotted key or inline table at the top level, or "tamrel" under [mcp_servers].
bool defines_tamrel_server(const std::vector<TomlTable>& tables) {
  for (const auto& table : tables) {
    if (starts_with_parts(table.name, kServer)) return true;
    for (const auto& line : table.keys) {
      std::vector<std::string> key = table.name;
      key.insert(key.end(), line.key.begin(), line.key.end());
      if (starts_with_parts(key, kServer)) return true;
    }
  }
  return false;
}

std::string line_end_of(const std::string& text) {
  const std::size_t feed = text.find('\n');
  return feed != std::string::npos && feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

std::string with_line_end(const std::string& text, const std::string& line_end) {
  if (line_end == "\n") return text;
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += line_end;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void trim_line_ends(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

// The indices of the tables the installer wrote. A server table is the installer's when it
// runs the installed program; its ".env" table goes with it unless the user also has a server
// table of that name. The marketplace is the installer's when its source is the install root's
// Codex folder, and the plugin when no marketplace of that name is the user's.
std::vector<std::size_t> installed_table_indices(const std::string& text,
                                                 const std::vector<TomlTable>& tables,
                                                 const fs::path& installed_program,
                                                 const fs::path& install_root, bool servers_only) {
  bool own_server = false;
  bool users_server = false;
  bool users_marketplace = false;
  std::vector<bool> owned(tables.size(), false);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const TomlTable& table = tables[i];
    if (table.array) continue;
    if (table.name == kServer) {
      owned[i] = runs_installed_program(text, table, installed_program);
      (owned[i] ? own_server : users_server) = true;
    } else if (table.name == kMarketplace && !servers_only) {
      owned[i] =
          !install_root.empty() &&
          path_text_matches(string_value(text, find_key(table, "source")), install_root / "codex");
      if (!owned[i]) users_marketplace = true;
    }
  }
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const TomlTable& table = tables[i];
    if (!table.array && table.name == kServerEnv) owned[i] = own_server && !users_server;
    if (!table.array && table.name == kPlugin && !servers_only) owned[i] = !users_marketplace;
    if (owned[i]) indices.push_back(i);
  }
  return indices;
}

std::string without_tables(const std::string& text, const std::vector<TomlTable>& tables,
                           const std::vector<std::size_t>& indices) {
  std::string out;
  std::size_t from = 0;
  for (const std::size_t i : indices) {
    out.append(text, from, tables[i].start - from);
    from = tables[i].end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string header_text(const TomlTable& table) {
  for (const auto& name : owned_codex_toml_tables()) {
    if (toml_key_parts(name) == table.name) return "[" + name + "]";
  }
  return "[" + join_strings(table.name, ".") + "]";
}

}  // namespace

std::vector<std::string> owned_codex_toml_tables() {
  return {"marketplaces.tamrel", "plugins.\"tamrel-codex@tamrel\"", "mcp_servers.tamrel",
          "mcp_servers.tamrel.env"};
}

std::string remove_installed_codex_tables(const std::string& text,
                                          const fs::path& installed_program,
                                          const fs::path& install_root, bool servers_only) {
  const std::vector<TomlTable> tables = scan_toml_tables(text);
  return without_tables(
      text, tables,
      installed_table_indices(text, tables, installed_program, install_root, servers_only));
}

std::vector<std::string> installed_codex_table_headers(const std::string& text,
                                                       const fs::path& installed_program,
                                                       const fs::path& install_root) {
  const std::vector<TomlTable> tables = scan_toml_tables(text);
  std::vector<std::string> headers;
  for (const std::size_t i :
       installed_table_indices(text, tables, installed_program, install_root, false)) {
    headers.push_back(header_text(tables[i]));
  }
  return headers;
}

fs::path codex_home_path() {
  const fs::path configured = get_environment_path("CODEX_HOME");
  if (!configured.empty()) return configured;
  const fs::path home = user_profile_path();
  return home.empty() ? fs::path() : home / ".codex";
}

fs::path codex_config_toml_path() {
  const fs::path home = codex_home_path();
  return home.empty() ? fs::path() : home / "config.toml";
}

std::string format_codex_mcp_tables(const fs::path& installed_program) {
  std::string out = "[mcp_servers.tamrel]\n";
  out += "command = " + quote_toml_string(installed_program.string()) + "\n";
  out += "args = [\"mcp-server\", \"--host\", \"codex\", \"--provider\", \"codex\"]\n";
  out += "startup_timeout_sec = 30\n";
  out += kPassedEnvironment;
  out += "\n";
  out += "[mcp_servers.tamrel.env]\n";
  out += "TAMREL_MCP_HOST = \"codex\"\n";
  out += "TAMREL_MCP_PROVIDER = \"codex\"\n";
  return out;
}

void install_codex_direct_mcp(const fs::path& installed_program, InstallerHelperLog& log) {
  const fs::path path = codex_config_toml_path();
  if (path.empty()) {
    throw std::runtime_error(
        "Codex direct MCP registration failed: could not resolve user .codex config path.");
  }
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) throw fs::filesystem_error("exists", path, ec);
  remove_stale_publish_temps(path, log);
  const std::string as_read = exists ? read_text_file(path) : std::string();
  std::string text = remove_installed_codex_tables(as_read, installed_program, {}, true);
  for (const auto& table : scan_toml_tables(text)) {
    if (starts_with_parts(table.name, kServer)) {
      throw UserFileRefusal(
          "Codex direct MCP registration failed: config.toml already holds its own "
          "mcp_servers.tamrel table, which does not run " +
          installed_program.string() + ": " + path.string());
    }
  }
  if (defines_tamrel_server(scan_toml_tables(text))) {
    throw UserFileRefusal(
        "Codex direct MCP registration failed: config.toml already defines mcp_servers.tamrel "
        "outside its own tables: " +
        path.string());
  }
  const std::string line_end = line_end_of(as_read);
  trim_line_ends(text);
  if (!text.empty()) text += line_end + line_end;
  text += with_line_end(format_codex_mcp_tables(installed_program) + "\n", line_end);
  if (path.has_parent_path()) create_directories_or_throw(path.parent_path());
  write_whole_file(path, text);
  write_helper_log_line(
      log, "Installed direct Codex MCP server config '[mcp_servers.tamrel]' in: " + path.string());
}

std::string remove_toml_table(const std::string& text, const std::string& name) {
  const std::vector<std::string> parts = toml_key_parts(name);
  const std::vector<TomlTable> tables = scan_toml_tables(text);
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (!tables[i].array && !tables[i].name.empty() && tables[i].name == parts) {
      indices.push_back(i);
    }
  }
  return without_tables(text, tables, indices);
}

std::string normalized_toml_end(const std::string& text, const std::string& as_read) {
  std::string out = text;
  trim_line_ends(out);
  if (!out.empty()) out += line_end_of(as_read);
  return out;
}

std::string quote_toml_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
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
        out.push_back(byte < 0x20 ? ' ' : c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tamrel
