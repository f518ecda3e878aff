/*
 * Discovers the Cursor installations, checks that their files can be replaced, closes Cursor,
 * discovers them again and patches what the second discovery returned. The first list serves the
 * write check, the paths to free and the status of early failures; the second is the one that gets
 * changed. An installation that reports itself unreadable is skipped, while an exception from one
 * ends the run and leaves those before it patched. The command form turns an exception into exit
 * code 1.
 */
#include "installer/cursor/patch_step.h"

#include <iostream>
#include <stdexcept>

#include "installer/cursor/target_patch.h"
#include "installer/providers/blocking_process_close.h"

namespace tamrel {

namespace {

// For outcomes that end the run outside the patching of a single installation, hence the six empty
// strings.
void write_status_without_digests(std::string_view status, const CursorPatchTargets& target,
                                  std::string_view reason, InstallerHelperLog& log) {
  write_cursor_patch_status(status, false, target, "", "", "", "", "", "", reason, log);
}

// A target this user cannot replace (Cursor in a root-owned /opt/Cursor) is found before Cursor
// is closed: after the close it would only fail on the write.
std::string unwritable_target_refusal(const CursorTargetList& targets) {
  PathList files;
  for (const auto& target : targets) {
    files.insert(files.end(),
                 {target.mcp_process_main, target.agent_exec_main, target.workbench_glass_main});
  }
  // One refused path stops the run for all installations, even if the others are writable. It can
  // be a folder instead of one of the collected files.
  const std::filesystem::path refused = first_unreplaceable_file(files);
  if (refused.empty()) return {};
  return "Cursor MCP metadata patch requires root because this user cannot write " +
         refused.string() + "; Cursor was not closed and nothing was changed.";
}

// Five paths for each installation, so two of them give 10. The list is built from the first
// discovery and used for both kinds of close.
PathList blocker_paths_of(const CursorTargetList& targets) {
  PathList paths;
  for (const auto& target : targets) {
    paths.push_back(target.app_root);
    paths.push_back(install_root_of_app_root(target.app_root));
    paths.push_back(target.mcp_process_main);
    paths.push_back(target.agent_exec_main);
    paths.push_back(target.workbench_glass_main);
  }
  return paths;
}

}  // namespace

// Sets the two closers and leaves `wait` at its defaults. The lambdas capture nothing, so the
// result can outlive this call.
CursorPatchEnvironment default_cursor_patch_environment() {
  CursorPatchEnvironment env;
  env.close_all = [](InstallerHelperLog& log, const PathList& blocker_paths) {
    close_blocking_processes(ProviderProcessScope::cursor, log, "cursor-patch", blocker_paths);
  };
  env.close_blockers = [](InstallerHelperLog& log, const PathList& blocker_paths) {
    close_cursor_patch_blockers(log, blocker_paths);
  };
  return env;
}

int install_cursor_workbench_patch(InstallerHelperLog& log, const CursorPatchEnvironment& env) {
  CursorTargetList found;
  try {
    found = wait_for_stable_cursor_patch_targets(log, "before-close", env.wait);
  } catch (const std::exception& error) {
    // No installation is known yet, so the status gets an empty target and its app_root is blank.
    write_status_without_digests("blocked_updater", {}, error.what(), log);
    throw;
  }
  if (const std::string refusal = unwritable_target_refusal(found); !refusal.empty()) {
    // Names the first installation found, even when the refused file belongs to another; the
    // reason holds the exact path.
    write_status_without_digests("fatal", found.front(), refusal, log);
    throw std::runtime_error(refusal);
  }
  const PathList blockers = blocker_paths_of(found);
  env.close_all(log, blockers);

  CursorTargetList targets;
  try {
    targets = rediscover_cursor_patch_targets_after_close(log, env.wait);
  } catch (const std::exception& error) {
    write_status_without_digests("blocked_updater", found.front(), error.what(), log);
    throw;
  }
  const std::string before_roots = join_target_app_roots(found);
  const std::string after_roots = join_target_app_roots(targets);
  // The roots are compared as joined text, so order counts: "a | b" against "b | a" is logged as a
  // change. It is not an error, and the run goes on with the new list.
  if (targets.size() != found.size() || before_roots != after_roots) {
    write_helper_log_line(log, "cursor_patch_targets_changed_after_close before_count=" +
                                   std::to_string(found.size()) + " before_roots=" + before_roots +
                                   " after_count=" + std::to_string(targets.size()) +
                                   " after_roots=" + after_roots);
  }

  std::size_t patched = 0;
  std::vector<std::string> unreadable;
  for (const auto& target : targets) {
    // The close is handed over as a callback so that it runs right before the change, not once for
    // the whole loop. A returned text is the reason why this installation could not be read.
    const std::string entry = patch_cursor_target(
        target, [&] { env.close_blockers(log, blockers); }, log);
    if (entry.empty()) {
      ++patched;
    } else {
      unreadable.push_back(entry);
    }
  }
  // One patched installation is enough for success; skipped ones reach the raised message only
  // when none was patched.
  if (patched > 0) {
    write_helper_log_line(log,
                          "Cursor agent-window MCP metadata and submit patch installed. Restart "
                          "Cursor before testing.");
    return 0;
  }
  std::string message = "No Cursor patch target was patched.";
  if (!unreadable.empty()) {
    message = "No Cursor patch target was readable after closing Cursor/updater: " +
              join_process_lines(unreadable);
  }
  write_status_without_digests("fatal", targets.front(), message, log);
  throw std::runtime_error(message);
}

// Catches what derives from std::exception and gives the same reason to the warnings and to
// standard output.
int run_patch_cursor_command(InstallerHelperLog& log, const CursorPatchEnvironment& env) {
  try {
    return install_cursor_workbench_patch(log, env);
  } catch (const std::exception& error) {
    append_installer_warning(log, "cursor-patch", error.what());
    std::cout << "Tamrel Cursor patch failed loudly.\n"
              << "Reason: " << error.what() << "\n"
              << "Log: " << log.log_path.string() << "\n";
    std::cout.flush();
    return 1;
  }
}

}  // namespace tamrel
