// Where the native Copilot command-line program lives; its adapter and discovery both look here.
#pragma once

#include <filesystem>
#include <vector>

namespace tamrel {

// Native Copilot CLI programs, without duplicates, in search order.
std::vector<std::filesystem::path> copilot_cli_executable_candidates();

}  // namespace tamrel
