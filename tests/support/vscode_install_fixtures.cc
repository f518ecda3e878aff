/*
 * Builds the folder tree of a pretend installation. The two path functions say where a bundle sits
 * below an application folder, and make_vscode_app writes the fixture bundles there.
 */
#include "support/vscode_install_fixtures.h"

#include "support/temp_dir.h"
#include "support/vscode_bundle_fixtures.h"

namespace tamrel::testing {

namespace fs = std::filesystem;

fs::path agent_host_path(const fs::path& app_root) {
  return app_root / "out" / "vs" / "platform" / "agentHost" / "node" / "agentHostMain.js";
}

fs::path copilot_sdk_path(const fs::path& app_root) {
  return app_root / "extensions" / "copilot" / "node_modules" / "@github" / "copilot" / "sdk" /
         "index.js";
}

fs::path make_vscode_app(const fs::path& local_app_data, const std::string& install_folder,
                         const std::string& version, bool with_sdk) {
  fs::path install = local_app_data / install_folder;
  if (!version.empty()) install /= version;
  const fs::path app_root = install / "resources" / "app";
  // The bundle's folder lies below the application folder, so this also creates the install and
  // version folders above it.
  fs::create_directories(agent_host_path(app_root).parent_path());
  write_file(agent_host_path(app_root), agent_host_bundle());
  // Without the SDK its folders are not made either.
  if (with_sdk) {
    fs::create_directories(copilot_sdk_path(app_root).parent_path());
    write_file(copilot_sdk_path(app_root), copilot_sdk_bundle());
  }
  return app_root;
}

}  // namespace tamrel::testing
