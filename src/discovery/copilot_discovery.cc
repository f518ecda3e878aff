#include "discovery/copilot_discovery.h"

#include <set>
#include <system_error>

#include "discovery/chat_titles.h"
#include "discovery/copilot_title_index.h"
#include "discovery/discovery_targets.h"
#include "discovery/file_scan.h"
#include "discovery/text_scanners.h"
#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "providers/program_candidates.h"
#include "providers/vscode/patch_status_gates.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPackageScanEntryLimit = 512;
constexpr int kPackageScanMaxDepth = 4;

struct CopilotSessionCandidate {
  fs::path path;
  std::string session_id;
  std::string session_key;
  std::string title;
  std::string title_source;
};

fs::path session_state_root() {
  return resolve_home_directory() / ".copilot" / "session-state";
}

// The Linux program is "copilot"; the Windows name keeps ".exe".
bool is_copilot_program_name(const fs::path& path) {
  std::string name = to_lower_ascii(path.filename().string());
  return name == "copilot" || name == "copilot.exe";
}

// The program search's own test: a regular executable file, never a relative path.
bool is_copilot_program(const fs::path& path) {
  return is_copilot_program_name(path) && is_runnable_program(path);
}

void find_copilot_exe_under(std::vector<fs::path>& candidates, const fs::path& package_folder) {
  if (!is_directory_nothrow(package_folder)) return;
  std::error_code error;
  fs::recursive_directory_iterator it(package_folder, fs::directory_options::skip_permission_denied,
                                      error);
  std::size_t visited = 0;
  for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    if (++visited > kPackageScanEntryLimit) break;
    std::error_code entry_error;
    if (it->is_directory(entry_error) && it.depth() >= kPackageScanMaxDepth) {
      it.disable_recursion_pending();
    }
    if (is_copilot_program(it->path())) candidates.push_back(it->path());
  }
}

fs::path package_folder_of(const fs::path& base) {
  return base / "node_modules" / "@github" / "copilot";
}

// The Copilot command line keeps its sessions beside the editor's, marked by its client name.
bool names_command_line_client(const std::string& workspace_yaml) {
  const std::string client =
      to_lower_ascii(trim_ascii(find_yaml_key_value(workspace_yaml, "client_name")));
  return client == "github/cli" || client == "copilot/cli" || client == "cli";
}

}  // namespace

std::string yaml_name_value(const std::string& text) {
  return find_yaml_key_value(text, "name");
}

std::vector<fs::path> copilot_cli_executable_candidates() {
  fs::path app_data = fs::path(platform::getenv_windows("APPDATA").value_or(std::string()));
  fs::path npm = app_data.empty() ? platform::roaming_app_data(resolve_home_directory()) / "npm"
                                  : app_data / "npm";
  std::vector<fs::path> packages = {package_folder_of(npm)};
  for (const char* name : {"NVM_SYMLINK", "NVM_HOME"}) {
    if (fs::path folder = fs::path(platform::getenv_windows(name).value_or(std::string()));
        !folder.empty()) {
      packages.push_back(package_folder_of(folder));
    }
  }
  std::vector<fs::path> candidates = {npm / "copilot"};
  const std::vector<fs::path> path_folders = platform::path_search_folders();
  for (const fs::path& entry : path_folders) candidates.push_back(entry / "copilot");
  for (const fs::path& entry : path_folders) {
    packages.push_back(package_folder_of(entry));
    packages.push_back(package_folder_of(entry.parent_path()));
  }
  for (const fs::path& package : packages) find_copilot_exe_under(candidates, package);

  std::vector<fs::path> kept;
  std::set<std::string> seen;
  for (const fs::path& candidate : candidates) {
    if (!is_copilot_program(candidate)) continue;
    std::error_code error;
    fs::path canonical = fs::canonical(candidate, error);
    if (error) canonical = candidate.lexically_normal();
    std::string key = to_lower_ascii(canonical.string());
    if (trim_ascii(key).empty() || !seen.insert(key).second) continue;
    kept.push_back(canonical);
  }
  return kept;
}

DiscoveryReport discover_vscode_copilot_backed_chats(const std::string& target) {
  DiscoveryReport report("vscode_copilot_backed", "local");
  report.target = trim_ascii(target);
  fs::path root = session_state_root();
  report.searched_locations.push_back(root.string());
  bool cut_short = false;
  std::vector<fs::path> files =
      bounded_file_scan({root}, {".yaml", ".yml"}, report.issues, &cut_short);
  if (cut_short) report.scan_incomplete = true;

  std::vector<CopilotSessionCandidate> candidates;
  std::set<std::string> need_title;
  for (const fs::path& file : files) {
    std::string text = read_file_head(file);
    if (names_command_line_client(text)) continue;
    std::string session_id = file.parent_path().filename().string();
    std::string name = yaml_name_value(text);
    if (trim_ascii(session_id).empty()) {
      report.skipped += 1;
      continue;
    }
    if (!is_usable_copilot_title(name)) need_title.insert(session_id);
    candidates.push_back(
        {file, session_id, "copilot_cli:session:" + session_id, name, "copilot_workspace_yaml"});
  }
  CopilotTitleLookup titles = lookup_copilot_titles(need_title, report.issues);

  std::set<std::string> reported;
  for (CopilotSessionCandidate& candidate : candidates) {
    if (!is_usable_copilot_title(candidate.title)) {
      auto found = titles.titles.find(trim_ascii(candidate.session_id));
      if (found != titles.titles.end() && is_usable_copilot_title(found->second)) {
        candidate.title = found->second;
        candidate.title_source = "vscode_copilot_title_fallback";
      }
    }
    if (!discovery_target_matches(target, candidate.title, candidate.session_key)) continue;
    if (!is_usable_copilot_title(candidate.title)) {
      report.skipped += 1;
      continue;
    }
    if (!reported.insert(candidate.session_key).second) continue;

    DiscoveredAgent row;
    row.display_name = candidate.title;
    row.provider = "vscode_copilot_backed";
    row.provider_session_id = candidate.session_key;
    row.node_id = "local";
    row.status = "active";
    row.sendable = true;
    row.source = candidate.title_source;
    std::string detail;
    if (check_vscode_copilot_patch_unhealthy(&detail)) {
      row.status = "unhealthy";
      row.sendable = false;
      row.last_error = detail;
      row.evidence.push_back("patch_status=" + vscode_patch_status_path().string());
    }
    if (row.sendable) {
      row.has_enrollment_proof = true;
      row.evidence.push_back("healthy_vscode_copilot_bridge_patch");
    }
    row.evidence.push_back("session_state_yaml=" + candidate.path.string());
    row.evidence.push_back("title_source=" + candidate.title_source);
    if (!titles.evidence.empty()) row.evidence.push_back(titles.evidence);
    row.last_seen_at = utc_timestamp();
    report.rows.push_back(std::move(row));
  }
  return report;
}

DiscoveryReport discover_copilot_cli_sessions(const std::string& target) {
  DiscoveryReport report("copilot_cli", "local");
  report.target = trim_ascii(target);
  fs::path root = session_state_root();
  report.searched_locations.push_back(root.string());
  std::vector<fs::path> executables = copilot_cli_executable_candidates();
  std::vector<fs::path> files = bounded_file_scan({root}, {".yaml", ".yml"}, report.issues);

  std::set<std::string> reported;
  for (const fs::path& file : files) {
    if (to_lower_ascii(file.filename().string()) != "workspace.yaml") continue;
    std::string text = read_file_head(file);
    if (text.empty()) continue;
    if (!names_command_line_client(text)) continue;
    std::string client = find_yaml_key_value(text, "client_name");
    std::string session_id = trim_ascii(find_yaml_key_value(text, "id"));
    if (session_id.empty()) session_id = file.parent_path().filename().string();
    std::string name = trim_ascii(find_yaml_key_value(text, "name"));
    std::string cwd = trim_ascii(find_yaml_key_value(text, "cwd"));
    if (trim_ascii(session_id).empty()) {
      report.skipped += 1;
      continue;
    }
    std::string key = "copilot_cli:session:" + session_id;
    if (!discovery_target_matches(target, name, key)) continue;
    if (!is_usable_chat_title(name)) {
      report.skipped += 1;
      continue;
    }
    if (!reported.insert(key).second) continue;

    DiscoveredAgent row;
    row.display_name = name;
    row.provider = "copilot_cli";
    row.provider_session_id = key;
    row.node_id = "local";
    row.status = "active";
    // Workspace metadata proves the session exists, not that a send may enroll it: say what a
    // send will do.
    row.sendable = false;
    row.last_error =
        "copilot CLI session has no enrollment proof: workspace metadata is session persistence "
        "evidence only";
    row.source = "copilot_cli_workspace_yaml";
    row.last_seen_at = utc_timestamp();
    row.evidence = {"workspace_yaml=" + file.string(), "client_name=" + trim_ascii(client),
                    "cwd=" + cwd, "persisted_session_verified=true",
                    "enrollment_proof=false workspace metadata is session persistence evidence "
                    "only"};
    std::error_code error;
    if (cwd.empty() || !is_existing_directory_nothrow(cwd, error) || error) {
      row.status = "stale";
      row.sendable = false;
      row.last_error = cwd.empty() ? "copilot CLI session is missing cwd in workspace.yaml"
                                   : "copilot CLI session cwd no longer exists";
    } else if (!executables.empty()) {
      row.evidence.push_back("copilot=" + executables.front().string());
    } else {
      row.status = "unavailable";
      row.sendable = false;
      row.last_error = "copilot CLI executable was not found";
    }
    report.rows.push_back(std::move(row));
  }
  return report;
}

}  // namespace tamrel
