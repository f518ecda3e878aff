// PATH walks and candidate checks shared by the provider executable locators.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tamrel {

// For each absolute PATH entry (split at ":"), the entry joined with each Windows-style name
// that has a program counterpart here; script shims (.cmd, .bat, .ps1) have none. A folder
// never gets the same candidate twice in a row.
std::vector<std::filesystem::path> program_candidates_on_path(
    const std::string& base_name, const std::vector<std::string>& extensions);
// True when the path names a program the system may start (a regular executable file that
// passes the program search's ownership rules).
bool is_runnable_program(const std::filesystem::path& path);
// The first runnable candidate, or empty.
std::filesystem::path first_runnable_program(const std::vector<std::filesystem::path>& candidates);

}  // namespace tamrel
