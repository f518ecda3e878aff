// The editor bridge extensions: installed from the payload into an editor's user extension
// folder, registered with the editor's own command line, and taken out again. Also the ids and
// folder prefixes that mark a bridge as the installer's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/bounded_process.h"
#include "foundation/process_run.h"
#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"
#include "installer/providers/provider_cli_discovery.h"

namespace tamrel {

struct BridgeRegistrationOptions {
  int cursor_attempts = 3;
  std::chrono::milliseconds cursor_retry_delay{1000};
  CursorCliSearchOptions cursor_search;
  std::int64_t install_timeout_ms = kProcessRunTimeoutMs;
};

std::vector<std::string> cursor_bridge_extension_ids();
std::vector<std::string> all_vscode_bridge_extension_ids();
// The VS Code ids without the native bridge: what the Copilot bridge install scrubs.
std::vector<std::string> vscode_bridge_extension_ids();
// The native bridge alone.
std::vector<std::string> vscode_native_bridge_extension_ids();

// "publisher.name", "publisher.name-" and "publisher.name-version" of a "package.json", in the
// file's case. Throws when a required member is empty.
std::string read_extension_id(const std::filesystem::path& package_json);
std::string read_extension_folder_prefix(const std::filesystem::path& package_json);
std::string read_extension_folder_name(const std::filesystem::path& package_json);

// The Cursor ids plus the payload bridge's lower-cased folder prefix, sorted, without repeats.
std::vector<std::string> find_cursor_bridge_extension_dirs(const InstallerLayout& layout);
// Removes the direct sub-folders whose lower-cased names start with an owned bridge prefix.
void remove_bridge_extension_folders(const std::filesystem::path& folder, InstallerHelperLog& log);
// Removes the direct sub-folders whose names start with the prefix exactly (case kept).
void remove_extension_folders_with_prefix(const std::filesystem::path& folder,
                                          const std::string& prefix, InstallerHelperLog& log);

// Runs "<cli> --install-extension <vsix> --force" through the resolved invocation; an
// unresolved command line gives exit code -1 with the reason as its output.
BoundedProcessResult run_editor_cli_install_extension(
    const std::filesystem::path& cli, const std::filesystem::path& vsix,
    std::int64_t timeout_ms = kProcessRunTimeoutMs);

void install_cursor_extension(const std::filesystem::path& extension_dir,
                              const std::filesystem::path& vsix,
                              const std::filesystem::path& extension_root, InstallerHelperLog& log,
                              const BridgeRegistrationOptions& options = {});
void install_vscode_extension(const std::filesystem::path& extension_dir,
                              const std::filesystem::path& vsix,
                              const std::filesystem::path& extension_root,
                              const std::vector<std::string>& owned_ids, InstallerHelperLog& log,
                              const BridgeRegistrationOptions& options = {});

// Removes the Cursor bridge folders from the layout's Cursor extension folder and scrubs its
// registry; the first failure is raised.
void remove_cursor_bridge_extensions(const InstallerLayout& layout, InstallerHelperLog& log);
// The same for the user's own VS Code extension folder, whatever root the layout holds.
void remove_vscode_bridge_extensions(InstallerHelperLog& log);

}  // namespace tamrel
