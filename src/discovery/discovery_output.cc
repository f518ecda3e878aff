/*
 * Turns a finished discovery report into text: JSON lines for programs, a labelled listing for
 * people, and a line of semicolon-separated parts for a targeted search. The formatters only read
 * the report and build the whole string in memory; the JSON one sends its strings through small
 * helpers that escape and quote them. The targeted summary starts from the counts text, so the two
 * share their wording. A separate check decides whether a display name can serve as a title.
 */
#include "discovery/discovery_output.h"

#include <array>

#include "foundation/state_paths.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

// Escaping comes before the outer quotes are added, otherwise those quotes would be escaped too.
std::string quoted(const std::string& text) {
  return "\"" + json_escape(text) + "\"";
}

// The value must already be JSON: strings come through quoted(), numbers and flags go in bare. The
// name is written unescaped, so it has to be a plain literal.
std::string member(const char* name, const std::string& json_value) {
  return std::string("\"") + name + "\":" + json_value;
}

const char* flag(bool value) {
  return value ? "true" : "false";
}

}  // namespace

std::string format_discovered_agents_json(const DiscoveryReport& report) {
  std::string text;
  for (const DiscoveredAgent& row : report.rows) {
    text += "{" + member("type", quoted("discovered_agent"));
    text += "," + member("display_name", quoted(row.display_name));
    // The only row member that can be absent; last_seen_at and last_error are written even when
    // empty.
    if (!row.provider_title.empty()) {
      text += "," + member("provider_title", quoted(row.provider_title));
    }
    text += "," + member("provider", quoted(row.provider));
    text += "," + member("provider_session_id", quoted(row.provider_session_id));
    text += "," + member("node_id", quoted(row.node_id));
    text += "," + member("status", quoted(row.status));
    text += "," + member("sendable", flag(row.sendable));
    text += "," + member("has_enrollment_proof", flag(row.has_enrollment_proof));
    text += "," + member("source", quoted(row.source));
    // The list becomes one JSON string, not an array, and is joined first so that the escaping
    // covers each item.
    text += "," + member("evidence", quoted(join_strings(row.evidence, "|")));
    text += "," + member("last_seen_at", quoted(row.last_seen_at));
    text += "," + member("last_error", quoted(row.last_error)) + "}\n";
  }
  // Written even without rows, so a report with nothing found still gives one line.
  text += "{" + member("type", quoted("discovery_summary"));
  text += "," + member("provider", quoted(report.provider));
  text += "," + member("node_id", quoted(report.node_id));
  text += "," + member("rows_found", std::to_string(report.rows.size()));
  text += "," + member("evidence_only_matches", std::to_string(report.evidence_only_matches));
  text += "," + member("enrolled", std::to_string(report.enrolled));
  text += "," + member("updated", std::to_string(report.updated));
  text += "," + member("skipped", std::to_string(report.skipped));
  text += "," + member("issues", quoted(join_strings(report.issues, " | "))) + "}\n";
  return text;
}

std::string format_discovery_report_text(const DiscoveryReport& report) {
  std::string text = "Discovery complete.\n";
  text += "Provider: " + report.provider + "\n";
  text += "Node: " + report.node_id + "\n";
  text += "Rows found: " + std::to_string(report.rows.size()) + "\n";
  text += "Rows enrolled: " + std::to_string(report.enrolled) + "\n";
  text += "Rows updated: " + std::to_string(report.updated) + "\n";
  text += "Rows skipped: " + std::to_string(report.skipped) + "\n";
  if (!report.issues.empty()) text += "Issues: " + join_strings(report.issues, " | ") + "\n";
  text += "Registry: " + agents_registry_path().string() + "\n";
  return text;
}

std::string format_targeted_discovery_counts(const DiscoveryReport& report) {
  std::string text = "targeted discovery searched providers for exact target";
  text += "; rows_found=" + std::to_string(report.rows.size());
  text += "; enrolled=" + std::to_string(report.enrolled);
  text += "; updated=" + std::to_string(report.updated);
  text += "; skipped=" + std::to_string(report.skipped);
  text += "; evidence_only_matches=" + std::to_string(report.evidence_only_matches);
  return text;
}

// Issues and rows are added only when there are some, so an empty report gives the bare counts.
std::string format_targeted_discovery_summary(const DiscoveryReport& report) {
  std::string text = format_targeted_discovery_counts(report);
  if (!report.issues.empty()) text += "; issues=" + join_strings(report.issues, " | ");
  if (!report.rows.empty()) {
    std::vector<std::string> items;
    for (const DiscoveredAgent& row : report.rows) {
      items.push_back(row.provider + "/" + row.node_id + "/" + row.display_name + "/" +
                      row.provider_session_id + "/sendable=" + flag(row.sendable));
    }
    text += "; discovered=" + join_strings(items, " | ");
  }
  return text;
}

// Placeholders are compared as whole texts after trimming and lowering: "  New Chat " becomes "new
// chat" and is refused, while "new chat 2" passes. A line break inside the trimmed text is refused
// as well.
bool is_usable_title(const std::string& text) {
  static constexpr std::array<const char*, 5> kPlaceholders = {"new chat", "untitled", "unknown",
                                                               "null", "none"};
  std::string trimmed = trim_ascii(text);
  if (trimmed.empty() || !utf8_is_valid(trimmed)) return false;
  std::string lowered = to_lower_ascii(trimmed);
  for (const char* placeholder : kPlaceholders) {
    if (lowered == placeholder) return false;
  }
  return trimmed.find_first_of("\r\n") == std::string::npos;
}

}  // namespace tamrel
