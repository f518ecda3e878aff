#include "installer/providers/patch_targets.h"

#include "foundation/json_text.h"
#include "foundation/text.h"
#include "installer/core/installer_layout.h"
#include "installer/providers/folder_listing.h"
#include "installer/providers/user_path.h"
#include "platform/env_paths.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

fs::path app_folder(const fs::path& folder) {
  return folder / "resources" / "app";
}

constexpr const char* kCopilotPackage = "@github/copilot";

}  // namespace

PathList find_cursor_install_roots() {
  return editor_install_folders(EditorInstall::cursor);
}

PathList find_cursor_app_roots() {
  PathList apps;
  for (const fs::path& root : find_cursor_install_roots()) {
    if (!is_directory_quietly(root)) continue;
    if (is_directory_quietly(app_folder(root))) add_unique_path(apps, app_folder(root));
    for_each_listed_entry(root, [&](const fs::directory_entry& entry) {
      std::error_code error;
      if (entry.is_directory(error) && is_directory_quietly(app_folder(entry.path())))
        add_unique_path(apps, app_folder(entry.path()));
    });
  }
  return apps;
}

std::vector<CursorPatchTargets> find_cursor_patch_targets() {
  std::vector<CursorPatchTargets> targets;
  for (const fs::path& app : find_cursor_app_roots()) {
    CursorPatchTargets found{
        app,
        app / "out" / "vs" / "code" / "electron-utility" / "mcpProcess" / "mcpProcessMain.js",
        app / "extensions" / "cursor-agent-exec" / "dist" / "main.js",
        app / "out" / "vs" / "workbench" / "workbench.glass.main.js",
    };
    if (is_regular_file_quietly(found.mcp_process_main) &&
        is_regular_file_quietly(found.agent_exec_main) &&
        is_regular_file_quietly(found.workbench_glass_main))
      targets.push_back(std::move(found));
  }
  return targets;
}

PathList find_cursor_staged_update_roots() {
  PathList staged;
  for (const fs::path& root : find_cursor_install_roots()) {
    if (is_directory_quietly(root) && is_directory_quietly(root / "_"))
      add_unique_path(staged, root / "_");
  }
  return staged;
}

bool is_cursor_staged_update_path(const fs::path& path) {
  fs::path current = path;
  while (!current.empty()) {
    const fs::path parent = current.parent_path();
    if (to_lower_ascii(current.filename().string()) == "_" &&
        to_lower_ascii(parent.filename().string()) == "cursor")
      return true;
    if (parent == current) return false;
    current = parent;
  }
  return false;
}

PathList find_vscode_app_roots() {
  PathList apps;
  for (const fs::path& root : editor_install_folders(EditorInstall::vscode)) {
    if (root.empty() || !fs::is_directory(path_status(root))) continue;
    if (fs::is_directory(path_status(app_folder(root)))) add_unique_path(apps, app_folder(root));
    for_each_listed_entry(root, [&](const fs::directory_entry& entry) {
      if (!fs::is_directory(listed_entry_status(entry))) return;
      if (fs::is_directory(path_status(app_folder(entry.path()))))
        add_unique_path(apps, app_folder(entry.path()));
    });
  }
  return apps;
}

std::vector<VsCodeAgentHostTarget> find_vscode_agent_host_targets() {
  std::vector<VsCodeAgentHostTarget> targets;
  for (const fs::path& app : find_vscode_app_roots()) {
    VsCodeAgentHostTarget found{
        app,
        app / "out" / "vs" / "platform" / "agentHost" / "node" / "agentHostMain.js",
        app / "extensions" / "copilot" / "node_modules" / "@github" / "copilot" / "sdk" /
            "index.js",
    };
    if (fs::is_regular_file(path_status(found.agent_host_main)) &&
        fs::is_regular_file(path_status(found.copilot_sdk)))
      targets.push_back(std::move(found));
  }
  return targets;
}

PathList find_copilot_cli_app_js() {
  const fs::path package = fs::path("node_modules") / "@github" / "copilot";
  PathList packages;
  add_unique_path(packages, platform::roaming_app_data() / "npm" / package);
  // Node's own folders are found through PATH.
  for (const fs::path& folder : process_path_directories()) {
    add_unique_path(packages, folder / package);
    add_unique_path(packages, folder.parent_path() / package);
  }
  PathList found;
  for (const fs::path& folder : packages) {
    const fs::path manifest = folder / "package.json";
    if (!fs::is_regular_file(path_status(manifest))) continue;
    if (trim_ascii(json_string_field(read_text_file(manifest), "name")) != kCopilotPackage)
      continue;
    const fs::path app_js = folder / "node_modules" / "@github" / "copilot-linux-x64" / "app.js";
    if (fs::is_regular_file(path_status(app_js))) add_unique_path(found, app_js);
  }
  return found;
}

}  // namespace tamrel
