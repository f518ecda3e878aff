/*
 * Describes Tamrel's MCP server once and renders that description as TOML tables, as a JSON member
 * or as command-line options. codex_tamrel_server fills the record, and the argument and
 * environment lists are derived from it, so the TOML tables and the options carry the same values.
 * The options depend on the user's configuration: a server already declared there is not described
 * a second time.
 */
#include "providers/codex_cursor/codex_tamrel_server.h"

#include "foundation/file_text.h"
#include "foundation/json_member_text.h"
#include "foundation/state_paths.h"
#include "foundation/toml_table_text.h"
#include "providers/provider_folders.h"

namespace tamrel {
namespace {

// The separator sets only the spacing: a and b with "," give ["a","b"], and an empty list gives
// [].
std::string toml_array(const std::vector<std::string>& values, std::string_view separator) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += separator;
    out += quote_toml_string(values[i]);
  }
  return out + "]";
}

// Member names are written without quotes and so must be valid bare TOML keys; only the values are
// quoted. The pair A and x gives {A="x"}.
std::string toml_inline_table(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ",";
    out += members[i].first + "=" + quote_toml_string(members[i].second);
  }
  return out + "}";
}

}  // namespace

CodexTamrelServer codex_tamrel_server(const std::string& program) {
  CodexTamrelServer server;
  server.command = program;
  // Only names are listed; no value is read here. The order is kept in the TOML and JSON output.
  server.passed_variables = {"LOCALAPPDATA",    "XDG_STATE_HOME", "USERPROFILE", "APPDATA",
                             "XDG_CONFIG_HOME", "XDG_DATA_HOME",  "CODEX_HOME"};
  return server;
}

std::vector<std::string> codex_tamrel_server_args(const CodexTamrelServer& server) {
  return {"mcp-server", "--host", server.host, "--provider", server.provider};
}

std::vector<std::pair<std::string, std::string>> codex_tamrel_server_env(
    const CodexTamrelServer& server) {
  return {{"TAMREL_MCP_HOST", server.host}, {"TAMREL_MCP_PROVIDER", server.provider}};
}

std::string format_codex_tamrel_server_tables(const CodexTamrelServer& server) {
  const std::string table(kCodexTamrelServerTable);
  std::string out = "[" + table + "]\n";
  out += "command = " + quote_toml_string(server.command) + "\n";
  out += "args = " + toml_array(codex_tamrel_server_args(server), ", ") + "\n";
  out += "startup_timeout_sec = " + std::to_string(server.startup_timeout_sec) + "\n";
  out += "env_vars = " + toml_array(server.passed_variables, ", ") + "\n";
  out += "\n";
  // In TOML a key belongs to the nearest header above it, so the server's own keys must all be
  // written before this one.
  out += "[" + table + ".env]\n";
  for (const auto& [name, value] : codex_tamrel_server_env(server)) {
    out += name + " = " + quote_toml_string(value) + "\n";
  }
  return out;
}

std::string format_codex_tamrel_server_passed_variables_json(const CodexTamrelServer& server) {
  std::string out = "      \"env_vars\": [\n";
  for (std::size_t i = 0; i < server.passed_variables.size(); ++i) {
    out += "        " + quote_json_string(server.passed_variables[i]);
    // JSON allows no comma after the last element, so the seven names get six commas.
    out += i + 1 < server.passed_variables.size() ? ",\n" : "\n";
  }
  return out + "      ]\n";
}

bool codex_config_declares_tamrel_server(std::string_view config_text) {
  // Matching on the parsed key parts, not on the text of the header, lets different spellings of
  // the same key be recognised.
  return toml_declares(config_text, toml_key_parts(kCodexTamrelServerTable));
}

std::vector<std::string> codex_tamrel_server_options(std::string_view config_text,
                                                     const std::string& program) {
  std::vector<std::string> options;
  if (!codex_config_declares_tamrel_server(config_text)) {
    const CodexTamrelServer server = codex_tamrel_server(program);
    const std::string key = std::string(kCodexTamrelServerTable) + ".";
    // Each setting is a "-c" followed by one key=value string, such as
    // mcp_servers.tamrel.startup_timeout_sec=30. The five settings make ten elements, and the
    // approval below brings the list to twelve.
    options = {"-c", key + "command=" + quote_toml_string(server.command),
               "-c", key + "args=" + toml_array(codex_tamrel_server_args(server), ","),
               "-c", key + "startup_timeout_sec=" + std::to_string(server.startup_timeout_sec),
               "-c", key + "env_vars=" + toml_array(server.passed_variables, ","),
               "-c", key + "env=" + toml_inline_table(codex_tamrel_server_env(server))};
  }
  // Added in both cases, so a server the user declared also gets the approval for this run; the
  // list is then these two elements alone.
  options.insert(options.end(), {"-c", kCodexTamrelToolsApproval});
  return options;
}

std::vector<std::string> codex_tamrel_server_options() {
  const std::filesystem::path config = codex_config_file();
  // An unreadable configuration reads as empty: it declares nothing.
  return codex_tamrel_server_options(config.empty() ? "" : read_file_text(config),
                                     locate_cli_executable());
}

}  // namespace tamrel
