/*
 * Gathers what a patch run needs to know about VS Code on this machine into one record without
 * changing a file. Install folders are narrowed to application roots, each root yields one path
 * per target role, and each path is diagnosed at once. Paths are compared through a normalised
 * key, so one installation reached by two spellings is found once. Explicitly given roots and
 * targets go through the same diagnosis as the discovered ones.
 */
#include "installer/vscode/target_snapshot.h"

#include <algorithm>
#include <system_error>

#include "foundation/text.h"
#include "installer/core/installer_layout.h"
#include "installer/providers/folder_listing.h"
#include "platform/env_paths.h"
#include "platform/process.h"
#include "platform/process_id.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Keeps the first spelling of a path and drops later ones with the same key. The keys are computed
// anew on each call, which suits the short lists used here.
void unique_append(PathList& list, const fs::path& path) {
  if (path.empty()) return;
  const std::string key = normalized_path_key(path);
  for (const fs::path& entry : list) {
    if (normalized_path_key(entry) == key) return;
  }
  list.push_back(path);
}

fs::path app_folder(const fs::path& folder) {
  return folder / "resources" / "app";
}

// The folder that holds a given target file; a bare root stays itself.
fs::path holding_folder(const fs::path& path) {
  return path.has_relative_path() ? path.parent_path() : path;
}

}  // namespace

// Links are resolved for the part of the path that exists and the rest is normalised as text, so
// missing paths get a key too. "/Tmp/X/../Y" and "/tmp/y" share a key when no links are involved.
// Lowering the letters changes the path, so use the key for comparing and never for opening a
// file.
std::string normalized_path_key(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(path, error);
  if (error || canonical.empty()) canonical = path.lexically_normal();
  return to_lower_ascii(canonical.string());
}

PathList vscode_install_roots() {
  return editor_install_folders(EditorInstall::vscode);
}

PathList vscode_app_roots(const PathList& install_roots) {
  PathList apps;
  for (const fs::path& root : install_roots) {
    if (root.empty()) continue;
    if (is_directory_quietly(app_folder(root))) unique_append(apps, app_folder(root));
    if (!is_directory_quietly(root)) continue;
    std::vector<std::pair<std::string, fs::path>> candidates;
    std::error_code error;
    // A folder that cannot be listed, or a listing that fails midway, ends the search of this root
    // only; sub-folders found so far are kept.
    fs::directory_iterator it(root, error);
    while (!error && it != fs::directory_iterator()) {
      std::error_code entry_error;
      // The entry has its own error variable, so one entry that cannot be examined is skipped and
      // does not end the loop.
      if (it->is_directory(entry_error) && is_directory_quietly(app_folder(it->path()))) {
        candidates.emplace_back(normalized_path_key(app_folder(it->path())),
                                app_folder(it->path()));
      }
      it.increment(error);
    }
    // Directory order is unspecified, so sorting makes the result repeatable. The keys are lower
    // case, which puts "a-1.95" before "B-1.96".
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& candidate : candidates) unique_append(apps, candidate.second);
  }
  return apps;
}

fs::path vscode_target_path(const fs::path& app_root, VsCodeTargetRole role) {
  switch (role) {
    case VsCodeTargetRole::agent_host_main:
      return app_root / "out" / "vs" / "platform" / "agentHost" / "node" / "agentHostMain.js";
    case VsCodeTargetRole::copilot_sdk:
      return app_root / "extensions" / "copilot" / "node_modules" / "@github" / "copilot" / "sdk" /
             "index.js";
    default:
      return {};
  }
}

PathList vscode_extension_roots() {
  // An unset profile leaves the relative candidates, which the collector resolves against the
  // current folder.
  PathList roots;
  // Both folders are returned whether or not they exist; the collector filters them.
  unique_append(roots, vscode_user_extensions_dir());
  unique_append(roots, vscode_insiders_user_extensions_dir());
  return roots;
}

std::vector<VsCodeProcessRecord> find_running_vscode_processes() {
  std::vector<platform::ProcessTableEntry> table;
  // A true result is an error, not success.
  if (platform::process_table(table)) return {};
  std::vector<VsCodeProcessRecord> found;
  const uid_t installing = platform::current_user_id();
  for (const auto& entry : table) {
    // Processes of other users are left out, even when their names match.
    if (entry.uid != installing) continue;
    const std::string name = to_lower_ascii(entry.name);
    // The whole name must match after lowering: "Code - Insiders" is accepted, "code-tunnel" is
    // not.
    if (name != "code" && name != "code - insiders") continue;
    found.push_back({static_cast<std::uint32_t>(entry.pid), entry.name, entry.path});
  }
  return found;
}

VsCodeSnapshot collect_vscode_snapshot(const VsCodeSnapshotOptions& options) {
  VsCodeSnapshot snapshot;
  snapshot.collected_at = utc_timestamp();
  // The given roots are copied as they are, repeats included. Discovered roots are then added
  // through unique_append, so one that equals a given root is dropped.
  PathList roots = options.app_roots;
  if (options.discover_installations) {
    for (const fs::path& root : vscode_app_roots(vscode_install_roots())) {
      unique_append(roots, root);
    }
  }
  for (const fs::path& root : roots) {
    VsCodeApp app;
    app.app_root = root;
    app.app_root_exists = fs::is_directory(path_status(root));
    if (!app.app_root_exists) app.issues.emplace_back("app_root_missing");
    for (VsCodeTargetRole role :
         {VsCodeTargetRole::agent_host_main, VsCodeTargetRole::copilot_sdk}) {
      app.targets.push_back(diagnose_vscode_target(role, root, vscode_target_path(root, role)));
    }
    // The targets are copied into the flat list before the app is moved away on the next line; the
    // order of the two matters.
    snapshot.targets.insert(snapshot.targets.end(), app.targets.begin(), app.targets.end());
    snapshot.apps.push_back(std::move(app));
  }
  for (const fs::path& path : options.agent_host_main_targets) {
    // A target given by path belongs to no app. It appears in the flat list only, with its parent
    // folder as app root.
    snapshot.targets.push_back(
        diagnose_vscode_target(VsCodeTargetRole::agent_host_main, holding_folder(path), path));
  }
  for (const fs::path& path : options.copilot_sdk_targets) {
    snapshot.targets.push_back(
        diagnose_vscode_target(VsCodeTargetRole::copilot_sdk, holding_folder(path), path));
  }
  if (options.collect_extension_roots) {
    for (const fs::path& root : vscode_extension_roots()) {
      if (fs::is_directory(path_status(root))) unique_append(snapshot.extension_roots, root);
    }
  }
  if (options.collect_running_processes) {
    snapshot.running_processes = find_running_vscode_processes();
  }
  // Missing files count as targets too, so one given root is enough to avoid this issue, even if
  // that root does not exist.
  if (snapshot.targets.empty()) snapshot.issues.emplace_back("no_vscode_targets_discovered");
  return snapshot;
}

}  // namespace tamrel
