/*
 * Decides whether the Cursor module may change anything, and leaves the answer in the preflight
 * state file for the later commands. run_cursor_preflight wraps run_checks, which goes from cheap
 * checks of the installer and its payload to the wait for stable targets, a dry run of the patch
 * and write probes. The rollback snapshot is taken after those checks and before "ready" is
 * published. A failed check travels as an exception whose message becomes the detail of the
 * "blocked" state, the warning and the log line.
 */
#include "installer/install/cursor_preflight.h"

#include <stdexcept>
#include <system_error>

#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "installer/core/installer_files.h"
#include "installer/core/installer_layout.h"
#include "installer/core/module_authorization.h"
#include "installer/cursor/mcp_structural_patch.h"
#include "installer/cursor/preflight_state.h"
#include "installer/install/cursor_rollback_snapshot.h"
#include "installer/providers/app_lifecycle_state.h"
#include "platform/errors.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFeature = "cursor-preflight";

// Accepts only a regular file that reports exactly this build's version, so a helper from another
// build cannot go on with the module.
void check_installer_program(const fs::path& program) {
  const std::string refusal =
      "Cursor preflight failed: current installer helper is not a regular file.";
  if (program.empty()) throw std::runtime_error(refusal);
  std::error_code ec;
  // Unlike status, symlink_status does not follow links, so a link to a perfectly good installer
  // is refused too.
  const fs::file_status status = fs::symlink_status(program, ec);
  if (ec || status.type() != fs::file_type::regular) throw std::runtime_error(refusal);
  const BoundedProcessResult run = run_process(program.string(), {"--version"});
  const std::string output = trim_ascii(run.standard_output);
  // Trimming takes off the trailing newline, and the rest must match in full: the right version
  // followed by " b" fails. The output goes into the message to show what answered.
  if (output != std::string("tamrel-installer ") + TAMREL_VERSION) {
    throw std::runtime_error(
        "Cursor preflight failed: installer helper version check failed. Output: " + output);
  }
}

void check_mcp_config(InstallerHelperLog& log) {
  const fs::path config = cursor_user_mcp_config_path();
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(config, ec);
  if (!ec && status.type() == fs::file_type::regular) {
    // The text is not used; reading the file is the check. A missing file, a folder or a link
    // takes the other branch and does not fail the preflight.
    read_text_file(config);
    write_helper_log_line(log, "cursor_preflight_mcp_config_read_ok path=" + config.string());
  } else {
    write_helper_log_line(
        log, "cursor_preflight_mcp_config_absent_but_creatable path=" + config.string());
  }
}

// The MCP patch runs twice on a copy in memory: the bundle must be one the patch recognises and
// a second pass must change nothing. Nothing is written.
void check_target(const CursorPatchTargets& target, InstallerHelperLog& log) {
  for (const fs::path* bundle :
       {&target.mcp_process_main, &target.agent_exec_main, &target.workbench_glass_main}) {
    // Checked for the three bundles before one is read or a probe is written beside it, so nothing
    // below touches a path outside the app root.
    if (!is_path_under(*bundle, target.app_root)) {
      throw std::runtime_error("Cursor preflight failed: patch target path escaped app root: " +
                               target.app_root.string());
    }
  }
  std::string text = read_text_file(target.mcp_process_main);
  const CursorStructuralPatchResult first = patch_cursor_structural_metadata_text(text);
  std::string again = text;
  const CursorStructuralPatchResult second = patch_cursor_structural_metadata_text(again);
  // `text` already holds the result of the first pass, so this compares pass two with pass one and
  // not with the file on disk. A bundle patched by an earlier installation therefore passes, while
  // a patch that would be applied twice fails.
  if (second.changed || again != text) {
    throw std::runtime_error(
        "Cursor preflight failed: structural MCP patch was not idempotent for " +
        target.mcp_process_main.string());
  }
  write_helper_log_line(
      log, "cursor_preflight_mcp_patch_compatible strategy=derived-identifiers state_before=" +
               first.state_before + " tool_service_request=" + first.tool_service_request +
               " composer_parameter=" + first.composer_parameter + " mapped_tool_variable=" +
               first.mapped_tool_variable + " caller_receiver=" + first.caller_receiver +
               " caller_request=" + first.caller_request +
               " path=" + target.mcp_process_main.string());
  // The probes come after the dry run, so a bundle the patch cannot handle is turned down before
  // its folders are written to.
  for (const fs::path* bundle :
       {&target.mcp_process_main, &target.agent_exec_main, &target.workbench_glass_main}) {
    write_cursor_preflight_probe(bundle->parent_path() / kCursorPreflightProbeName, log);
  }
  write_helper_log_line(
      log, "cursor_preflight_patch_target_detected app_root=" + target.app_root.string());
}

// The order matters: the state must not say "ready" before the snapshot is saved, because later
// steps take "ready" as leave to change files that only the snapshot can bring back. Returning
// normally means success, and each failure is an exception.
void run_checks(const InstallerLayout& layout, InstallerHelperLog& log,
                const CursorPreflightOptions& options) {
  if (!check_provider_app_mutation_gate(layout, "cursor", log)) {
    throw std::runtime_error(
        "Cursor preflight blocked because selected-provider close did not complete.");
  }
  // Published before the slower checks, so a run that is cut off leaves "checking" behind and not
  // "ready". The count stays 0 until targets are known.
  write_cursor_preflight_state(layout.install_root, "checking", "Cursor preflight is in progress",
                               0, log);
  // An empty option means the running program; the tests name another file here because their own
  // executable is not the installer.
  check_installer_program(options.installer_program.empty() ? current_executable_path()
                                                            : options.installer_program);
  for (const fs::path& file :
       {layout.installed_exe, layout.cursor_extension_dir / "package.json",
        layout.cursor_extension_dir / "out" / "extension.js", layout.cursor_vsix}) {
    require_install_file(file, kFeature);
  }
  const fs::path expected_root = cursor_user_extensions_dir();
  // The root may be the user's Cursor extensions folder or lie below it. Later steps remove and
  // copy folders under this root, so a sibling such as "extensions-old" is refused.
  if (!is_same_or_under_path(layout.cursor_extension_root, expected_root)) {
    throw std::runtime_error(
        "Cursor preflight failed: Cursor extension root is outside the expected user Cursor "
        "extensions directory: " +
        layout.cursor_extension_root.string());
  }
  check_mcp_config(log);
  const CursorTargetList targets =
      wait_for_stable_cursor_patch_targets(log, "preflight", options.wait);
  // The whole list is checked before the snapshot is taken, so one unsuitable target blocks the
  // module for the others as well.
  for (const CursorPatchTargets& target : targets) check_target(target, log);
  save_cursor_rollback_snapshot(layout, targets, cursor_snapshot_root(), log);
  write_cursor_preflight_state(layout.install_root, "ready",
                               "Cursor targets are stable and the rollback snapshot is complete",
                               targets.size(), log);
  write_helper_log_line(
      log, "cursor_preflight_completed target_count=" + std::to_string(targets.size()));
}

}  // namespace

// A probe that can be written but not removed also fails, since it would stay behind in Cursor's
// own folder.
void write_cursor_preflight_probe(const fs::path& probe, InstallerHelperLog& log) {
  write_whole_file(probe, "tamrel cursor module preflight probe\n");
  std::error_code ec;
  fs::remove(probe, ec);
  if (ec) {
    throw std::runtime_error("could not remove preflight probe file: " + probe.string() + ": " +
                             platform::system_message(ec.value()));
  }
  write_helper_log_line(log, "cursor_preflight_probe_write_ok path=" + probe.string());
}

int run_cursor_preflight(const Arguments& args, InstallerHelperLog& log,
                         const CursorPreflightOptions& options) {
  // The layout and the authorization stand outside the try block. Their exceptions reach the
  // caller and publish no "blocked" state, which could not be written without the layout's install
  // root anyway.
  const InstallerLayout layout = options.layout(args, log);
  authorize_cursor_module_action(args, log, kFeature);
  write_helper_log_line(log, "cursor_preflight_begin");
  try {
    run_checks(layout, log, options);
  } catch (const std::exception& error) {
    const std::string message = error.what();
    // Publishing the state may itself fail, for instance when the install root cannot be written.
    // That second error is only logged, so the warning and the failure line for the first one
    // still come out.
    try {
      write_cursor_preflight_state(layout.install_root, "blocked", message, 0, log);
    } catch (const std::exception& publish_error) {
      write_helper_log_line(log, "cursor_preflight_state_block_failed detail=" +
                                     escape_log_value(publish_error.what()));
    }
    append_installer_warning(log, kFeature, message);
    write_helper_log_line(log,
                          "cursor_preflight_failed cursor_module_mutations_blocked=true detail=" +
                              escape_log_value(message));
    print_command_outcome(log, "Tamrel Cursor preflight blocked Cursor module changes.");
    return 0;
  }
  print_command_outcome(log, "Tamrel Cursor preflight completed.");
  return 0;
}

}  // namespace tamrel
