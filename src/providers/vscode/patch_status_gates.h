// Whether the installer recorded a broken provider patch; adapters and discoveries then
// refuse or mark their rows instead of driving the provider.
#pragma once

#include <filesystem>
#include <string>

namespace tamrel {

std::filesystem::path cursor_patch_status_path();
std::filesystem::path vscode_patch_status_path();

// True when the document records an unhealthy patch; then `detail`, when given, is set.
bool check_cursor_patch_unhealthy(std::string* detail = nullptr);
bool check_vscode_copilot_patch_unhealthy(std::string* detail = nullptr);
bool patch_status_is_unhealthy(const std::string& status);

}  // namespace tamrel
