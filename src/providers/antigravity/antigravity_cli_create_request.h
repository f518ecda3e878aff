// The request file that hands an Antigravity CLI create to its background worker: written once
// by the create start, read once by the worker.
#pragma once

#include <filesystem>
#include <string>

#include "providers/create_rename_records.h"

namespace tamrel {

// The exact file text: eleven lines, fixed member order, two-blank indentation.
std::string antigravity_cli_create_request_text(const CreateRequest& request,
                                                const std::string& operation_id);
// Creates the parent folders and publishes the file; false with `error` set on failure.
bool write_antigravity_cli_create_request(const std::filesystem::path& path,
                                          const CreateRequest& request,
                                          const std::string& operation_id, std::string& error);
// The request with its request id set to the operation id; `error` set when the file cannot be
// read, is of another type, or is incomplete (the filled request is returned then too).
CreateRequest read_antigravity_cli_create_request(const std::filesystem::path& path,
                                                  std::string& operation_id, std::string& error);

}  // namespace tamrel
