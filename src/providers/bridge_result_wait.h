// The bounded wait for an extension's result file over a watch of the result folder, shared by
// the Cursor and VS Code bridge adapters; each passes its own failure words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tamrel {

struct BridgeResultWaitWords {
  const char* watch_create_failed;
  const char* wait_failed;
};

// True once the result file exists; `detail` gets "result_file_already_present",
// "result_file_created", "result_file_timeout" or a failure word with " dir=" and " error=".
bool wait_for_bridge_result_file(const std::filesystem::path& result_path, int64_t timeout_ms,
                                 const BridgeResultWaitWords& words, std::string& detail);

}  // namespace tamrel
