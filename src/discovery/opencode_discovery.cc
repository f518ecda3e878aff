/*
 * Locates the opencode executable, runs it as a bounded child process that prints sessions as
 * JSON, and turns each usable session into a discovered row. The database query is tried first and
 * the list command only when that fails; one parser reads the output of either. If the tool is
 * absent, a listing fails or its output cannot be parsed, the report comes back with an issue and
 * no rows. Rows keep the order of the listing.
 */
#include "discovery/opencode_discovery.h"

#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "discovery/discovery_targets.h"
#include "discovery/file_scan.h"
#include "foundation/bounded_process.h"
#include "foundation/file_text.h"
#include "foundation/text.h"
#include "providers/cli_agents/opencode_executable.h"
#include "providers/cli_agents/opencode_session_list.h"

namespace tamrel {

namespace {

// Only sessions without a parent are asked for. Sorting newest first before the limit means that
// the oldest are the ones cut off beyond 100.
constexpr const char* kOpenCodeSessionQueryArguments[] = {
    "db",
    "SELECT id, title, directory, time_updated FROM session WHERE parent_id IS NULL "
    "ORDER BY time_updated DESC LIMIT 100",
    "--format", "json"};
constexpr const char* kOpenCodeSessionListArguments[] = {"session", "list",        "--format",
                                                         "json",    "--max-count", "100"};

// Both commands run under the same limits, and each has its own timeout of 15000 ms, so a query
// that times out followed by a slow list can take about twice that.
BoundedProcessResult run_opencode_listing(const OpenCodeExecutable& executable,
                                          const std::vector<std::string>& arguments) {
  BoundedProcessOptions options;
  options.executable = executable.executable_path;
  options.expected_executable = executable.executable_path;
  options.arguments = arguments;
  options.timeout_ms = kOpenCodeListTimeoutMs;
  options.output_limit = 4194304;
  options.depth_limit = opencode_depth_limit(1);
  options.pass_depth = false;
  options.launch_budget = 4;
  options.active_process_limit = 4;
  return run_bounded_process_timed(options);
}

}  // namespace

DiscoveryReport discover_opencode_cli_sessions(const std::string& target) {
  DiscoveryReport report("opencode_cli", "local");
  report.target = trim_ascii(target);
  std::optional<OpenCodeExecutable> executable = resolve_opencode_executable();
  if (!executable) {
    report.issues.push_back("opencode CLI executable was not found");
    return report;
  }
  // "session list" shows only the project around its working folder; OpenCode's own database
  // holds every project's sessions. An older OpenCode without "db" falls back to the list.
  BoundedProcessResult result = run_opencode_listing(
      *executable,
      {std::begin(kOpenCodeSessionQueryArguments), std::end(kOpenCodeSessionQueryArguments)});
  // A failed query adds no issue, since an older tool may simply lack the command; the recorded
  // location tells which command supplied the sessions.
  if (bounded_process_succeeded(result)) {
    report.searched_locations.push_back("opencode db <newest 100 top-level sessions>");
  } else {
    report.searched_locations.push_back("opencode session list --format json --max-count 100");
    result = run_opencode_listing(*executable, {std::begin(kOpenCodeSessionListArguments),
                                                std::end(kOpenCodeSessionListArguments)});
  }
  if (result.exit_code != 0) {
    report.issues.push_back("opencode session list failed: exit_code=" +
                            std::to_string(result.exit_code));
    return report;
  }
  std::string parse_error;
  std::vector<OpenCodeSession> sessions =
      parse_opencode_session_list(result.standard_output, &parse_error);
  // A parse error gives up the whole listing, including any sessions returned along with it.
  if (!parse_error.empty()) {
    report.issues.push_back(parse_error);
    return report;
  }

  // Taken once before the loop, so all rows without a time of their own share the same stamp.
  std::string now = utc_timestamp();
  std::set<std::string> seen;
  for (const OpenCodeSession& session : sessions) {
    std::string id = trim_ascii(session.id);
    std::string title = trim_ascii(session.title);
    // Copied before the fallback below, so provider_title stays empty when the tool gave no title.
    const std::string own_title = title;
    std::string directory = path_to_utf8(session.directory);
    if (id.empty()) {
      report.skipped += 1;
      continue;
    }
    // An untitled "ses_12345678abc" becomes "OpenCode CLI ses_1234"; an id shorter than eight
    // characters is used whole.
    if (title.empty()) title = "OpenCode CLI " + id.substr(0, 8);
    std::string session_id = "opencode_cli:session:" + id;
    // The target is compared with the title, fallback included, and with the prefixed id. Of
    // sessions sharing an id the first match wins, because the set refuses the second insert.
    if (!discovery_target_matches(target, title, session_id) || !seen.insert(session_id).second)
      continue;

    // An empty path is not probed, and an error while probing counts as a missing directory
    // instead of ending the discovery.
    std::error_code error;
    bool exists =
        !directory.empty() && is_existing_directory_nothrow(session.directory, error) && !error;
    DiscoveredAgent row;
    row.display_name = title;
    row.provider_title = own_title;
    row.provider = "opencode_cli";
    row.provider_session_id = session_id;
    row.node_id = "local";
    // A session without a usable directory is still reported, but as stale and not sendable.
    row.status = exists ? "active" : "stale";
    row.sendable = exists;
    row.has_enrollment_proof = true;
    row.source = "opencode_cli_session_list_json";
    row.evidence = {"session_id=" + id, "directory=" + directory,
                    "opencode=" + path_to_utf8(executable->executable_path),
                    "version=" + executable->version_text};
    // The listing's own time: every row of one run would otherwise share the run's.
    row.last_seen_at = activity_time_utc(session.updated);
    // An empty string means the listing gave no usable time, and the run's time stands in for it.
    if (row.last_seen_at.empty()) row.last_seen_at = now;
    if (directory.empty()) {
      row.last_error = "opencode CLI session is missing a directory";
    } else if (!exists) {
      row.last_error = "opencode CLI session directory no longer exists";
    }
    report.rows.push_back(std::move(row));
  }
  return report;
}

}  // namespace tamrel
