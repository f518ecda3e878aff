// Planted facts: each line from 3 to 9 composes a provider fact outside its home, the rest none.
#include <string>
std::string a = ".codex";
std::string b = ".copilot";
std::string c = ".gemini";
std::string d = ".claude";
std::string e = "[mcp_servers.tamrel]\n";
std::string f = R"(mcp_servers.tamrel.command="x")";
std::string g = "      \"env_vars\": [\n";
// ".codex" and "mcp_servers.tamrel" in a comment are prose.
std::string near_file = ".codex-global-state.json";
std::string near_server = "mcp_servers.tamrelish";
std::string near_key = "env_vars_seen";
std::string prose = "config.toml already defines mcp_servers.tamrel outside its own tables";
