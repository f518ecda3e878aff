// Per-user folders where providers keep their data.
#pragma once

#include <filesystem>

namespace tamrel {

// APPDATA when not blank, else the roaming data folder of the home folder.
std::filesystem::path roaming_app_data_directory();
// CODEX_HOME when set, else ~/.codex.
std::filesystem::path codex_home_directory();

}  // namespace tamrel
