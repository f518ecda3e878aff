/*
 * Removes the Cursor module's extensions and MCP entries from the user's setup and, on request,
 * closes the uninstall by deleting the rollback snapshot. The command builds the layout,
 * authorizes itself, may stop at the preflight gate, and then removes the extensions before the
 * MCP entries. Finalizing comes last because it checks the result of both removals as well as
 * deleting the snapshot. It relies on the marker that the elevated uninstall restore leaves in the
 * snapshot folder.
 */
#include "installer/install/cursor_cleanup.h"

#include <stdexcept>
#include <system_error>

#include "foundation/file_text.h"
#include "installer/config/bridge_extensions.h"
#include "installer/config/config_removal.h"
#include "installer/config/mcp_config_entries.h"
#include "installer/core/installer_files.h"
#include "installer/core/installer_layout.h"
#include "installer/core/module_authorization.h"
#include "installer/core/path_removal.h"
#include "installer/install/cleanup_command.h"
#include "installer/install/cursor_rollback_snapshot.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Throws at the first thing that does not hold, so the "clean" line is logged only after each
// check passed. An absent snapshot is no failure: it is logged as not owned, and the checks for
// leftovers still run.
void finalize_uninstall_snapshot(const InstallerLayout& layout, InstallerHelperLog& log) {
  const fs::path root = cursor_snapshot_root();
  if (!is_existing_directory(root)) {
    write_helper_log_line(
        log, "cursor_uninstall_snapshot_finalize status=not_owned reason=snapshot_absent");
  } else {
    const fs::path marker = root / kCursorUninstallMarkerName;
    // The marker must be tested before the removal below, because the snapshot holds the only
    // copies the restore can use. Deleting it earlier would leave patched bundles with nothing to
    // restore from.
    if (!is_existing_regular_file(marker)) {
      throw std::runtime_error(
          "Cursor cleanup cannot finalize because the patch restoration as root was not "
          "verified: " +
          marker.string());
    }
    remove_path_and_log(root, log);
    std::error_code ec;
    // symlink_status looks at the path itself, so even a dangling link left at the root counts as
    // a residue.
    if (fs::exists(fs::symlink_status(root, ec))) {
      throw std::runtime_error("Cursor cleanup verification found a residual uninstall snapshot: " +
                               root.string());
    }
    // Only an empty parent goes; anything else in it is not ours to judge.
    const fs::path parent = root.parent_path();
    // fs::remove deletes a directory only when it is empty. A parent with other content makes the
    // call fail, and that failure is passed over without a log line.
    if (fs::remove(parent, ec) && !ec) {
      write_helper_log_line(log, "Removed empty Cursor snapshot parent: " + parent.string());
    }
  }
  const PathList residual = list_subdirectories_with_prefixes(layout.cursor_extension_root,
                                                              cursor_bridge_extension_ids());
  if (!residual.empty()) {
    throw std::runtime_error("Cursor cleanup verification found a residual Tamrel extension: " +
                             residual.front().string());
  }
  verify_no_residual_mcp_entries(cursor_user_mcp_config_path(), "mcpServers",
                                 owned_mcp_server_names(), layout.installed_exe);
  write_helper_log_line(log, "cursor_uninstall_cleanup_contract_verified status=clean");
}

}  // namespace

int run_cleanup_cursor(const Arguments& args, InstallerHelperLog& log) {
  const InstallerLayout layout = build_installer_layout(args, log);
  authorize_cursor_module_action(args, log, "cleanup-cursor");
  // The gate applies only when the flag is given. A closed gate is a skip and returns 0, with
  // nothing removed.
  if (has_flag(args, "--cursor-preflight-required") &&
      !check_cursor_module_preflight_gate(layout, "cleanup-cursor", log)) {
    print_command_outcome(log, "Tamrel Cursor cleanup skipped after unsuccessful preflight.");
    return 0;
  }
  write_helper_log_line(log, "cursor_cleanup_begin context=cursor_module");
  write_helper_log_line(log, "Tamrel Cursor cleanup begin.");
  remove_cursor_bridge_extensions(layout, log);
  remove_cursor_mcp_entries(layout.installed_exe, log);
  // Must stay after the two removals, since it throws if an extension folder or MCP entry is still
  // there.
  if (has_flag(args, "--finalize-uninstall-snapshot")) finalize_uninstall_snapshot(layout, log);
  write_helper_log_line(log, "Tamrel Cursor cleanup completed.");
  write_helper_log_line(log, "cursor_cleanup_completed context=cursor_module");
  print_command_outcome(log, "Tamrel Cursor cleanup completed.");
  return 0;
}

}  // namespace tamrel
