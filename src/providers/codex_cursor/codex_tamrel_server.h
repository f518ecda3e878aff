// The `-c` options with which the Codex runs Tamrel starts reach Tamrel's MCP server with its
// tools approved, whether or not the user's config.toml declares that server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

// True when the configuration text declares the server "tamrel": its table, a dotted key at the
// top level, or "tamrel" under "[mcp_servers]".
bool codex_config_declares_tamrel_server(std::string_view config_text);

// The approval alone when the configuration declares the server; else the whole server
// (command, arguments, passed variables) and the approval, as Codex refuses a server that
// has no command.
std::vector<std::string> codex_tamrel_server_options(std::string_view config_text,
                                                     const std::string& program);
// The same for the user's config.toml and the `tamrel` program delivery commands run with.
std::vector<std::string> codex_tamrel_server_options();

}  // namespace tamrel
