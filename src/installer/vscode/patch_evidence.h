// The VS Code patch run's evidence log: one JSON line per event of what the run saw, planned,
// checked and did, appended in batches and rotated like the other evidence logs. Nothing reads
// it back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/evidence_log.h"

namespace tamrel {

struct VsCodeEvidenceEvent {
  std::string event_type;
  EvidenceFields fields;
};

VsCodeEvidenceEvent make_evidence_event(std::string event_type, EvidenceFields fields);
void push_evidence_event(std::vector<VsCodeEvidenceEvent>& events, VsCodeEvidenceEvent event);
// One ,"key":"value" member.
void append_json_text_field(std::string& out, std::string_view key, std::string_view value);
// One line per event, each stamped when it is formatted; empty for no events.
std::string format_evidence_lines(const std::vector<VsCodeEvidenceEvent>& events);
// Appends every line in one write, creating the folder and (for no events) an empty file.
// Throws the file-system error "create_directories" or
// "could not write VS Code evidence: <path>" when the file cannot be opened.
void append_vscode_evidence(const std::filesystem::path& path,
                            const std::vector<VsCodeEvidenceEvent>& events);

inline const char* bool_text(bool value) {
  return value ? "true" : "false";
}

}  // namespace tamrel
