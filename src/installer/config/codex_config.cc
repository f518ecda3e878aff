#include "installer/config/codex_config.h"

#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/text.h"
#include "installer/core/installer_files.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// The variables from which `tamrel` finds its state root, its user key, the providers' files and
// Codex's folder; Codex starts its servers with a filtered environment that would drop them.
constexpr const char* kPassedEnvironment =
    "env_vars = [\"LOCALAPPDATA\", \"XDG_STATE_HOME\", \"USERPROFILE\", \"APPDATA\", "
    "\"XDG_CONFIG_HOME\", \"XDG_DATA_HOME\", \"CODEX_HOME\"]\n";

std::string strip_toml_key_quotes(std::string_view part) {
  std::string text = trim_ascii(std::string(part));
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// The dotted key of a "key = value" line with quotes and blanks around its parts removed;
// empty for blank lines, comments, headers and lines without "=".
std::string toml_line_key(const std::string& line) {
  const std::string text = trim_ascii(line);
  if (text.empty() || text.front() == '#' || text.front() == '[') return {};
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) return {};
  std::string key;
  for (const auto& part : split_string(text.substr(0, equals), '.')) {
    if (!key.empty()) key.push_back('.');
    key += strip_toml_key_quotes(part);
  }
  return key;
}

bool names_key(const std::string& key, const std::string& name) {
  return key == name || key.starts_with(name + ".");
}

// Whether the text defines mcp_servers.tamrel as a top-level dotted key or an inline table, or
// as "tamrel" under "[mcp_servers]".
bool defines_tamrel_server_outside_tables(const std::string& text) {
  std::string table;
  for (const auto& raw : split_string(text, '\n')) {
    if (is_toml_table_header(raw)) {
      table = trim_ascii(raw);
      continue;
    }
    const std::string key = toml_line_key(raw);
    if (key.empty()) continue;
    if (table.empty() && names_key(key, "mcp_servers.tamrel")) return true;
    if (table == "[mcp_servers]" && names_key(key, "tamrel")) return true;
  }
  return false;
}

}  // namespace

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
  std::string text = exists ? read_text_file(path) : std::string();
  text = remove_toml_table(text, "mcp_servers.tamrel");
  text = remove_toml_table(text, "mcp_servers.tamrel.env");
  if (defines_tamrel_server_outside_tables(text)) {
    throw std::runtime_error(
        "Codex direct MCP registration failed: config.toml already defines mcp_servers.tamrel "
        "outside its own tables: " +
        path.string());
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) text += "\n\n";
  text += format_codex_mcp_tables(installed_program) + "\n";
  if (path.has_parent_path()) create_directories_or_throw(path.parent_path());
  write_whole_file(path, text);
  write_helper_log_line(
      log, "Installed direct Codex MCP server config '[mcp_servers.tamrel]' in: " + path.string());
}

bool is_toml_table_header(const std::string& line) {
  const std::string text = trim_ascii(line);
  return text.size() > 1 && text.front() == '[' && text.back() == ']';
}

std::string remove_toml_table(const std::string& text, const std::string& name) {
  const std::string header = "[" + name + "]";
  std::string out;
  out.reserve(text.size());
  bool removing = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + start, end - start);
    const std::string trimmed = trim_ascii(std::string(line));
    if (trimmed == header) {
      removing = true;
    } else if (removing && is_toml_table_header(trimmed)) {
      removing = false;
    }
    if (!removing) out.append(line);
    start = end;
  }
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
