/*
 * Appends each event as one JSON object on its own line, creating the log's folder first. Names
 * and values are written as escaped strings in the order given, and repeated names are not merged.
 */
#include "pipeline/interim_evidence_log.h"

#include <stdexcept>

#include "foundation/text.h"
#include "platform/files.h"

namespace tamrel {

void EvidenceLog::append_evidence_event(const std::string& event_type,
                                        const EvidenceFields& fields) const {
  std::filesystem::create_directories(log_path.parent_path());
  std::string line = "{\"event_type\":\"" + json_escape(event_type) + "\",\"created_at\":\"" +
                     json_escape(utc_timestamp()) + "\"";
  for (const auto& [name, value] : fields) {
    line += ",\"" + json_escape(name) + "\":\"" + json_escape(value) + "\"";
  }
  line += "}";
  // A true value means failure here, so a lost event reaches the caller as an exception.
  if (platform::append_line(log_path, line)) {
    throw std::runtime_error("could not append evidence log: " + log_path.string());
  }
}

}  // namespace tamrel
