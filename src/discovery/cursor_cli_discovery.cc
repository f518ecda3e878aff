/*
 * Turns a tab-separated list of sessions into discovery rows. read_cursor_cli_session_rows parses
 * the list, and discover_cursor_cli_sessions names each session, matches it against the target and
 * checks that its workspace still exists. Without the agent executable the list is not even read.
 */
#include "discovery/cursor_cli_discovery.h"

#include <fstream>
#include <system_error>

#include "discovery/discovery_targets.h"
#include "foundation/file_text.h"
#include "foundation/text.h"
#include "providers/codex_cursor/cursor_cli_environment.h"

namespace tamrel {

namespace fs = std::filesystem;

// Takes id, name, workspace and an optional context directory from each line. Lines with fewer
// than three fields or a blank id are dropped, and a list that cannot be opened gives no rows.
std::vector<CursorCliSessionRow> read_cursor_cli_session_rows() {
  std::vector<CursorCliSessionRow> rows;
  std::ifstream in(cursor_cli_sessions_path(), std::ios::binary);
  if (!in) return rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields = split_string(line, '\t');
    if (fields.size() < 3) continue;
    CursorCliSessionRow row;
    row.session_id = trim_ascii(fields[0]);
    row.display_name = trim_ascii(fields[1]);
    row.workspace = fs::path(trim_ascii(fields[2]));
    if (fields.size() > 3) row.context_directory = fs::path(trim_ascii(fields[3]));
    if (row.session_id.empty()) continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

DiscoveryReport discover_cursor_cli_sessions(const std::string& target) {
  DiscoveryReport report("cursor_cli", "local");
  report.target = trim_ascii(target);
  fs::path agent = find_cursor_agent_executable();
  if (agent.empty()) {
    // A missing executable is an issue of the whole report, not an error on each session.
    report.issues.push_back("Cursor Agent CLI executable was not found");
    return report;
  }
  report.searched_locations.push_back(cursor_cli_sessions_path().string());
  std::string now = utc_timestamp();
  for (const CursorCliSessionRow& session : read_cursor_cli_session_rows()) {
    // An unnamed session is called by the first eight characters of its id: "0123456789ab" gives
    // "Cursor CLI 01234567", and a shorter id is used whole. This precedes the match, so a target
    // can also use the made-up name.
    std::string name = session.display_name.empty()
                           ? "Cursor CLI " + session.session_id.substr(0, 8)
                           : session.display_name;
    std::string session_id = "cursor_cli:session:" + session.session_id;
    if (!discovery_target_matches(target, name, session_id)) continue;

    std::error_code error;
    // This one test decides the status, the sendable flag, the proof and the error. A session
    // without a workspace or with one that cannot be checked is reported as stale, not left out.
    bool live = !session.workspace.empty() &&
                is_existing_directory_nothrow(session.workspace, error) && !error;
    DiscoveredAgent row;
    row.display_name = name;
    row.provider = "cursor_cli";
    row.provider_session_id = session_id;
    row.node_id = "local";
    row.status = live ? "active" : "stale";
    row.sendable = live;
    row.has_enrollment_proof = live;
    row.source = "tamrel_cursor_cli_sessions";
    row.evidence = {"session_id=" + session.session_id, "agent=" + agent.string(),
                    "workspace=" + session.workspace.string()};
    if (!session.context_directory.empty())
      row.evidence.push_back("context_cwd=" + session.context_directory.string());
    // The time of this discovery, the same for all rows, and not the session's last activity.
    row.last_seen_at = now;
    if (!live) row.last_error = "Cursor CLI Tamrel-owned workspace no longer exists";
    report.rows.push_back(std::move(row));
  }
  return report;
}

}  // namespace tamrel
