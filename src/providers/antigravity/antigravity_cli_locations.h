// Where the Antigravity command-line program `agy` and its data folder live, and small text
// helpers its adapter and discovery share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tamrel {

// The fixed per-user candidate, then `agy` on PATH; empty when none runs.
std::filesystem::path find_antigravity_cli_executable();
// PATH candidates for `base_name`, in PATH order; not tested for existence.
std::vector<std::filesystem::path> executable_path_candidates(const std::string& base_name);
// The home folder's ".gemini/antigravity-cli"; it need not exist.
std::filesystem::path antigravity_cli_data_directory();
// 36 bytes: "-" at 8, 13, 18 and 23, hexadecimal digits (either case) elsewhere.
// "\n", "\r", "\t" decoded, any other escaped byte stands for itself; a final lone "\" stays.
std::string unescape_backslash_sequences(const std::string& text);

}  // namespace tamrel
