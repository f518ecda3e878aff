// Planted facts: each line from 3 to 23 composes a provider fact outside its home, the rest none.
#include <string>
// Gives a source check a set of string constants to judge, none of them used by other code here.
// Bare folder names, longer paths, raw strings and config fragments come first, followed by near
// misses that resemble them.
std::string a = ".codex";
std::string b = ".copilot";
std::string c = ".gemini";
std::string d = ".claude";
std::string e = "[mcp_servers.tamrel]\n";
// A raw string needs no escaped quotes, so the fact has to be recognised in this spelling too.
std::string f = R"(mcp_servers.tamrel.command="x")";
std::string g = "      \"env_vars\": [\n";
std::string h = "/.codex/plugins/";
std::string i = ".claude.json";
std::string j = ".cursor";
std::string k = ".vscode/extensions";
std::string l = "opencode/";
std::string m = "config.toml";
std::string n = ".copilot/session-state";
std::string o = ".gemini/antigravity";
std::string p = ".vscode-insiders";
std::string q = ".codex-global-state.json";
std::string r = "home/.cursor/projects";
std::string s = ".config/opencode/plugins";
std::string t = R"(.claude)";
std::string u = "codex/config.toml";
// ".codex" and "mcp_servers.tamrel" in a comment are prose.
std::string near_server = "mcp_servers.tamrelish";
std::string near_key = "env_vars_seen";
std::string prose = "config.toml already defines mcp_servers.tamrel outside its own tables";
std::string near_extension = "github.copilot-chat";
std::string near_id = "openai.codex_";
// Starts with .codex but runs on into other letters, so matching by prefix alone would report it
// wrongly.
std::string near_name = ".codexrc";
std::string near_url = "https://opencode.ai/config.json";
std::string near_file = "opencode.json";
std::string sentence = "could not resolve user .codex config path";
