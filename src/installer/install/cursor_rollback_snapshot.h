// The Cursor module's way back: before anything changes, a copy of the user's Cursor MCP
// configuration, the bridge extension folders and every bundle the patch may touch; then the
// commands that put it back ("rollback-cursor", and at uninstall the elevated, strict
// "restore-cursor-uninstall") or keep it for the uninstall ("commit-cursor").
//
// The snapshot lies where its user can write, while the uninstall restore runs as root: a
// manifest line is restored only when it names a bundle Cursor's own discovery finds now, in
// the same role, from a copy directly inside "patch-targets", neither a link, and (elevated)
// with copy and manifest owned by the bundle's owner or by root.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/arguments.h"
#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"
#include "installer/cursor/update_wait.h"

namespace tamrel {

inline constexpr const char* kCursorPatchManifestName = "patch-targets.tsv";
inline constexpr const char* kCursorPatchCopiesFolder = "patch-targets";
inline constexpr const char* kCursorUninstallMarkerName = "uninstall-restored.marker";

// What a restore checks a manifest line against: Cursor's installations as found now, and
// whether the process runs with the machine's rights.
struct CursorRestoreContext {
  CursorTargetList discovered;
  bool elevated = false;
};
// find_cursor_patch_targets() and is_process_elevated().
CursorRestoreContext current_cursor_restore_context();

// Replaces the snapshot at `root` with the configuration, the bridge folders and the three
// bundles of every target. Throws the first error of its file operations.
void save_cursor_rollback_snapshot(const InstallerLayout& layout, const CursorTargetList& targets,
                                   const std::filesystem::path& root, InstallerHelperLog& log);

// Puts the snapshot back; lenient: a missing snapshot is skipped, a bad manifest line is a
// warning. Throws when a restored bundle does not hash like its copy.
void restore_cursor_rollback_snapshot(const InstallerLayout& layout,
                                      const std::filesystem::path& root, InstallerHelperLog& log,
                                      const CursorRestoreContext& context);

// Restores the bundles only, strictly: the first missing, malformed, refused or unverified
// line ends it. Writes the uninstall marker and returns the number of restored files.
std::size_t restore_cursor_uninstall_elevated(const std::filesystem::path& root,
                                              InstallerHelperLog& log,
                                              const CursorRestoreContext& context);

// "commit-cursor": after a successful preflight, marks the snapshot kept for the uninstall and
// ends the preflight's permission ("committed").
int commit_cursor_rollback_snapshot(const Arguments& args, InstallerHelperLog& log);
// "rollback-cursor": the lenient restore of the user's snapshot.
int run_rollback_cursor_command(const Arguments& args, InstallerHelperLog& log);
// "restore-cursor-uninstall --snapshot-root <root>".
int run_restore_cursor_uninstall_command(const Arguments& args, InstallerHelperLog& log);

}  // namespace tamrel
