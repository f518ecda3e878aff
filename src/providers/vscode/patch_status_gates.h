// Whether the installer recorded a broken provider patch (Cursor, VS Code, Copilot CLI);
// adapters and discoveries then refuse or mark their rows instead of driving the provider.
#pragma once

#include <filesystem>
#include <string>

namespace tamrel {

// The state root's "status" documents: where the installer writes them by default.
std::filesystem::path cursor_patch_status_path();
std::filesystem::path vscode_patch_status_path();
std::filesystem::path copilot_cli_patch_status_path();

// The document a gate reads in place of `default_path`: the same file name in the "status"
// folder of the install root that holds `program` (<install root>/bin/<program>), when that
// file exists; `--install-root` puts the installer's documents there. Else `default_path`.
std::filesystem::path patch_status_path_for(const std::filesystem::path& program,
                                            const std::filesystem::path& default_path);

// True when the document records an unhealthy patch; then `detail`, when given, is set. A
// missing, unreadable or malformed document counts as healthy. Throws only when the state root
// cannot be resolved.
bool check_cursor_patch_unhealthy(std::string* detail = nullptr);
bool check_vscode_copilot_patch_unhealthy(std::string* detail = nullptr);
bool check_copilot_cli_patch_unhealthy(std::string* detail = nullptr);
// One list for every provider: a word that says the patch did not apply is unhealthy whichever
// patcher wrote it.
bool patch_status_is_unhealthy(const std::string& status);

}  // namespace tamrel
