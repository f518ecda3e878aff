// A test builds its fixture tree with the literals it likes.
#include <string>
std::string codex = ".codex";
std::string claude_config = ".claude.json";
std::string cursor_projects = "home/.cursor/projects";
