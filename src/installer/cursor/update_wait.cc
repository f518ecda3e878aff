#include "installer/cursor/update_wait.h"

#include <iostream>
#include <stdexcept>
#include <thread>

#include "installer/providers/patch_targets.h"
#include "installer/providers/process_inspection.h"

namespace tamrel {

namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Path elements split at both separators, empty ones dropped.
std::vector<std::string> path_elements(const std::filesystem::path& path) {
  std::vector<std::string> elements;
  std::string current;
  for (char c : path.string()) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) elements.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) elements.push_back(current);
  return elements;
}

template <typename List, typename Render>
std::string join_rendered(const List& list, Render render) {
  std::string text;
  for (const auto& element : list) {
    if (!text.empty()) text += " | ";
    text += render(element);
  }
  return text;
}

}  // namespace

std::string join_target_app_roots(const CursorTargetList& targets) {
  return join_rendered(targets, [](const auto& t) { return t.app_root.string(); });
}
std::string join_paths(const PathList& paths) {
  return join_rendered(paths, [](const auto& p) { return p.string(); });
}
std::string join_process_lines(const std::vector<std::string>& lines) {
  return join_rendered(lines, [](const auto& l) { return l; });
}

std::filesystem::path install_root_of_app_root(const std::filesystem::path& app_root) {
  const std::vector<std::string> elements = path_elements(app_root);
  // app root = .../<install>/resources/app
  if (elements.size() < 2 || lower_ascii(elements[elements.size() - 2]) != "resources") {
    return app_root;
  }
  std::string trimmed = app_root.string();
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) {
    trimmed.pop_back();
  }
  const std::filesystem::path install = std::filesystem::path(trimmed).parent_path().parent_path();
  if (elements.size() >= 4) {
    const std::string outer = lower_ascii(elements[elements.size() - 4]);
    if (outer == "cursor" || outer == "microsoft vs code") return install.parent_path();
  }
  return install;
}

CursorUpdateObservation observe_cursor_installations() {
  CursorUpdateObservation observation;
  observation.targets = find_cursor_patch_targets();
  for (const auto& updater : find_cursor_updater_processes()) {
    observation.updater_lines.push_back(format_process_line(updater));
  }
  observation.staged_roots = find_cursor_staged_update_roots();
  for (const auto& target : observation.targets) {
    if (is_cursor_staged_update_path(target.app_root)) observation.staged_targets.push_back(target);
  }
  return observation;
}

CursorTargetList wait_for_stable_cursor_patch_targets(InstallerHelperLog& log,
                                                      std::string_view phase,
                                                      const CursorUpdateWaitOptions& options) {
  const std::string phase_text(phase);
  std::string remembered_roots;
  int stable = 0;
  CursorUpdateObservation last;
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    last = options.observe();
    const std::string roots = join_target_app_roots(last.targets);
    write_helper_log_line(
        log, "cursor_update_wait phase=" + phase_text + " attempt=" + std::to_string(attempt) +
                 " updater_count=" + std::to_string(last.updater_lines.size()) +
                 " updaters=" + join_process_lines(last.updater_lines) +
                 " staged_root_count=" + std::to_string(last.staged_roots.size()) +
                 " staged_roots=" + join_paths(last.staged_roots) +
                 " staged_target_count=" + std::to_string(last.staged_targets.size()) +
                 " staged_targets=" + join_target_app_roots(last.staged_targets) +
                 " target_count=" + std::to_string(last.targets.size()) + " roots=" + roots);
    const bool quiet = last.updater_lines.empty() && last.staged_roots.empty() &&
                       last.staged_targets.empty() && !last.targets.empty();
    if (quiet) {
      if (roots == remembered_roots) {
        ++stable;
      } else {
        remembered_roots = roots;
        stable = 1;
      }
      write_helper_log_line(log, "cursor_update_settle_observation phase=" + phase_text +
                                     " stable_observations=" + std::to_string(stable) +
                                     " required=3 roots=" + roots);
      if (stable >= kCursorUpdateStableObservations) return last.targets;
    } else {
      remembered_roots.clear();
      stable = 0;
    }
    if (attempt == 1 || attempt % 10 == 0) {
      std::cout << "Tamrel is waiting for Cursor updater/staged install state to finish before "
                   "patching.\n";
      std::cout.flush();
    }
    std::this_thread::sleep_for(options.pace);
  }
  throw std::runtime_error(
      "Cursor updater or staged update layout did not settle before patch mutation. phase=" +
      phase_text + " staged_roots=" + join_paths(last.staged_roots) + " targets=" +
      join_target_app_roots(last.targets) + " updaters=" + join_process_lines(last.updater_lines));
}

CursorTargetList rediscover_cursor_patch_targets_after_close(
    InstallerHelperLog& log, const CursorUpdateWaitOptions& options) {
  CursorTargetList targets =
      wait_for_stable_cursor_patch_targets(log, "after-close-rediscovery", options);
  write_helper_log_line(log, "cursor_patch_rediscovery_after_close attempt=1 target_count=" +
                                 std::to_string(targets.size()) +
                                 " roots=" + join_target_app_roots(targets));
  return targets;
}

}  // namespace tamrel
