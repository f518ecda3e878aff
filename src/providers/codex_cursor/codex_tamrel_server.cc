#include "providers/codex_cursor/codex_tamrel_server.h"

#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "providers/codex_cursor/codex_executable.h"
#include "providers/provider_folders.h"

namespace tamrel {
namespace {

// A dotted key or header name without blanks and quotes around its parts.
std::string bare_dotted_name(std::string_view text) {
  std::string name;
  for (const std::string& raw : split_string(std::string(text), '.')) {
    std::string part = trim_ascii(raw);
    if (part.size() >= 2 && (part.front() == '"' || part.front() == '\'') &&
        part.back() == part.front()) {
      part = part.substr(1, part.size() - 2);
    }
    if (!name.empty()) name.push_back('.');
    name += part;
  }
  return name;
}

bool names_tamrel_server(const std::string& name) {
  return name == "mcp_servers.tamrel" || name.starts_with("mcp_servers.tamrel.");
}

// A TOML basic string.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\u00";
      out.push_back(kHex[(c >> 4) & 0xF]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace

bool codex_config_declares_tamrel_server(std::string_view config_text) {
  std::string table;
  for (const std::string& raw : split_string(std::string(config_text), '\n')) {
    const std::string line = trim_ascii(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      const bool array = line.starts_with("[[");
      const std::size_t close = line.find(array ? "]]" : "]");
      if (close == std::string::npos) continue;
      const std::size_t open = array ? 2 : 1;
      table = bare_dotted_name(line.substr(open, close - open));
      if (names_tamrel_server(table)) return true;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = bare_dotted_name(line.substr(0, equals));
    const std::string full = table.empty() ? key : table + "." + key;
    if (names_tamrel_server(full)) return true;
  }
  return false;
}

std::vector<std::string> codex_tamrel_server_options(std::string_view config_text,
                                                     const std::string& program) {
  std::vector<std::string> options;
  if (!codex_config_declares_tamrel_server(config_text)) {
    options = {"-c", "mcp_servers.tamrel.command=" + toml_string(program), "-c",
               R"(mcp_servers.tamrel.args=["mcp-server","--host","codex","--provider","codex"])",
               "-c",
               // Codex starts its servers with a filtered environment: these find the state root,
               // the providers' files and Codex's own folder.
               R"(mcp_servers.tamrel.env_vars=["LOCALAPPDATA","XDG_STATE_HOME","USERPROFILE",)"
               R"("APPDATA","XDG_CONFIG_HOME","XDG_DATA_HOME","CODEX_HOME"])",
               "-c", "mcp_servers.tamrel.startup_timeout_sec=30"};
  }
  options.insert(options.end(), {"-c", kCodexTamrelToolsApproval});
  return options;
}

std::vector<std::string> codex_tamrel_server_options() {
  // An unreadable configuration reads as empty: it declares nothing.
  return codex_tamrel_server_options(read_file_text(codex_home_directory() / "config.toml"),
                                     locate_cli_executable());
}

}  // namespace tamrel
