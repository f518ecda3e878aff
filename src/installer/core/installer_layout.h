// The paths of one installer command: the per-user install root, the machine data root, the
// editor extension folders and every packaged file of the payload, resolved once from options,
// environment and payload location. Also the candidate folders outside the layout (user
// profiles, the editors' install folders) and the full paths of system tools.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/arguments.h"
#include "installer/core/helper_log.h"
#include "installer/core/installer_files.h"
#include "platform/locks.h"

namespace tamrel {

struct InstallerLayout {
  std::filesystem::path install_root;
  std::filesystem::path machine_data_root;
  std::filesystem::path extension_root;
  std::filesystem::path cursor_extension_root;
  std::filesystem::path payload_root;
  std::filesystem::path remote_linux_payload_dir;
  std::filesystem::path install_bin_dir;
  std::filesystem::path registry_dir;
  std::filesystem::path installed_exe;
  std::filesystem::path installed_tester_exe;
  std::filesystem::path installed_manifest;
  std::filesystem::path payload_exe;
  std::filesystem::path payload_tester_exe;
  std::filesystem::path payload_api_service_exe;
  std::filesystem::path payload_relay_exe;
  std::filesystem::path artifact_manifest_source;  // beside the payload folder, not inside
  std::filesystem::path vscode_copilot_extension_dir;
  std::filesystem::path vscode_copilot_vsix;
  std::filesystem::path vscode_native_extension_dir;
  std::filesystem::path vscode_native_vsix;
  std::filesystem::path cursor_extension_dir;
  std::filesystem::path cursor_vsix;
  std::filesystem::path codex_plugin_source;  // empty when the payload has no Codex plugin
  std::filesystem::path remote_nodes_json;
  std::filesystem::path remote_nodes_local_json;
};

// Resolves the layout and logs its six main roots. Throws when the state root is needed and
// cannot be resolved, or when a probed path's status cannot be read.
InstallerLayout build_installer_layout(const Arguments& args, InstallerHelperLog& log);
// The mailbox window, which the README's first message starts from the PATH.
std::filesystem::path installed_mailbox_program(const InstallerLayout& layout);
// The programs the installer places in the install root's "bin" folder: the stray-program
// sweep leaves them, and the cleanup takes them.
PathList installed_programs(const InstallerLayout& layout);

// Throws before anything changes when "--install-root" names something that is not Tamrel's:
// a file, a package folder (the running installer's own, or any folder holding "payload"), or
// a folder that is not empty and holds no record written for it (placement_record.h). Without
// the option, and for the state root, it passes.
void refuse_foreign_install_root(const Arguments& args, const InstallerLayout& layout);
// Throws "Install root refused: <path> is a link to <target>; ..." (or "... is not a folder.")
// when an owned folder below the root ("bin", "mcp", "status", ...) or the manifest is a link or
// of the wrong kind, at any level, before anything changes.
void refuse_linked_owned_entries(const InstallerLayout& layout);

// The lock one install step or cleanup holds on its root ("status/install.lock").
inline constexpr const char* kInstallRootLockPath = "status/install.lock";
// How long a second run waits for the first before it refuses.
inline constexpr std::chrono::milliseconds kInstallRootLockWait{120000};
void set_install_root_lock_wait_for_testing(std::chrono::milliseconds wait);
// Takes the root's lock, waiting at most the lock wait; throws "Install root busy: ..." after
// it, or "could not lock the install root <path>: <message>".
platform::FileLock lock_install_root(const InstallerLayout& layout, InstallerHelperLog& log);
// The guards above, then the lock (the link guard again once it is held).
platform::FileLock open_install_root(const Arguments& args, const InstallerLayout& layout,
                                     InstallerHelperLog& log);
// The payload folder: "payload" in the current folder (not when elevated), the installer's own
// folder when "tamrel" lies beside it, "payload" beside the installer or one level up, else
// "payload" in the installer's folder (elevated) or the current folder.
std::filesystem::path resolve_payload_root();
// The same with the installer's path given (empty: unknown), for callers that know it.
std::filesystem::path resolve_payload_root_for(const std::filesystem::path& installer_path);

std::filesystem::path vscode_user_extensions_dir();
std::filesystem::path vscode_insiders_user_extensions_dir();
std::filesystem::path cursor_user_extensions_dir();
std::filesystem::path cursor_user_mcp_config_path();
// The profile folder, its siblings and the folders under /home, each once.
PathList user_profile_directories();
enum class EditorInstall { vscode, cursor };
// Where Linux installs put the editor, each once (of two spellings the one that exists) and
// whether or not it exists: the distribution packages' and the vendor's folders below
// `system_root` (/usr/share, /opt, the snaps), then the copies users extract from the vendor's
// archive into their data folder (~/.local/share), ~/Applications or their home folder.
PathList editor_install_folders(EditorInstall editor,
                                const std::filesystem::path& system_root = "/");
// The tool in the system folders (/usr/bin, /bin, /usr/sbin, /sbin) under its Linux name;
// the bare Linux name when none holds it, for the program search to find.
std::filesystem::path system_tool_path(const std::string& file_name);
std::string openssh_tool_path(const std::string& file_name);

}  // namespace tamrel
