/*
 * Turns the workspace files below the session state directory into two reports, with the client
 * name in each file deciding which report a session belongs to. The editor's report works in two
 * passes: it first gathers the sessions and the ids without a usable name, then asks the title
 * index for those in a single call and builds the rows. The command line's report needs one pass,
 * as it takes names from the workspace file alone. Both build the same form of session key, match
 * the target before they judge the title, and report a key once.
 */
#include "discovery/copilot_discovery.h"

#include <set>
#include <system_error>

#include "discovery/copilot_title_index.h"
#include "discovery/discovery_targets.h"
#include "discovery/file_scan.h"
#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "foundation/text_scanners.h"
#include "providers/chat_titles.h"
#include "providers/provider_folders.h"
#include "providers/vscode/patch_status_gates.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// A session between the two passes. The title and title_source must change together, because the
// source is shown as evidence of where the title came from.
struct CopilotSessionCandidate {
  fs::path path;
  std::string session_id;
  std::string session_key;
  std::string title;
  std::string title_source;
};

fs::path session_state_root() {
  return copilot_session_state_directory();
}

// The Copilot command line keeps its sessions beside the editor's, marked by its client name.
bool names_command_line_client(const std::string& workspace_yaml) {
  // Case and surrounding blanks do not count, so "GitHub/CLI" is recognised. Both discoveries rely
  // on this one test, which keeps a session from appearing in both reports.
  const std::string client =
      to_lower_ascii(trim_ascii(find_yaml_key_value(workspace_yaml, "client_name")));
  return client == "github/cli" || client == "copilot/cli" || client == "cli";
}

// A session's last activity: the later write of its workspace file and its event log.
std::string copilot_session_activity_time(const fs::path& workspace_file) {
  return file_time_utc(
      newest_existing_file({workspace_file, workspace_file.parent_path() / "events.jsonl"}));
}

}  // namespace

std::string yaml_name_value(const std::string& text) {
  return find_yaml_key_value(text, "name");
}

// Lists the sessions that do not name a command line client. A session is sendable here unless the
// patch check finds the editor's patch unhealthy.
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
    // The directory holding the file names the session; an id inside the file is not consulted
    // here.
    std::string session_id = file.parent_path().filename().string();
    std::string name = yaml_name_value(text);
    if (trim_ascii(session_id).empty()) {
      report.skipped += 1;
      continue;
    }
    // Only sessions without a usable name of their own go to the index, which may have to read
    // many files.
    if (!is_usable_copilot_title(name)) need_title.insert(session_id);
    candidates.push_back(
        {file, session_id, "copilot_cli:session:" + session_id, name, "copilot_workspace_yaml"});
  }
  // Asked once for all sessions, so that the file search and the cache save run once per discovery
  // and not once per session.
  CopilotTitleLookup titles = lookup_copilot_titles(need_title, report.issues);

  std::set<std::string> reported;
  for (CopilotSessionCandidate& candidate : candidates) {
    if (!is_usable_copilot_title(candidate.title)) {
      // The lookup keys its titles by trimmed id, so the untrimmed directory name could miss its
      // own entry.
      auto found = titles.titles.find(trim_ascii(candidate.session_id));
      if (found != titles.titles.end() && is_usable_copilot_title(found->second)) {
        candidate.title = found->second;
        candidate.title_source = "vscode_copilot_title_fallback";
      }
    }
    // Matched after the fallback, so a target can name a title found by the index, and before the
    // title test, so that skipped counts only untitled sessions the target asked for.
    if (!discovery_target_matches(target, candidate.title, candidate.session_key)) continue;
    if (!is_usable_copilot_title(candidate.title)) {
      report.skipped += 1;
      continue;
    }
    // Two YAML files in one directory give the same key. The key is recorded only once a file has
    // passed the title test, so an untitled file does not keep a titled one from being reported.
    if (!reported.insert(candidate.session_key).second) continue;

    DiscoveredAgent row;
    row.display_name = candidate.title;
    row.provider_title = candidate.title;
    row.provider = "vscode_copilot_backed";
    row.provider_session_id = candidate.session_key;
    row.node_id = "local";
    row.status = "active";
    row.sendable = true;
    row.source = candidate.title_source;
    std::string detail;
    // An unhealthy patch overrides the active state set above, and its detail becomes the row's
    // error. The row is still reported, so the user sees the session and why it cannot be sent to.
    if (check_vscode_copilot_patch_unhealthy(&detail)) {
      row.status = "unhealthy";
      row.sendable = false;
      row.last_error = detail;
      row.evidence.push_back("patch_status=" + vscode_patch_status_path().string());
    }
    // The healthy patch is what counts as enrollment proof, so this must follow the patch check.
    if (row.sendable) {
      row.has_enrollment_proof = true;
      row.evidence.push_back("healthy_vscode_copilot_bridge_patch");
    }
    row.evidence.push_back("session_state_yaml=" + candidate.path.string());
    row.evidence.push_back("title_source=" + candidate.title_source);
    if (!titles.evidence.empty()) row.evidence.push_back(titles.evidence);
    row.last_seen_at = copilot_session_activity_time(candidate.path);
    report.rows.push_back(std::move(row));
  }
  return report;
}

// Lists the sessions that name a command line client, reading only files called workspace.yaml in
// any case. None of its rows is sendable; the status and the error tell what stands in the way.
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
    // The file's own id comes first and the directory name fills in for a missing one, so the key
    // stays usable: a file in "ab12" without an id gives "copilot_cli:session:ab12".
    if (session_id.empty()) session_id = file.parent_path().filename().string();
    std::string name = trim_ascii(find_yaml_key_value(text, "name"));
    std::string cwd = trim_ascii(find_yaml_key_value(text, "cwd"));
    if (trim_ascii(session_id).empty()) {
      report.skipped += 1;
      continue;
    }
    std::string key = "copilot_cli:session:" + session_id;
    if (!discovery_target_matches(target, name, key)) continue;
    // As the target was matched first, an untitled session can be counted as skipped only when its
    // name or key fits the target.
    if (!is_usable_chat_title(name)) {
      report.skipped += 1;
      continue;
    }
    if (!reported.insert(key).second) continue;

    DiscoveredAgent row;
    row.display_name = name;
    row.provider_title = name;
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
    row.last_seen_at = copilot_session_activity_time(file);
    row.evidence = {"workspace_yaml=" + file.string(), "client_name=" + trim_ascii(client),
                    "cwd=" + cwd, "persisted_session_verified=true",
                    "enrollment_proof=false workspace metadata is session persistence evidence "
                    "only"};
    std::error_code error;
    // The checks go from the session to the machine: a missing or vanished cwd makes the row stale
    // even if the executable is absent too, and only then is the executable considered. Each
    // failure replaces the general error set above, so the row shows the most specific reason.
    // With both present the row stays active, but still not sendable.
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
