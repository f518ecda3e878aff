/*
 * Builds an ordered list of candidates for each command line and takes the first that exits 0 when
 * asked for its version. Codex and VS Code make one pass through select_first, while Cursor has
 * its own loop that rebuilds its list on every attempt and checks absolute paths before and after
 * the run. Both routes start a candidate only through probe, which applies the ownership rule for
 * elevated runs first. Order in a list is therefore priority, and an empty path means that no
 * candidate answered.
 */
#include "installer/providers/provider_cli_discovery.h"

#include <system_error>
#include <thread>
#include <vector>

#include "foundation/text.h"
#include "installer/core/installer_files.h"
#include "installer/core/installer_layout.h"
#include "installer/core/logged_process.h"
#include "installer/providers/folder_listing.h"
#include "installer/providers/patch_targets.h"
#include "installer/providers/process_inspection.h"
#include "platform/env_paths.h"
#include "platform/files.h"
#include "providers/program_candidates.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Elevated, a candidate runs only from a file that root owns and nobody else may change: the
// lists hold every user's Programs folders, where any local user could plant a "code".
bool may_run_candidate(const fs::path& candidate) {
  if (!is_process_elevated()) return true;
  fs::path file = candidate;
  // A bare name says nothing about ownership, so it is looked up on PATH first and the file found
  // there is judged; a name that PATH does not hold is refused.
  if (!candidate.has_parent_path()) {
    auto found = platform::search_path(candidate.string());
    if (!found) return false;
    file = *found;
  }
  file = absolute_normal_path(file);
  if (!is_runnable_program(file)) return false;
  const auto identity = platform::followed_file_identity(file);
  // 022 masks the write bits of group and others: mode 0755 gives 0 and passes, 0775 gives 020 and
  // is refused. A file whose identity cannot be read is refused too.
  return identity && identity->owner == 0 && (identity->mode & 022) == 0;
}

bool probe(InstallerHelperLog& log, const std::string& label, const fs::path& candidate) {
  // A refusal looks to the callers like a failed run, so they move on to the next candidate; no
  // probe line is logged for it.
  if (!may_run_candidate(candidate)) return false;
  return run_logged_child_process(log, label, candidate.string(), {"--version"}) == 0;
}

fs::path select_first(InstallerHelperLog& log, const std::vector<fs::path>& candidates,
                      const std::string& label, const std::string& selected_text) {
  for (const fs::path& candidate : candidates) {
    if (!probe(log, label, candidate)) continue;
    write_helper_log_line(log, selected_text + candidate.string());
    return candidate;
  }
  return {};
}

std::vector<fs::path> codex_candidates() {
  const fs::path bin = platform::local_app_data() / "OpenAI" / "Codex" / "bin";
  const std::string program = platform::linux_program_name("codex.exe");
  // The top-level file is listed without a check that it exists, and the walk below adds it again
  // if it does, so a copy that fails there is run twice.
  std::vector<fs::path> candidates{program, bin / program};
  if (!fs::is_directory(path_status(bin))) return candidates;
  std::error_code error;
  // A walk that cannot start leaves just the two candidates above, but one that breaks midway
  // throws, so a partly read tree is not passed off as the full list.
  fs::recursive_directory_iterator it(bin, error);
  if (error) return candidates;
  for (; it != fs::recursive_directory_iterator();) {
    if (fs::is_regular_file(listed_entry_status(*it)) &&
        to_lower_ascii(it->path().filename().string()) == program)
      candidates.push_back(it->path());
    it.increment(error);
    if (error) throw fs::filesystem_error("recursive_directory_iterator::operator++", bin, error);
  }
  return candidates;
}

std::vector<fs::path> vscode_candidates() {
  const PathList roots = editor_install_folders(EditorInstall::vscode);
  PathList files;
  // Adds the three launcher names without looking for the files; the probe sorts out those that
  // are missing. Called for a root and for each folder directly in it, it covers both "bin/code"
  // and "1.99/bin/code".
  auto add_launchers = [&files](const fs::path& folder) {
    for (const char* name : {"code", "code-insiders", "codium"})
      add_unique_path(files, folder / "bin" / name);
  };
  for (const fs::path& root : roots) {
    if (root.empty() || !fs::is_directory(path_status(root))) continue;
    add_launchers(root);
    for_each_listed_entry(root, [&](const fs::directory_entry& entry) {
      if (fs::is_directory(listed_entry_status(entry))) add_launchers(entry.path());
    });
  }
  // The bare name first; the ".cmd" wrapper has no counterpart here.
  std::vector<fs::path> candidates{platform::linux_program_name("code.exe")};
  candidates.insert(candidates.end(), files.begin(), files.end());
  return candidates;
}

std::vector<fs::path> cursor_candidates() {
  PathList files;
  // Unlike the VS Code list, this one holds only files that exist at this moment, which is why the
  // search builds it afresh on each attempt.
  auto add_if_file = [&files](const fs::path& file) {
    if (is_regular_file_quietly(file)) add_unique_path(files, file);
  };
  const fs::path launcher = fs::path("resources") / "app" / "bin" / "cursor";
  for (const fs::path& root : find_cursor_install_roots()) {
    if (!is_directory_quietly(root)) continue;
    add_if_file(root / launcher);
    for_each_listed_entry(root, [&](const fs::directory_entry& entry) {
      std::error_code error;
      if (!entry.is_directory(error)) return;
      add_if_file(entry.path() / launcher);
      add_if_file(entry.path() / "bin" / "cursor");
    });
  }
  // The bare name last; the ".cmd" wrapper has no counterpart here.
  std::vector<fs::path> candidates(files.begin(), files.end());
  candidates.emplace_back(platform::linux_program_name("cursor.exe"));
  return candidates;
}

}  // namespace

fs::path find_codex_cli(InstallerHelperLog& log) {
  return select_first(log, codex_candidates(), "codex-cli-probe", "Selected Codex CLI: ");
}

fs::path find_vscode_cli(InstallerHelperLog& log) {
  return select_first(log, vscode_candidates(), "vscode-cli-probe", "Selected VS Code CLI: ");
}

fs::path find_cursor_cli(InstallerHelperLog& log, const CursorCliSearchOptions& options) {
  // A limit of 0 or less runs nothing and gives an empty path. The default of 120 attempts sleeps
  // at most 119 times, about two minutes on top of the probes.
  for (int attempt = 1; attempt <= options.max_attempts; ++attempt) {
    const std::string attempt_text = std::to_string(attempt);
    for (const fs::path& candidate : cursor_candidates()) {
      // The bare name skips both path checks: as a relative path it would be tested against the
      // current folder, not against PATH.
      const bool absolute = candidate.is_absolute();
      if (absolute && is_cursor_staged_update_path(candidate)) {
        write_helper_log_line(log,
                              "cursor_cli_candidate_rejected reason=staged_updater_path attempt=" +
                                  attempt_text + " path=" + candidate.string());
        continue;
      }
      if (!probe(log, "cursor-cli-probe", candidate)) continue;
      // The probe takes time, and an update may remove or replace the file meanwhile, so a path
      // that answered must still be a regular file outside a staged update before it is returned.
      if (absolute &&
          (!is_regular_file_quietly(candidate) || is_cursor_staged_update_path(candidate))) {
        write_helper_log_line(log,
                              "cursor_cli_candidate_rejected reason=changed_after_probe attempt=" +
                                  attempt_text + " path=" + candidate.string());
        continue;
      }
      write_helper_log_line(log, "Selected Cursor CLI: " + candidate.string());
      return candidate;
    }
    const auto updaters = find_cursor_updater_processes();
    const auto staged = find_cursor_staged_update_roots();
    // Waiting makes sense only while an update may still bring a usable file; with no updater
    // process and no staged folder the first failed attempt is the last.
    if (updaters.empty() && staged.empty()) return {};
    write_helper_log_line(log, "cursor_cli_wait_for_live_install attempt=" + attempt_text +
                                   " updater_count=" + std::to_string(updaters.size()) +
                                   " staged_root_count=" + std::to_string(staged.size()));
    // The last attempt does not wait for an attempt that never comes.
    if (attempt < options.max_attempts) std::this_thread::sleep_for(options.attempt_delay);
  }
  return {};
}

// Lowercases the text once and looks for lowercase needles, so letter case does not matter. Only
// the codes DEP0040 and DEP0169 count, while the "trace-deprecation" hint matches whatever warning
// it follows.
bool is_node_deprecation_warning(const std::string& text) {
  const std::string lower = to_lower_ascii(text);
  return lower.find("[dep0040] deprecationwarning") != std::string::npos ||
         lower.find("[dep0169] deprecationwarning") != std::string::npos ||
         lower.find("trace-deprecation") != std::string::npos;
}

}  // namespace tamrel
