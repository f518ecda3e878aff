/*
 * Turns Claude Code transcripts into discovery rows, at most one per session UUID. For each file
 * the session id comes from the file name, while title, working folder and proof of identity all
 * come from one read of its text. Sessions that do not match the target are dropped before the
 * folder is checked. A session that lacks proof or an existing folder is still reported, but as
 * evidence only, with the reason in last_error.
 */
#include "discovery/claude_code_discovery.h"

#include <set>
#include <system_error>

#include "discovery/cursor_discovery.h"
#include "discovery/discovery_targets.h"
#include "discovery/file_scan.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "foundation/text_scanners.h"
#include "providers/cli_agents/claude_code/claude_code_cli_files.h"

namespace tamrel {

namespace fs = std::filesystem;

std::string claude_code_cli_session_id(const std::string& session_id) {
  return "claude_code_cli:session:" + trim_ascii(session_id);
}

std::string claude_session_uuid_from_path(const fs::path& file) {
  std::string stem = file.stem().string();
  return is_uuid_text(stem) ? stem : std::string();
}

fs::path claude_session_cwd(const std::string& session_text) {
  return fs::path(trim_ascii(find_quoted_key_string_value(session_text, "cwd")));
}

std::string claude_code_cli_default_display_name(const std::string& session_id) {
  // Trimming comes first so that blanks do not use up the eight characters. For a UUID these are
  // its first group; a shorter id is shown whole.
  return "Claude Code CLI " + trim_ascii(session_id).substr(0, 8);
}

std::string read_claude_code_session_title(const std::string& session_text,
                                           const std::string& session_id) {
  std::string id = trim_ascii(session_id);
  std::string custom_title;
  std::string agent_name;
  for (const std::string& line : split_string(session_text, '\n')) {
    std::string line_id = trim_ascii(json_string_field(line, "sessionId"));
    // Only a line that names a different session is passed over. A line without an id counts for
    // this session, and an empty requested id accepts every line.
    if (!id.empty() && !line_id.empty() && line_id != id) continue;
    std::string type = trim_ascii(json_string_field(line, "type"));
    if (type == "custom-title") {
      std::string value = trim_ascii(json_string_field(line, "customTitle"));
      // A blank value leaves the earlier title standing, so a later empty record cannot erase it.
      if (!value.empty()) custom_title = value;
    } else if (type == "agent-name") {
      std::string value = trim_ascii(json_string_field(line, "agentName"));
      if (!value.empty()) agent_name = value;
    }
  }
  return custom_title.empty() ? agent_name : custom_title;
}

namespace {

// Whether a line of the transcript carries this session's id as its "sessionId" member.
bool transcript_names_session(const std::string& session_text, const std::string& uuid) {
  for (const std::string& line : split_string(session_text, '\n')) {
    // A plain text search first spares the member lookup on lines that cannot match. Finding the
    // id in the text is not proof in itself, as it may be part of a message.
    if (line.find(uuid) == std::string::npos) continue;
    if (json_string_field(line, "sessionId") == uuid) return true;
  }
  return false;
}

}  // namespace

DiscoveryReport discover_claude_code_cli_sessions(const std::string& target) {
  DiscoveryReport report("claude_code_cli", "local");
  report.target = trim_ascii(target);
  const fs::path projects = claude_projects_directory();
  report.searched_locations.push_back(projects.string());
  if (!is_directory_nothrow(projects)) {
    report.issues.push_back("Claude projects directory was not found: " + projects.string());
    return report;
  }
  bool cut_short = false;
  std::set<std::string> seen;
  for (const fs::path& file :
       bounded_file_scan({projects}, {".jsonl"}, report.issues, &cut_short)) {
    std::string uuid = claude_session_uuid_from_path(file);
    // Files not named by a UUID and repeated UUIDs both count as skipped. The first file the scan
    // delivers for a UUID is the one that speaks for it.
    if (uuid.empty() || !seen.insert(uuid).second) {
      report.skipped += 1;
      continue;
    }
    std::string session_id = claude_code_cli_session_id(uuid);
    std::string text = read_file_head(file);
    std::string last_prompt = trim_ascii(json_string_field(text, "lastPrompt"));
    std::string title = trim_ascii(read_claude_code_session_title(text, uuid));
    std::string name = title.empty() ? claude_code_cli_default_display_name(uuid) : title;
    // The target can match the default name too, as the name is settled before this test. A
    // session dropped here is not counted as skipped.
    if (!discovery_target_matches(target, name, session_id)) continue;

    fs::path cwd = claude_session_cwd(text);
    std::error_code cwd_error;
    // An error while checking the folder counts as a missing folder, so doubt never makes a
    // session sendable.
    bool cwd_exists = !cwd.empty() && is_existing_directory_nothrow(cwd, cwd_error) && !cwd_error;
    bool proven = transcript_names_session(text, uuid);
    bool resumable = proven && cwd_exists;

    DiscoveredAgent row;
    row.display_name = name;
    // Stays empty when the transcript has no title, which lets a reader tell the default display
    // name from a real one.
    row.provider_title = title;
    row.provider = "claude_code_cli";
    row.provider_session_id = session_id;
    row.node_id = "local";
    row.status = resumable ? "active" : "evidence_only";
    row.sendable = resumable;
    row.has_enrollment_proof = resumable;
    row.source = "claude_code_cli_jsonl";
    row.evidence = {"jsonl=" + file.string(), "session_id=" + uuid};
    if (!cwd.empty()) row.evidence.push_back("cwd=" + cwd.string());
    // Records only that a prompt was seen; its text is not put into the report.
    if (!last_prompt.empty()) row.evidence.push_back("last_prompt_seen=true");
    row.last_seen_at = file_time_utc(file);
    // Only the first failing condition is named: a session without proof and without a cwd reports
    // the missing proof.
    if (!proven) {
      row.last_error = "Claude JSONL did not contain matching sessionId proof";
    } else if (cwd.empty()) {
      row.last_error = "Claude JSONL did not contain a cwd for documented CLI resume";
    } else if (!cwd_exists) {
      row.last_error = "Claude session cwd no longer exists: " + cwd.string();
    }
    report.rows.push_back(std::move(row));
  }
  // Combined with "or" so that a flag already set on the report survives a scan that was not cut
  // short.
  report.scan_incomplete = report.scan_incomplete || cut_short;
  return report;
}

}  // namespace tamrel
