// The status documents each provider patch leaves for the adapters' health checks: outcome,
// files, hashes before and after, the run's helper log and the failure reason, in a fixed
// hand-written shape. A document that cannot be written is a warning in the helper log only.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "installer/core/helper_log.h"
#include "installer/patching/patch_results.h"
#include "installer/providers/patch_targets.h"

namespace tamrel {

// Always the default Cursor location.
void write_cursor_patch_status(std::string_view status, bool healthy,
                               const CursorPatchTargets& target, std::string_view mcp_hash_before,
                               std::string_view mcp_hash_after,
                               std::string_view agent_exec_hash_before,
                               std::string_view agent_exec_hash_after,
                               std::string_view workbench_hash_before,
                               std::string_view workbench_hash_after, std::string_view fatal_reason,
                               InstallerHelperLog& log);
// An empty status path means the kind's default location.
void write_copilot_cli_patch_status(const std::filesystem::path& status_path,
                                    std::string_view status, bool healthy,
                                    const std::filesystem::path& app_js,
                                    std::string_view hash_before, std::string_view hash_after,
                                    const std::optional<CopilotCliInterceptorPatchResult>& result,
                                    std::string_view fatal_reason, InstallerHelperLog& log);
void write_vscode_patch_status(const std::filesystem::path& status_path, std::string_view status,
                               bool healthy, const std::filesystem::path& app_root,
                               const std::filesystem::path& agent_host_main,
                               const std::filesystem::path& copilot_sdk,
                               std::string_view agent_host_hash_before,
                               std::string_view agent_host_hash_after,
                               std::string_view copilot_sdk_hash_before,
                               std::string_view copilot_sdk_hash_after,
                               const std::optional<VsCodeStructuralPatchResult>& result,
                               std::string_view fatal_reason, InstallerHelperLog& log);

}  // namespace tamrel
