// VS Code installations in a test's own data folder (LOCALAPPDATA), where a user extracts the
// vendor's archive: application folders of the classic and the versioned layout, with the agent
// host and (optionally) the Copilot SDK bundles written from the documented shapes.
#pragma once

#include <filesystem>
#include <string>

namespace tamrel::testing {

// "<local app data>/<install folder>[/<version>]/resources/app" with its bundles; an empty
// version gives the classic layout. Returns the application folder.
std::filesystem::path make_vscode_app(const std::filesystem::path& local_app_data,
                                      const std::string& install_folder = "VSCode-linux-x64",
                                      const std::string& version = "", bool with_sdk = true);
std::filesystem::path agent_host_path(const std::filesystem::path& app_root);
std::filesystem::path copilot_sdk_path(const std::filesystem::path& app_root);

}  // namespace tamrel::testing
