/*
 * Parses a log of one JSON document per line and filters it by event type. The filter reads the
 * whole file first, so a malformed line throws even if its type is not wanted.
 */
#include "support/json_lines.h"

#include <fstream>

namespace tamrel::testing {

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Without this, a blank line ended by CRLF would reach the parser and throw.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

std::vector<nlohmann::json> events_of_type(const std::filesystem::path& path,
                                           const std::string& event_type) {
  std::vector<nlohmann::json> out;
  for (auto& line : read_json_lines(path)) {
    if (line.value("event_type", "") == event_type) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace tamrel::testing
