// Where the Antigravity editor keeps its language server and its main log; its adapter and
// discovery both look here.
#pragma once

#include <filesystem>

namespace tamrel {

std::filesystem::path find_antigravity_language_server();
std::filesystem::path local_app_data_directory();
std::filesystem::path antigravity_main_log_path();

}  // namespace tamrel
