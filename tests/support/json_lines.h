// Reads JSON-lines logs in tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamrel::testing {

// Every line of the file parsed; a missing file gives no lines.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);
// The lines whose "event_type" is `event_type`.
std::vector<nlohmann::json> events_of_type(const std::filesystem::path& path,
                                           const std::string& event_type);

}  // namespace tamrel::testing
