// Makes every MCP tool call that the Copilot CLI sends to this system carry the calling
// session's id and host fields in `_meta`: its MCP tool-call interceptor in app.js is replaced
// by one canonical method, after a snapshot of the file. Each run leaves the Copilot CLI status
// document; a file in a state the patch does not know is refused, never guessed at.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/arguments.h"
#include "installer/core/helper_log.h"
#include "installer/patching/patch_results.h"

namespace tamrel {

inline constexpr std::string_view kCopilotCliInterceptorLabel =
    "copilot-cli.createMcpToolCallInterceptor";

// The replacement method, from the method anchor up to the next method.
const std::string& canonical_copilot_cli_interceptor();

// Changes `text` only with `apply`, where every state but canonical, needs_refresh and
// needs_patch throws.
CopilotCliInterceptorPatchResult patch_copilot_cli_interceptor(std::string& text, bool apply);
CopilotCliInterceptorPatchResult apply_copilot_cli_interceptor_patch(std::string& text);

// <state root>/installer-snapshots/copilot-cli/<first 16 of the hash>-<file name>.
std::filesystem::path copilot_cli_snapshot_path(const std::filesystem::path& app_js,
                                                std::string_view hash_before);

// "patch-copilot-cli-file": --path (required), --status-path. Exit 0, 1 (failed loudly, "fatal"
// document) or 2 (no --path).
int patch_copilot_cli_file(const Arguments& args, InstallerHelperLog& log);
// Every discovered app.js in turn; throws at the first that fails, and when none is found
// (then without writing a status document, so a working CLI is not refused).
int install_copilot_cli_patch(InstallerHelperLog& log, const std::filesystem::path& status_path);

}  // namespace tamrel
