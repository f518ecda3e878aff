// Where the patched provider bundles live: Cursor's install roots, application folders, bundles
// and staged update folders, VS Code's agent host, and the Copilot CLI's app.js. Every search
// is read-only, starts afresh on each call and lists each place once, in a fixed order.
#pragma once

#include <filesystem>
#include <vector>

#include "installer/core/installer_files.h"

namespace tamrel {

struct CursorPatchTargets {
  std::filesystem::path app_root;
  std::filesystem::path mcp_process_main;
  std::filesystem::path agent_exec_main;
  std::filesystem::path workbench_glass_main;
};

struct VsCodeAgentHostTarget {
  std::filesystem::path app_root;
  std::filesystem::path agent_host_main;
  std::filesystem::path copilot_sdk;
};

// Cursor's install folders (editor_install_folders); they need not exist.
PathList find_cursor_install_roots();
// Existing "resources/app" folders of each root and of each folder inside it.
PathList find_cursor_app_roots();
// The application folders that hold all three bundles, staged ones included.
std::vector<CursorPatchTargets> find_cursor_patch_targets();
// Existing "_" folders directly inside a Cursor install root.
PathList find_cursor_staged_update_roots();
// True for a "_" folder whose parent is named "cursor" (any case) and everything inside it.
bool is_cursor_staged_update_path(const std::filesystem::path& path);

// Existing application folders of the stable VS Code (root or version folder).
PathList find_vscode_app_roots();
std::vector<VsCodeAgentHostTarget> find_vscode_agent_host_targets();

// The app.js of every installed Copilot CLI package (npm folders of the user and along PATH).
PathList find_copilot_cli_app_js();

}  // namespace tamrel
