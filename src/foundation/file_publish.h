// Whole-file publishes and line appends whose failures keep the system's cause, for writers that
// report a failed write as an error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace tamrel {

// "<path>: <the system's message>", the detail of a failed write of that path.
std::string file_failure_detail(const std::filesystem::path& path, const platform::SysError& error);

// Replaces the file whole (platform::publish_file). A failure throws `failure` + ": " + the path
// + ": " + the system's message, e.g. "could not write API service config: /s/api.json: No space
// left on device".
void publish_file_or_throw(const std::filesystem::path& path, std::string_view text,
                           std::string_view failure, const platform::PublishOptions& options = {});
// Appends one line (platform::append_line); a failure throws as publish_file_or_throw does.
void append_line_or_throw(const std::filesystem::path& path, std::string_view line,
                          std::string_view failure, const platform::AppendOptions& options = {});

}  // namespace tamrel
