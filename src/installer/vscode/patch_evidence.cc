/*
 * Formats the events of a VS Code patch run as JSON lines and appends them to a log file.
 * Appending first makes the folder, then rotates a file that has grown too large, and last writes
 * the batch, so a batch is not split between the old file and the new one.
 */
#include "installer/vscode/patch_evidence.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/text.h"
#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

VsCodeEvidenceEvent make_evidence_event(std::string event_type, EvidenceFields fields) {
  return VsCodeEvidenceEvent{std::move(event_type), std::move(fields)};
}

void push_evidence_event(std::vector<VsCodeEvidenceEvent>& events, VsCodeEvidenceEvent event) {
  events.push_back(std::move(event));
}

void append_json_text_field(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += json_escape(key);
  out += "\":\"";
  out += json_escape(value);
  out += '"';
}

std::string format_evidence_lines(const std::vector<VsCodeEvidenceEvent>& events) {
  std::string text;
  for (const VsCodeEvidenceEvent& event : events) {
    text += evidence_line(event.event_type, utc_timestamp(), event.fields);
    text += '\n';
  }
  return text;
}

void append_vscode_evidence(const fs::path& path, const std::vector<VsCodeEvidenceEvent>& events) {
  const fs::path folder = path.parent_path();
  // A bare file name has no parent folder, so there is nothing to create.
  if (!folder.empty()) {
    if (platform::SysError error = platform::create_private_directories(folder)) {
      throw fs::filesystem_error("create_directories", folder,
                                 std::error_code(error.code, std::system_category()));
    }
  }
  rotate_log_if_oversized(path, kEvidenceLogMaxBytes);
  const auto cannot_open = [&] {
    return std::runtime_error("could not write VS Code evidence: " + path.string());
  };
  if (events.empty()) {
    const platform::SysError error = platform::write_new_private_file(path, "");
    // A file that is already there is fine: its earlier events stay as they are.
    if (error && error.kind != platform::ErrorKind::exists) throw cannot_open();
    return;
  }
  std::string text = format_evidence_lines(events);
  text.pop_back();  // append_line ends the batch with its own line feed
  bool opened = false;
  // A failed write after the open is not reported: the evidence never stops the run.
  (void)platform::append_line(path, text, {}, &opened);
  // Only a failed open is raised, for example when a folder has the file's name.
  if (!opened) throw cannot_open();
}

}  // namespace tamrel
