// The home of the folder literals: none of them is a break here.
#include <string>
std::string codex = ".codex";
std::string copilot = ".copilot";
