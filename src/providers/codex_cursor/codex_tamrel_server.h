// How Codex starts Tamrel's MCP server: one description, written as the tables of the user's
// config.toml, as the `-c` options of the runs the adapters start, and as the passed variables
// of the plugin's ".mcp.json" entry.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrel {

// The server's table in config.toml; its environment is the ".env" table below it.
inline constexpr std::string_view kCodexTamrelServerTable = "mcp_servers.tamrel";

// Approves Tamrel's MCP tools for the runs the adapters start, and for those alone: a run
// without it cancels every Tamrel tool call, as it cannot ask anyone.
inline constexpr const char* kCodexTamrelToolsApproval =
    "mcp_servers.tamrel.default_tools_approval_mode=\"approve\"";

struct CodexTamrelServer {
  std::string command;
  std::string host = "codex";
  std::string provider = "codex";
  // Codex starts its servers with a filtered environment: these find the state root, the user
  // key, the providers' files and Codex's own folder.
  std::vector<std::string> passed_variables;
  int startup_timeout_sec = 30;
};

// The server that runs `program`.
CodexTamrelServer codex_tamrel_server(const std::string& program);
// "mcp-server", "--host", host, "--provider", provider.
std::vector<std::string> codex_tamrel_server_args(const CodexTamrelServer& server);
// TAMREL_MCP_HOST and TAMREL_MCP_PROVIDER.
std::vector<std::pair<std::string, std::string>> codex_tamrel_server_env(
    const CodexTamrelServer& server);

// "[mcp_servers.tamrel]" with command, args, startup_timeout_sec and env_vars, a blank line,
// then "[mcp_servers.tamrel.env]" with the two variables; each line ends with a line feed.
std::string format_codex_tamrel_server_tables(const CodexTamrelServer& server);
// The entry's passed variables as a JSON member at six spaces, one name a line at eight, and a
// line feed after its closing bracket.
std::string format_codex_tamrel_server_passed_variables_json(const CodexTamrelServer& server);

// True when the configuration text declares the server "tamrel": its table or one below it, a
// dotted key, or an inline table, read outside strings and comments.
bool codex_config_declares_tamrel_server(std::string_view config_text);

// The approval alone when the configuration declares the server; else the whole server and the
// approval, as Codex refuses a server that has no command.
std::vector<std::string> codex_tamrel_server_options(std::string_view config_text,
                                                     const std::string& program);
// The same for the user's config.toml and the `tamrel` program delivery commands run with.
std::vector<std::string> codex_tamrel_server_options();

}  // namespace tamrel
