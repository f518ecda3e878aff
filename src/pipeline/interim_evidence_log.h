// Interim evidence log until the foundation's lands; removed then.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tamrel {

using EvidenceFields = std::vector<std::pair<std::string, std::string>>;

class EvidenceLog {
 public:
  explicit EvidenceLog(std::filesystem::path log_path) : log_path(std::move(log_path)) {}
  void append_evidence_event(const std::string& event_type, const EvidenceFields& fields) const;
  std::filesystem::path log_path;
};

}  // namespace tamrel
