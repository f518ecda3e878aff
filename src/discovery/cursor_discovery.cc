/*
 * Turns the composer headers in Cursor's state database into report rows. A missing database, a
 * failed read or an empty header list ends the run early with one issue. Otherwise each header
 * passes a title gate, then the target filter, and is then given a status that decides whether it
 * can be sent to.
 */
#include "discovery/cursor_discovery.h"

#include <exception>
#include <optional>
#include <set>
#include <system_error>

#include "discovery/discovery_targets.h"
#include "discovery/file_scan.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "providers/chat_titles.h"
#include "providers/codex_cursor/cursor_composer_headers.h"
#include "providers/provider_folders.h"
#include "providers/vscode/patch_status_gates.h"

namespace tamrel {
namespace fs = std::filesystem;

DiscoveryReport discover_cursor_composers(const std::string& target) {
  DiscoveryReport report("cursor", "local");
  report.target = trim_ascii(target);
  fs::path database = cursor_state_db_path();
  report.searched_locations.push_back(database.string());
  std::error_code status_error;
  if (!fs::is_regular_file(database, status_error)) {
    report.issues.push_back("Cursor global state database was not found: " + database.string());
    return report;
  }
  std::vector<CursorComposerHeader> headers;
  try {
    read_composer_headers_from(database, headers);
  } catch (const std::exception& error) {
    // Returning here leaves out whatever headers were collected before the failure, so a partial
    // list never looks like a full one.
    report.issues.push_back(std::string("Cursor native SQLite discovery query failed: ") +
                            error.what());
    return report;
  }
  if (headers.empty()) {
    report.issues.push_back(
        "Cursor composer headers were not found in composerHeaders or ItemTable.");
    return report;
  }

  std::string wanted = to_lower_ascii(report.target);
  std::string now = utc_timestamp();
  for (const CursorComposerHeader& header : headers) {
    std::string session_id = "cursor:composer:" + header.composer_id;
    // This ignores case, but it only lets an untitled composer past the gate below. The target
    // filter after it still compares ids byte for byte, so an upper-case form of a lower-case id
    // gives neither a row nor a skip.
    bool exact = !wanted.empty() && (wanted == to_lower_ascii(session_id) ||
                                     wanted == to_lower_ascii(header.composer_id));
    bool titled = is_usable_chat_title(header.title);
    // The gate runs before the target filter, so with a target set, untitled composers that have
    // nothing to do with it still raise the skipped count.
    if (!titled && !exact) {
      report.skipped += 1;
      continue;
    }
    if (!discovery_target_matches(target, header.title, session_id)) continue;

    DiscoveredAgent row;
    row.display_name = titled ? header.title : session_id;
    if (titled) row.provider_title = header.title;
    row.provider = "cursor";
    row.provider_session_id = session_id;
    row.node_id = "local";
    std::string patch_detail;
    // The first reason that applies wins: archived, then an unstable id, then an unhealthy patch.
    // Only the last branch makes the row sendable, so a new obstacle belongs before it.
    if (header.archived) {
      row.status = "archived";
      row.last_error = "Cursor composer is archived";
    } else if (!is_uuid_text(header.composer_id)) {
      row.status = "evidence_only";
      row.last_error = "Cursor composer id is not a stable UUID";
    } else if (check_cursor_patch_unhealthy(&patch_detail)) {
      row.status = "unhealthy";
      row.last_error = patch_detail;
      row.evidence.push_back("patch_status=" + cursor_patch_status_path().string());
    } else {
      row.status = "active";
      row.sendable = true;
      row.has_enrollment_proof = true;
    }
    row.source = "cursor_composer_headers";
    row.evidence.push_back("source=" + header.source);
    row.evidence.push_back("composer_id=" + header.composer_id);
    if (!titled)
      row.evidence.push_back("title=pending; exact session metadata used for targeted enrollment");
    // The composer's own time: every row of one run would otherwise share the run's.
    row.last_seen_at = activity_time_utc(header.updated_at);
    // A header without a usable time falls back to the run's time, taken once so that such rows
    // agree.
    if (row.last_seen_at.empty()) row.last_seen_at = now;
    report.rows.push_back(std::move(row));
  }
  return report;
}

}  // namespace tamrel
