// Reads the output of "opencode session list --format json": one JSON document (an array, an
// object with a "sessions" array, or one session object) or, failing that, JSON lines.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamrel {

struct OpenCodeSession {
  bool valid = false;
  std::string id;
  std::string title;
  std::filesystem::path directory;
  // The last activity as OpenCode lists it, as given (milliseconds since 1970): the database's
  // "time_updated", the listing's "time.updated" or "updated". Empty when it gives none.
  std::string updated;
  std::string error;
};

// `error`, when given, is cleared first and left empty only when rows were found.
std::vector<OpenCodeSession> parse_opencode_session_list(const std::string& output,
                                                         std::string* error = nullptr);
void collect_opencode_sessions(std::vector<OpenCodeSession>& list, const nlohmann::json& document);
void read_opencode_session_object(std::vector<OpenCodeSession>& list, const nlohmann::json& value);

}  // namespace tamrel
