// Exact texts of one known Cursor build: its prompt submit callback with and without the
// submit-handler registration, and its "openAgentById" registration alone and followed by the
// first and the current submit command. This build ships none of them, so the exact paths
// never match and the adaptive ones run.
#pragma once

#include <string>

namespace tamrel {

struct CursorKnownBuildTexts {
  std::string submit_hook_old;
  std::string submit_hook_new;
  std::string registration_unpatched;
  std::string registration_v1;
  std::string registration_current;
};

const CursorKnownBuildTexts& cursor_known_build_texts();

}  // namespace tamrel
