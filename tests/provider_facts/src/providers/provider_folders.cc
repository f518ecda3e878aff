// The home of the folder literals: none of them is a break here.
#include <string>
std::string codex = ".codex";
std::string copilot = ".copilot";
std::string cursor = ".cursor";
std::string claude_config = ".claude.json";
std::string codex_config = "config.toml";
