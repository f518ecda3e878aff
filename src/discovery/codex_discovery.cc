/*
 * Builds discovery rows for Codex threads from the Codex state database, session index and global
 * state file. Two entry points share one path: find the stores, stop with an issue if no database
 * exists, load the thread ids the registry holds for the command line, then pass each JSON line
 * from the state reader to a row builder. The desktop pass drops those registered ids, while the
 * command-line pass uses them as a reason to keep a thread. Rows, skip counts and issues gather in
 * one DiscoveryReport; a failed registry load or state read becomes an issue there.
 */
#include "discovery/codex_discovery.h"

#include <set>

#include "discovery/codex_desktop_state.h"
#include "discovery/codex_titles.h"
#include "discovery/discovery_targets.h"
#include "discovery/file_scan.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "providers/created_session_claims.h"
#include "registry/codex_thread_rows.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

struct CodexStores {
  fs::path database;
  fs::path session_index;
  fs::path global_state;
};

// Records the searched locations; an empty database path means none exists.
CodexStores locate_codex_stores(DiscoveryReport& report) {
  fs::path home = codex_home_directory();
  std::vector<fs::path> candidates = codex_state_database_candidates();
  // Initializers follow the field order of CodexStores. Without a home folder the index path stays
  // empty rather than becoming a relative path resolved against the working directory.
  CodexStores stores{newest_existing_file(candidates),
                     home.empty() ? fs::path() : home / "session_index.jsonl",
                     codex_global_state_file()};
  // Recorded before the existence check, so a report without a database still tells where the
  // search went: two candidates, the index and the global state make four entries.
  for (const fs::path& candidate : candidates)
    report.searched_locations.push_back(candidate.string());
  report.searched_locations.push_back(stores.session_index.string());
  report.searched_locations.push_back(stores.global_state.string());
  if (stores.database.empty()) report.issues.push_back("no known Codex state_5.sqlite path exists");
  return stores;
}

// A usable display_name wins untouched; otherwise one of four stored titles is chosen. The result
// may still be unusable, so callers test it again before showing it.
std::string line_title(const nlohmann::json& line, const std::string& id) {
  std::string name = json_member_text(line, "display_name");
  if (is_usable_codex_title(name, id)) return name;
  return choose_codex_thread_title(
      id,
      {json_member_text(line, "sqlite_title"), json_member_text(line, "prompt_history_title"),
       json_member_text(line, "client_prompt_history_title"), json_member_text(line, "cwd_title")});
}

// The name the thread was given (a rename), not one made up from its prompts or folder.
std::string codex_thread_name(const nlohmann::json& line, const std::string& id) {
  std::string name = json_member_text(line, "thread_name");
  // A name equal to the thread's own id does not count as given: id "t1" with thread_name "t1"
  // yields an empty string.
  return is_usable_codex_title(name, id) ? trim_ascii(name) : std::string();
}

bool line_matches_target(const std::string& target, const std::string& name,
                         const std::string& id) {
  // The id comparison lets a thread without a usable title be targeted. It ignores outer spaces
  // but not case.
  return display_name_matches_target(target, name) || trim_ascii(target) == trim_ascii(id);
}

void add_codex_row(DiscoveryReport& report, const nlohmann::json& line, const std::string& target,
                   const CodexDiscoveryOptions& options) {
  std::string id = json_member_text(line, "provider_session_id");
  std::string name = line_title(line, id);
  if (trim_ascii(id).empty()) {
    report.skipped += 1;
    return;
  }
  // Not matching the target is no defect of the line, so it is dropped without raising the skip
  // count.
  if (!line_matches_target(target, name, id)) return;
  bool archived = json_member_bool(line, "archived", false);
  std::string basis = json_member_text(line, "enrollment_basis");
  std::string line_source = json_member_text(line, "source");
  // A command-line thread is the command line's row (one row per thread) unless the desktop
  // state proves the app holds it too.
  if (to_lower_ascii(trim_ascii(line_source)) == "exec" && basis != "desktop_thread_state") return;
  std::string wanted = trim_ascii(target);

  DiscoveredAgent row;
  // A thread without a usable title takes the target as its name. For target "t6" that is the id
  // itself; for an empty target the name stays empty and the last check below marks the row
  // unknown.
  row.display_name = is_usable_codex_title(name, id) ? name : wanted;
  row.provider_title = codex_thread_name(line, id);
  row.provider = "codex";
  row.provider_session_id = id;
  row.node_id = "local";
  row.status = archived ? "archived" : "active";
  row.sendable = !archived && json_member_bool(line, "sendable", false);
  row.source = basis.empty() ? "codex_active_sqlite_light" : "codex_" + basis;
  row.evidence = {"codex_sqlite_thread", "codex_status_" + row.status};
  if (!trim_ascii(line_source).empty())
    row.evidence.push_back("codex_sqlite_source_" + line_source);
  if (!json_member_text(line, "desktop_thread_sources").empty()) {
    row.evidence.push_back("codex_global_state_thread_reference");
  }
  // The basis decides the proof: desktop state is enough alone, an active-workspace thread also
  // needs a target, and a thread without desktop state gets evidence but no proof.
  if (basis == "desktop_thread_state") {
    row.evidence.push_back("codex_desktop_thread_state");
    row.has_enrollment_proof = true;
  } else if (basis == "active_workspace_vscode_thread") {
    row.evidence.push_back("codex_active_workspace_vscode_thread");
    // An untargeted listing has an empty target and stops here, so it never opens a connection to
    // the desktop app per thread.
    if (!wanted.empty() && line_matches_target(wanted, name, id)) {
      row.evidence.push_back("targeted_exact_name_or_thread_match");
      if (row.sendable && is_usable_codex_name_or_id(row.display_name, id)) {
        row.source = "codex_targeted_active_workspace_vscode_thread";
        row.has_enrollment_proof = true;
        // The proof is already set at this point. A successful probe only raises the source and
        // adds evidence; a false answer leaves the row as it was.
        if (probe_codex_desktop_ipc(id, options.probe)) {
          row.source = "codex_targeted_desktop_ipc_owner";
          row.evidence.push_back("codex_desktop_ipc_owner_found");
        }
      } else {
        row.last_error =
            "targeted local Codex active-workspace evidence still needs live Desktop IPC proof";
      }
    }
  } else if (basis == "active_codex_sqlite_thread_without_desktop_state") {
    row.evidence.push_back("codex_sqlite_without_desktop_state");
  }
  row.last_seen_at = json_member_text(line, "updated_at");
  // Must stay after the basis branches, because it overrides the proof, status and error they may
  // have set. Unlike the title check, this one accepts the id itself as a name.
  if (!is_usable_codex_name_or_id(row.display_name, id)) {
    row.sendable = false;
    row.has_enrollment_proof = false;
    row.status = "unknown";
    row.last_error = "Codex row had no usable chat name";
  } else if (trim_ascii(row.display_name) == trim_ascii(id)) {
    row.evidence.push_back("codex_session_id_display_fallback");
  }
  report.rows.push_back(std::move(row));
}

void add_codex_cli_row(DiscoveryReport& report, const nlohmann::json& line,
                       const std::string& target, const std::set<std::string>& registered_ids) {
  std::string id = json_member_text(line, "provider_session_id");
  std::string line_source = to_lower_ascii(trim_ascii(json_member_text(line, "source")));
  bool registered = registered_ids.count(trim_ascii(id)) > 0;
  bool exec = line_source == "exec";
  // Comes before the id check so that desktop lines are not counted as skipped. The registered set
  // holds no empty id, so only an exec line can reach that count.
  if (!exec && !registered) return;
  std::string name = line_title(line, id);
  if (trim_ascii(id).empty()) {
    report.skipped += 1;
    return;
  }
  // The target may also be an address that carries a thread id; an exact id match then admits the
  // line without comparing titles.
  const std::string addressed = codex_cli_thread_of_address(target);
  const bool by_address = !addressed.empty() && addressed == trim_ascii(id);
  if (!by_address && !line_matches_target(target, name, id)) return;
  bool archived = json_member_bool(line, "archived", false);

  DiscoveredAgent row;
  // When matched by address, the fallback name is the thread id, since the target is then an
  // address and not a name.
  row.display_name = is_usable_codex_title(name, id) ? name : by_address ? id : trim_ascii(target);
  row.provider_title = codex_thread_name(line, id);
  row.provider = "codex_cli";
  row.provider_session_id = id;
  row.node_id = "local";
  row.status = archived ? "archived" : "active";
  row.sendable = !archived && json_member_bool(line, "sendable", false);
  // Exec wins when both reasons hold; the registry is then still visible in the evidence.
  row.source = exec ? "codex_cli_exec_thread" : "codex_cli_registry_thread";
  row.evidence = {"codex_sqlite_thread"};
  if (exec) {
    row.evidence.push_back("codex_cli_exec_resume_target");
    row.evidence.push_back("codex_sqlite_source_exec");
  }
  if (registered) row.evidence.push_back("tamrel_registry_codex_cli_provider");
  bool usable = is_usable_codex_name_or_id(row.display_name, id);
  // No desktop probe or workspace is involved: a thread that can be sent to and has a usable name
  // is proven. An archived one is not sendable and so has no proof.
  row.has_enrollment_proof = row.sendable && usable;
  row.last_seen_at = json_member_text(line, "updated_at");
  if (usable && trim_ascii(row.display_name) == trim_ascii(id)) {
    row.evidence.push_back("codex_session_id_display_fallback");
  } else if (!usable) {
    row.sendable = false;
    row.has_enrollment_proof = false;
    row.status = "unknown";
    row.last_error = "Codex CLI row had no usable chat name";
  }
  report.rows.push_back(std::move(row));
}

// The threads the registry holds as command-line threads; a failed read is the report's issue.
std::set<std::string> registered_codex_cli_ids(DiscoveryReport& report) {
  std::set<std::string> ids;
  try {
    for (const AgentRecord& row : load_agents(Registry(agents_registry_path()))) {
      std::string id = trim_ascii(row.provider_session_id);
      // Ids are stored trimmed because both passes look them up trimmed.
      if (to_lower_ascii(trim_ascii(row.provider)) == "codex_cli" && !id.empty()) ids.insert(id);
    }
  } catch (const std::exception& error) {
    report.issues.push_back(std::string("codex_cli registry load failed: ") + error.what());
  }
  return ids;
}

// Feeds each non-blank line to add_row in reader order. The catch also covers add_row: an
// exception ends the loop, is reported as an issue, and rows already added remain.
template <typename AddRow>
void for_each_codex_line(DiscoveryReport& report, const CodexStores& stores,
                         const std::string& target, AddRow add_row) {
  try {
    std::string lines = read_codex_desktop_state(stores.database, stores.session_index,
                                                 stores.global_state, target);
    for (const std::string& line : split_string(lines, '\n')) {
      if (!trim_ascii(line).empty()) add_row(parse_untrusted_json_or_null(line));
    }
  } catch (const std::exception& error) {
    report.issues.push_back(error.what());
  }
}

}  // namespace

// The order does not express preference, since the newest existing file is used. Without a home
// folder the list is empty, which leads to the missing-database issue.
std::vector<fs::path> codex_state_database_candidates() {
  fs::path home = codex_home_directory();
  if (home.empty()) return {};
  return {home / "sqlite" / "state_5.sqlite", home / "state_5.sqlite"};
}

DiscoveryReport discover_codex_threads(const std::string& target,
                                       const CodexDiscoveryOptions& options) {
  DiscoveryReport report("codex", "local");
  report.target = trim_ascii(target);
  CodexStores stores = locate_codex_stores(report);
  if (stores.database.empty()) return report;
  // A thread Tamrel created or enrolled through the command line stays the command line's row,
  // whatever source Codex gave it (an app-server thread is not an "exec" thread).
  std::set<std::string> cli_ids = registered_codex_cli_ids(report);
  // Nor is a thread that a command-line create is starting, before its row exists.
  for (const CreatedSessionClaimRecord& claim : list_created_session_claims()) {
    if (claim.provider == "codex_cli") cli_ids.insert(claim.session_id);
  }
  for_each_codex_line(report, stores, target, [&](const nlohmann::json& line) {
    const std::string id = trim_ascii(json_member_text(line, "provider_session_id"));
    // Checked before any target matching, so even naming a command-line thread exactly does not
    // produce a desktop row for it.
    if (cli_ids.count(id) > 0) return;
    add_codex_row(report, line, target, options);
  });
  return report;
}

// Claims of running creates are not consulted here. A claimed thread whose source is not exec
// therefore appears in neither report until the registry holds it.
DiscoveryReport discover_codex_cli_threads(const std::string& target) {
  DiscoveryReport report("codex_cli", "local");
  report.target = trim_ascii(target);
  CodexStores stores = locate_codex_stores(report);
  if (stores.database.empty()) return report;
  const std::set<std::string> registered_ids = registered_codex_cli_ids(report);
  for_each_codex_line(report, stores, target, [&](const nlohmann::json& line) {
    add_codex_cli_row(report, line, target, registered_ids);
  });
  return report;
}

}  // namespace tamrel
