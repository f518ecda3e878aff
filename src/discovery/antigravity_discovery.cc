/*
 * Merges what the editor's annotations, conversation databases and transcripts say about each
 * cascade into one table, then reports the entries that fit the target and have a usable title.
 * The three scans feed the same merge function, which gathers evidence from each file and lets
 * source priority choose the title. Delivery prerequisites are worked out once, after the scans,
 * and apply alike to every row. Changing the scan order would change the order of evidence and the
 * last-seen time, but not which of two differently ranked sources names a cascade.
 */
#include "discovery/antigravity_discovery.h"

#include <optional>
#include <system_error>

#include "discovery/antigravity_titles.h"
#include "discovery/discovery_targets.h"
#include "discovery/file_scan.h"
#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "providers/antigravity/journal/operation_journal_queries.h"
#include "providers/chat_titles.h"
#include "providers/provider_folders.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTranscriptSource = "antigravity_transcript_log";
constexpr const char* kAnnotationSource = "antigravity_annotation_title";
constexpr const char* kDatabaseSource = "antigravity_conversation_db";

// Only the transcripts the editor writes under <id>/.system_generated/logs/ name a cascade.
std::optional<std::string> transcript_conversation_id(const fs::path& file) {
  std::string name = file.filename().string();
  if (name != "transcript.jsonl" && name != "transcript_full.jsonl") return std::nullopt;
  fs::path logs = file.parent_path();
  if (logs.filename() != "logs") return std::nullopt;
  fs::path generated = logs.parent_path();
  if (generated.filename() != ".system_generated") return std::nullopt;
  // For brain/c1/.system_generated/logs/transcript.jsonl this climbs past logs and
  // .system_generated and returns c1. The result can be blank, which the caller checks.
  return generated.parent_path().filename().string();
}

}  // namespace

// Only the relative order matters: transcript over annotation over database, with an unknown label
// below all three.
int cascade_title_source_priority(const std::string& source) {
  if (source == kTranscriptSource) return 40;
  if (source == kAnnotationSource) return 30;
  if (source == kDatabaseSource) return 20;
  return 10;
}

// Adds one file's findings to the cascade's entry, creating it on first sight. A blank title is
// allowed: the file then still contributes its evidence and time, and another source may supply
// the title.
void add_cascade_candidate(AntigravityCascadeTable& table, const std::string& raw_id,
                           const std::string& title, const std::string& title_source,
                           const std::string& evidence, const std::string& time) {
  std::string id = trim_ascii(raw_id);
  if (id.empty()) return;
  std::string key = "antigravity:cascade:" + id;
  // An existing entry is left untouched by this call, so the fields below are set only for a new
  // one.
  auto [it, inserted] = table.try_emplace(key);
  AntigravityCascadeEntry& entry = it->second;
  if (inserted) {
    entry.raw_conversation_id = id;
    entry.canonical_session_id = key;
    // The current time stands in until a call brings a file time.
    entry.last_seen_at = utc_timestamp();
  }
  if (!trim_ascii(time).empty()) entry.last_seen_at = time;
  // Evidence is stored before the title is judged, so a file with a rejected title still leaves
  // its trace.
  if (!trim_ascii(evidence).empty()) entry.evidence.push_back(evidence);
  std::string cleaned = clean_title_candidate(title);
  if (!is_plausible_cascade_title(cleaned)) return;
  // On equal priority the later title wins. With an annotation title (30) in place, a database
  // title (20) is ignored and a transcript title (40) replaces it.
  if (entry.title.empty() || cascade_title_source_priority(title_source) >=
                                 cascade_title_source_priority(entry.title_source)) {
    entry.title = cleaned;
    entry.title_source = title_source;
  }
}

// Searches only the text that read_file_head returns, and needs the literal address followed by a
// colon; an endpoint written with the name localhost does not match.
bool main_log_has_localhost_endpoint(const fs::path& log) {
  std::string head = read_file_head(log);
  return head.find("https://127.0.0.1:") != std::string::npos ||
         head.find("http://127.0.0.1:") != std::string::npos;
}

DiscoveryReport discover_antigravity_cascades(const std::string& target) {
  DiscoveryReport report("antigravity", "local");
  report.target = trim_ascii(target);
  fs::path root = path_below_or_empty(gemini_home_directory(), "antigravity");
  fs::path annotations = path_below_or_empty(root, "annotations");
  fs::path conversations = path_below_or_empty(root, "conversations");
  fs::path brain = path_below_or_empty(root, "brain");
  report.searched_locations = {annotations.string(), conversations.string(), brain.string()};

  AntigravityCascadeTable table;
  // Shared by the three scans and folded into the report once they are done.
  bool cut_short = false;
  int untitled_annotations = 0;
  for (const fs::path& file :
       bounded_file_scan({annotations}, {".pbtxt"}, report.issues, &cut_short)) {
    std::string id = file_stem_or_folder_name(file);
    if (trim_ascii(id).empty()) {
      report.skipped += 1;
      continue;
    }
    std::string title = read_title_fields(read_file_head(file));
    if (is_usable_chat_title(title)) {
      add_cascade_candidate(table, id, title, kAnnotationSource, "annotation_file=" + file.string(),
                            file_time_utc(file));
    } else {
      // Untitled annotations are only counted here and give a single issue after the loop, whereas
      // each untitled database gets an issue of its own and untitled transcripts get none.
      untitled_annotations += 1;
      // The entry is made even without a title, so that a database or transcript with the same id
      // can still name it.
      add_cascade_candidate(table, id, "", kAnnotationSource,
                            "annotation_file=" + file.string() + " annotation_title=missing",
                            file_time_utc(file));
    }
  }
  if (untitled_annotations > 0) {
    report.issues.push_back("Antigravity annotations found but no title fields present: " +
                            std::to_string(untitled_annotations));
  }

  for (const fs::path& file :
       bounded_file_scan({conversations}, {".db"}, report.issues, &cut_short)) {
    std::string id = file_stem_or_folder_name(file);
    if (trim_ascii(id).empty()) {
      report.skipped += 1;
      continue;
    }
    std::string title = extract_cascade_title(read_file_head(file)).value_or("");
    if (is_usable_chat_title(title)) {
      add_cascade_candidate(table, id, title, kDatabaseSource, "conversation_db=" + file.string(),
                            file_time_utc(file));
    } else {
      add_cascade_candidate(table, id, "", kDatabaseSource,
                            "conversation_db=" + file.string() + " db_title=missing",
                            file_time_utc(file));
      // Names the file, since the title may be absent or merely unusable, and the row may still
      // appear under a title from another source.
      report.issues.push_back("Antigravity conversation DB read but no title found: " +
                              file.string());
    }
  }

  for (const fs::path& file : bounded_file_scan({brain}, {".jsonl"}, report.issues, &cut_short)) {
    std::optional<std::string> id = transcript_conversation_id(file);
    // Other .jsonl files under brain are expected and are not counted as skipped; only a fitting
    // path with a blank id is.
    if (!id) continue;
    if (trim_ascii(*id).empty()) {
      report.skipped += 1;
      continue;
    }
    std::string title = extract_cascade_title(read_file_head(file)).value_or("");
    if (is_usable_chat_title(title)) {
      add_cascade_candidate(table, *id, title, kTranscriptSource, "transcript_log=" + file.string(),
                            file_time_utc(file));
    } else {
      add_cascade_candidate(table, *id, "", kTranscriptSource,
                            "transcript_log=" + file.string() + " transcript_title=missing",
                            file_time_utc(file));
    }
  }
  // The or keeps a flag that is already set in the report.
  report.scan_incomplete = report.scan_incomplete || cut_short;

  fs::path language_server = find_antigravity_language_server();
  fs::path log = antigravity_main_log_path();
  bool log_present = is_regular_file_nothrow(log);
  // The log is read only when it is a regular file, so an absent log also means no endpoint.
  bool endpoint = log_present && main_log_has_localhost_endpoint(log);
  if (language_server.empty()) report.issues.push_back("Antigravity language_server was not found");
  if (!log_present) {
    report.issues.push_back("Antigravity main.log was not found: " + log.string());
  } else if (!endpoint) {
    report.issues.push_back(
        "Antigravity main.log did not contain a localhost language-server endpoint");
  }
  // All three must hold; one missing piece makes every row of this run unsendable.
  bool deliverable = !language_server.empty() && log_present && endpoint;

  for (const auto& [key, entry] : table) {
    // The target is tested first, so cascades that were not asked for do not raise the skipped
    // count. An untitled entry can still match by session id and is then skipped below.
    if (!discovery_target_matches(report.target, entry.title, entry.canonical_session_id)) continue;
    if (!is_usable_chat_title(entry.title)) {
      report.skipped += 1;
      continue;
    }
    DiscoveredAgent row;
    row.display_name = entry.title;
    row.provider_title = entry.title;
    row.provider = "antigravity";
    row.provider_session_id = entry.canonical_session_id;
    row.node_id = "local";
    // A cascade that cannot be delivered to is still reported, with the reason in last_error.
    row.status = deliverable ? "active" : "delivery_prereqs_missing";
    row.sendable = deliverable;
    row.has_enrollment_proof = deliverable;
    row.source = entry.title_source;
    row.evidence = entry.evidence;
    // Six fixed strings follow the file evidence, so a cascade seen in two files ends with eight.
    row.evidence.push_back("raw_conversation_id=" + entry.raw_conversation_id);
    row.evidence.push_back("canonical_session_id=" + entry.canonical_session_id);
    row.evidence.push_back("title_source=" + entry.title_source);
    row.evidence.push_back("delivery_prereq_language_server=" +
                           (language_server.empty() ? "[missing]" : language_server.string()));
    // A log without an endpoint still shows its path here; the lack appears in the endpoint line
    // that follows.
    row.evidence.push_back("delivery_prereq_main_log=" +
                           (log_present ? log.string() : std::string("[missing]")));
    row.evidence.push_back(std::string("delivery_prereq_agentapi_endpoint=") +
                           (endpoint ? "present" : "[missing]"));
    row.last_seen_at = entry.last_seen_at;
    if (!deliverable) row.last_error = "Antigravity delivery prerequisites are missing";
    report.rows.push_back(std::move(row));
  }
  return report;
}

}  // namespace tamrel
