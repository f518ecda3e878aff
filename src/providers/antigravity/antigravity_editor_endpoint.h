// Where the running Antigravity editor's language server listens, worked out afresh for every
// operation from the editor's main log and app storage, and the readers for what its "agentapi"
// command prints. The CSRF token found here only ever goes into the agentapi child's environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/process_run.h"

namespace tamrel {

inline constexpr const char* kAntigravityEditorMissingProgramEvidence =
    "expected path under ~/.local/share/Programs/Antigravity/resources/bin/language_server";

// Each reader walks the log's lines (split at line feeds); the last line that yields a value wins.
std::string local_address_from_main_log(const std::string& main_log);
std::string csrf_token_from_main_log(const std::string& main_log);
std::string project_id_from_main_log(const std::string& main_log);
// The first non-blank of the app storage file's project members; empty when there is none.
std::string read_antigravity_app_storage_project_id();

// "https://127.0.0.1:" or "http://127.0.0.1:" with the port plus `port_offset`; empty for any
// other address. Throws "invalid stoul argument" or "stoul argument out of range" for a port
// that is not a number.
std::string agentapi_url_from_local_address(const std::string& address, std::uint32_t port_offset);
// The agentapi child's overrides: the address always, the token (under both names) and the
// project id only when not empty.
EnvironmentOverrides antigravity_ls_environment(const std::string& agentapi_url,
                                                const std::string& csrf_token,
                                                const std::string& project_id);

// The decoded string after the first occurrence of `key` (quotes included) and a colon; empty
// when the first occurrence is not followed by a complete string.
std::string json_quoted_value_after_key(const std::string& text, const std::string& key);
// Four hexadecimal digits at `position` appended to `output` as UTF-8 (surrogates one by one);
// false, with nothing changed, when they are not there.
bool append_json_unicode_escape(const std::string& text, std::size_t& position,
                                std::string& output);

// What one operation resolved before it runs agentapi; `error` and `evidence` name the first
// piece that was missing, empty when all were found.
struct AntigravityEditorEndpoint {
  std::filesystem::path executable;
  std::filesystem::path main_log_path;
  std::string main_log;
  std::string local_address;
  std::string agentapi_url;
  std::string csrf_token;
  std::string error;
  std::string evidence;
};

// Program, main log, agentapi URL (port offset 1) and CSRF token, in that order. The URL's
// conversion errors are not caught.
AntigravityEditorEndpoint resolve_antigravity_editor_endpoint();

}  // namespace tamrel
