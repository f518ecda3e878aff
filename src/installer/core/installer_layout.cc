#include "installer/core/installer_layout.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "installer/core/installer_entry.h"
#include "installer/core/placement_record.h"
#include "platform/below_root.h"
#include "platform/env_paths.h"
#include "platform/errors.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

const char* const kSystemToolFolders[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// Folders a test puts before the system ones (its ssh and scp wrappers).
const std::vector<fs::path>* g_tool_folders_for_testing = nullptr;

// The first system folder that holds the tool as a regular file; a status failure other than
// "not found" or "unknown" is raised.
fs::path find_system_tool(const std::string& file_name) {
  const std::string name = platform::linux_program_name(file_name);
  if (name.empty()) return {};
  if (g_tool_folders_for_testing != nullptr) {
    for (const fs::path& folder : *g_tool_folders_for_testing) {
      if (fs::is_regular_file(path_status(folder / name))) return folder / name;
    }
  }
  for (const char* folder : kSystemToolFolders) {
    const fs::path candidate = fs::path(folder) / name;
    if (fs::is_regular_file(path_status(candidate))) return candidate;
  }
  return fs::path(name);
}

// A test's payload folder; empty: the resolution below.
fs::path replacement_payload_root;

bool exists_or_throw(const fs::path& path) {
  std::error_code ec;
  const bool found = fs::exists(path, ec);
  if (ec) throw fs::filesystem_error("exists", path, ec);
  return found;
}

}  // namespace

void set_system_tool_folders_for_testing(const std::vector<fs::path>* folders) {
  g_tool_folders_for_testing = folders;
}

fs::path resolve_payload_root_for(const fs::path& installer_path) {
  // Elevated, a folder the user may write must not supply what root installs.
  const bool elevated = is_process_elevated();
  if (!elevated) {
    const fs::path current_payload = fs::current_path() / "payload";
    if (is_existing_directory(current_payload)) return current_payload;
  }
  if (installer_path.empty()) {
    if (elevated) {
      throw std::runtime_error(
          "could not resolve installer payload: the installer's path is unknown");
    }
    return fs::current_path() / "payload";
  }
  const fs::path installer_dir = installer_path.parent_path();
  if (is_existing_regular_file(installer_dir / "tamrel")) return installer_dir;
  if (is_existing_directory(installer_dir / "payload")) return installer_dir / "payload";
  if (is_existing_directory(installer_dir.parent_path() / "payload")) {
    return installer_dir.parent_path() / "payload";
  }
  return elevated ? installer_dir / "payload" : fs::current_path() / "payload";
}

// Declared for tests in tests/support/test_seams.h.
void set_installer_payload_root_for_testing(const fs::path& root) {
  replacement_payload_root = root;
}

fs::path resolve_payload_root() {
  if (!replacement_payload_root.empty()) return replacement_payload_root;
  return resolve_payload_root_for(platform::current_executable_path());
}

InstallerLayout build_installer_layout(const Arguments& args, InstallerHelperLog& log) {
  InstallerLayout layout;
  layout.install_root = option_value_as_path(args, "--install-root");
  if (layout.install_root.empty()) layout.install_root = resolve_state_root();
  layout.machine_data_root = option_value_as_path(args, "--machine-data-root");
  if (layout.machine_data_root.empty()) layout.machine_data_root = platform::machine_root();
  layout.extension_root = option_value_as_path(args, "--extension-root");
  if (layout.extension_root.empty()) layout.extension_root = vscode_user_extensions_dir();
  layout.cursor_extension_root = option_value_as_path(args, "--cursor-extension-root");
  if (layout.cursor_extension_root.empty()) {
    layout.cursor_extension_root = cursor_user_extensions_dir();
  }

  const fs::path payload = resolve_payload_root();
  const fs::path& install = layout.install_root;
  layout.payload_root = payload;
  layout.remote_linux_payload_dir = payload / "remote-linux";
  layout.install_bin_dir = install / "bin";
  layout.registry_dir = install / "registry";
  layout.installed_exe = install / "bin" / "tamrel";
  layout.installed_tester_exe = install / "bin" / "tamrel-tester";
  layout.installed_manifest = install / "manifest.json";
  layout.payload_exe = payload / "tamrel";
  layout.payload_tester_exe = payload / "tamrel-tester";
  layout.payload_api_service_exe = payload / "tamrel-api-service";
  layout.payload_relay_exe = payload / "tamrel-relay";
  layout.artifact_manifest_source = payload.parent_path() / "manifest.json";
  layout.vscode_copilot_extension_dir = payload / "vscode-copilot-extension";
  layout.vscode_copilot_vsix = payload / "tamrel-vscode-copilot-bridge.vsix";
  layout.vscode_native_extension_dir = payload / "vscode-native-extension";
  layout.vscode_native_vsix = payload / "tamrel-vscode-native-bridge.vsix";
  layout.cursor_extension_dir = payload / "cursor-extension";
  layout.cursor_vsix = payload / "tamrel-cursor-bridge.vsix";
  layout.remote_nodes_json = payload / "remote-nodes.json";

  for (const fs::path& candidate : {payload / "plugins" / "tamrel-codex",
                                    payload / "remote-linux" / "plugins" / "tamrel-codex"}) {
    if (exists_or_throw(candidate)) {
      layout.codex_plugin_source = candidate;
      break;
    }
  }

  const std::string local_nodes = getenv_trimmed("TAMREL_REMOTE_NODES_JSON");
  layout.remote_nodes_local_json =
      local_nodes.empty() ? install / "config" / "remote-nodes.local.json" : fs::path(local_nodes);

  write_helper_log_line(log, "Native installer payload root: " + layout.payload_root.string());
  write_helper_log_line(log, "Native install root: " + layout.install_root.string());
  write_helper_log_line(log, "Native machine data root: " + layout.machine_data_root.string());
  write_helper_log_line(
      log, "Native artifact manifest source: " + layout.artifact_manifest_source.string());
  write_helper_log_line(log, "Native extension root: " + layout.extension_root.string());
  write_helper_log_line(log,
                        "Native Cursor extension root: " + layout.cursor_extension_root.string());
  return layout;
}

namespace {

bool is_state_root(const fs::path& root) {
  try {
    return path_compare_key(root) == path_compare_key(resolve_state_root());
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

fs::path installed_mailbox_program(const InstallerLayout& layout) {
  return layout.install_bin_dir / "tamrel-mailbox";
}

PathList installed_programs(const InstallerLayout& layout) {
  return {layout.installed_exe, layout.installed_tester_exe, installed_mailbox_program(layout)};
}

namespace {

// The folders the installer places files in or owns whole, and its manifest: none may be a link
// or stand where a folder should (a link would send every placement, sweep and removal into the
// folder it names).
const char* const kOwnedFolders[] = {"bin",           "bin/retired-runtime",
                                     "mcp",           "mcp/opencode",
                                     "status",        "registry",
                                     "config",        "codex",
                                     "codex/plugins", "codex/plugins/tamrel-codex",
                                     "codex/.agents", "codex/.agents/plugins"};

// The folder of an unpacked package: the running installer's own, or any folder with "payload".
bool is_package_folder(const fs::path& root, const InstallerLayout& layout) {
  const std::string key = path_compare_key(root);
  if (!layout.payload_root.empty() &&
      (key == path_compare_key(layout.payload_root) ||
       key == path_compare_key(layout.payload_root.parent_path()))) {
    return true;
  }
  platform::BelowEntry entry;
  return !platform::inspect_below(root, "payload", entry) &&
         entry.kind != platform::BelowKind::missing;
}

std::chrono::milliseconds g_install_root_lock_wait = kInstallRootLockWait;

}  // namespace

namespace {

// A root that holds nothing but the installer's lock: a run that stopped before it placed
// anything, or one that is placing its first files now.
bool holds_only_install_lock(const fs::path& root) {
  std::vector<std::string> names;
  if (platform::list_folder_below(root, "", names) || names != std::vector<std::string>{"status"}) {
    return false;
  }
  return !platform::list_folder_below(root, "status", names) &&
         names == std::vector<std::string>{"install.lock"};
}

// What a run taking the root into use leaves between making status/ and its lock file.
bool holds_only_empty_status_folder(const fs::path& root) {
  std::vector<std::string> names;
  if (platform::list_folder_below(root, "", names) || names != std::vector<std::string>{"status"}) {
    return false;
  }
  return !platform::list_folder_below(root, "status", names) && names.empty();
}

bool holds_install_lock(const fs::path& root) {
  platform::BelowEntry entry;
  return !platform::inspect_below(root, kInstallRootLockPath, entry) &&
         entry.kind == platform::BelowKind::file && entry.at == kInstallRootLockPath;
}

// The file system's top folders and the standard ones below /usr, /usr/local and /var: the
// system's, never an install root, whatever links or files they hold.
constexpr const char* kSystemFolders =
    "/ /bin /boot /dev /etc /home /lib /lib32 /lib64 /libx32 /media /mnt /opt /proc /root /run "
    "/sbin /srv /sys /tmp /usr /var /usr/bin /usr/games /usr/include /usr/lib /usr/lib32 "
    "/usr/lib64 /usr/libexec /usr/libx32 /usr/local /usr/sbin /usr/share /usr/src /usr/local/bin "
    "/usr/local/etc /usr/local/games /usr/local/include /usr/local/lib /usr/local/man "
    "/usr/local/sbin /usr/local/share /usr/local/src /var/backups /var/cache /var/lib /var/local "
    "/var/lock /var/log /var/mail /var/opt /var/run /var/spool /var/tmp";

bool is_system_folder(const fs::path& root) {
  static const std::vector<std::string> folders = split_string(kSystemFolders, ' ');
  auto named = [](const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return std::find(folders.begin(), folders.end(), text) != folders.end();
  };
  std::error_code ec;
  const fs::path absolute = fs::absolute(root, ec);
  if (ec) return false;
  // Through the links it is given by ("/lib" is "/usr/lib" on Debian).
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  return named(absolute) || (!ec && named(resolved));
}

// Why a given root is not Tamrel's; empty when it may be used.
std::string foreign_root_refusal(const Arguments& args, const InstallerLayout& layout) {
  if (find_option_value(args, "--install-root").empty()) return {};
  const fs::path& root = layout.install_root;
  const std::string refused = "Install root refused: " + root.string();
  if (is_system_folder(root)) {
    return refused +
           " is a system folder, not a folder of Tamrel's. Give an empty or new folder of your "
           "own, or the root of an earlier Tamrel install.";
  }
  const fs::file_status status = path_status(root);
  if (status.type() == fs::file_type::not_found) return {};
  if (is_package_folder(root, layout)) {
    return refused +
           " is a Tamrel package folder (it holds payload/). Give an empty or new folder, or the "
           "root of an earlier Tamrel install.";
  }
  if (is_state_root(root)) return {};
  if (!fs::is_directory(status)) return refused + " is not a folder.";
  std::error_code ec;
  const bool empty = fs::is_empty(root, ec);
  if (ec) return refused + " cannot be listed: " + platform::system_message(ec.value());
  if (empty || holds_only_install_lock(root) || holds_placement_record_for(root)) return {};
  // The owned entries ("bin", "config", ...) are Tamrel's only inside Tamrel's own root; a
  // manifest or a status file can be copied, the record names the root it was written for.
  return refused + " is not empty and is not Tamrel's: it holds no record (" +
         kPlacementRecordPath +
         ") of a Tamrel install made there. Give an empty or new folder, or the root of an "
         "earlier Tamrel install.";
}

}  // namespace

void refuse_foreign_install_root(const Arguments& args, const InstallerLayout& layout) {
  const std::string refusal = foreign_root_refusal(args, layout);
  if (!refusal.empty()) throw std::runtime_error(refusal);
}

void refuse_linked_owned_entries(const InstallerLayout& layout) {
  const fs::path& root = layout.install_root;
  if (!is_existing_directory(root)) return;
  auto check = [&](const fs::path& relative, bool folder) {
    platform::BelowEntry entry;
    if (const platform::SysError error = platform::inspect_below(root, relative, entry)) {
      throw std::runtime_error("Install root refused: could not inspect " +
                               (root / relative).string() + ": " +
                               platform::system_message(error.code));
    }
    const fs::path at = root / entry.at;
    if (entry.kind == platform::BelowKind::link) {
      throw std::runtime_error(
          "Install root refused: " + at.string() + " is a link to " + entry.link_target +
          "; Tamrel places and removes its files only in folders of its own. Remove the link "
          "(the path step puts " +
          layout.install_bin_dir.string() + " on the PATH).");
    }
    const bool wanted = entry.at == relative && (folder ? entry.kind == platform::BelowKind::folder
                                                        : entry.kind == platform::BelowKind::file);
    if (entry.kind != platform::BelowKind::missing && !wanted) {
      throw std::runtime_error("Install root refused: " + at.string() + " is not a " +
                               (entry.at == relative && !folder ? "file." : "folder."));
    }
  };
  for (const char* folder : kOwnedFolders) check(folder, true);
  check("manifest.json", false);
  check(kPlacementRecordPath, false);
}

void set_install_root_lock_wait_for_testing(std::chrono::milliseconds wait) {
  g_install_root_lock_wait = wait;
}

platform::FileLock lock_install_root(const InstallerLayout& layout, InstallerHelperLog& log) {
  const fs::path& root = layout.install_root;
  const fs::path lock_path = root / kInstallRootLockPath;
  create_directories_or_throw(root);
  if (const platform::SysError error = platform::create_folders_below(root, "status")) {
    throw std::runtime_error("could not create directory: " + (root / "status").string() + ": " +
                             platform::system_message(error.code));
  }
  platform::SysError error;
  platform::FileLock lock = platform::FileLock::try_acquire(lock_path, &error);
  if (!lock.held() && error.kind == platform::ErrorKind::busy) {
    write_helper_log_line(log, "Waiting for another Tamrel install or cleanup of " + root.string() +
                                   " to finish: " + lock_path.string());
    lock = platform::FileLock::acquire(
        lock_path, {std::chrono::steady_clock::now() + g_install_root_lock_wait, {}}, &error);
  }
  if (lock.held()) return lock;
  if (error.kind == platform::ErrorKind::timed_out) {
    throw std::runtime_error("Install root busy: another Tamrel install or cleanup of " +
                             root.string() + " still holds " + lock_path.string() + " after " +
                             std::to_string(g_install_root_lock_wait.count()) +
                             " ms; run again when it has finished.");
  }
  throw std::runtime_error("could not lock the install root " + lock_path.string() + ": " +
                           platform::system_message(error.code));
}

platform::FileLock open_install_root(const Arguments& args, const InstallerLayout& layout,
                                     InstallerHelperLog& log) {
  // A root that is not Tamrel's is refused as such before its links are looked at: advice about
  // a link is for Tamrel's own folders, never for a folder like "/" whose "bin" is the system's.
  // A root another run is installing into holds its lock before it holds a record: wait for
  // that run, then judge the root as it left it.
  const std::string refusal = foreign_root_refusal(args, layout);
  if (!refusal.empty() && (is_system_folder(layout.install_root) ||
                           (!holds_install_lock(layout.install_root) &&
                            !holds_only_empty_status_folder(layout.install_root)))) {
    throw std::runtime_error(refusal);
  }
  refuse_linked_owned_entries(layout);
  platform::FileLock lock = lock_install_root(layout, log);
  refuse_foreign_install_root(args, layout);
  refuse_linked_owned_entries(layout);
  // A root taken into use now is Tamrel's from this run on, whatever it places.
  if (holds_only_install_lock(layout.install_root)) start_placement_record(layout.install_root);
  // What a placement cut short (a kill) left is settled before anything reads the record; a
  // damaged record is each command's to refuse or to work around.
  try {
    settle_pending_placements(layout.install_root, log);
  } catch (const DamagedPlacementRecord&) {
  }
  return lock;
}

fs::path vscode_user_extensions_dir() {
  return user_profile_path() / ".vscode" / "extensions";
}

fs::path vscode_insiders_user_extensions_dir() {
  return user_profile_path() / ".vscode-insiders" / "extensions";
}

fs::path cursor_user_extensions_dir() {
  return user_profile_path() / ".cursor" / "extensions";
}

fs::path cursor_user_mcp_config_path() {
  return user_profile_path() / ".cursor" / "mcp.json";
}

PathList user_profile_directories() {
  PathList found;
  const fs::path profile = user_profile_path();
  if (!profile.empty()) {
    add_unique_path(found, profile);
    add_subdirectory_candidates(found, absolute_normal_path(profile).parent_path());
  }
  add_subdirectory_candidates(found, "/home");
  return found;
}

PathList editor_install_folders(EditorInstall editor, const fs::path& system_root) {
  const bool vscode = editor == EditorInstall::vscode;
  const std::vector<fs::path> system_folders =
      vscode ? std::vector<fs::path>{"usr/share/code",
                                     "usr/share/code-insiders",
                                     "usr/share/codium",
                                     "opt/visual-studio-code",
                                     "opt/visual-studio-code-insiders",
                                     "opt/VSCode-linux-x64",
                                     "snap/code/current/usr/share/code",
                                     "snap/code-insiders/current/usr/share/code-insiders"}
             : std::vector<fs::path>{"usr/share/cursor", "opt/Cursor", "opt/cursor"};
  // A folder named "code" in a home folder is more often the user's sources than an editor.
  const std::vector<std::string> data_names =
      vscode ? std::vector<std::string>{"VSCode-linux-x64", "code", "code-insiders"}
             : std::vector<std::string>{"Cursor", "cursor"};
  const std::vector<std::string> home_names =
      vscode ? std::vector<std::string>{"VSCode-linux-x64"} : std::vector<std::string>{};

  PathList found;
  const auto add = [&found](const fs::path& path) {
    fs::path normal = absolute_normal_path(path);
    if (normal.empty()) return;
    const std::string key = to_lower_ascii(normal.string());
    for (fs::path& entry : found) {
      if (to_lower_ascii(entry.string()) != key) continue;
      if (!is_directory_nothrow(entry) && is_directory_nothrow(normal)) entry = std::move(normal);
      return;
    }
    found.push_back(std::move(normal));
  };
  for (const fs::path& folder : system_folders) add(system_root / folder);
  const auto add_user_folders = [&](const fs::path& home, const fs::path& data) {
    for (const std::string& name : data_names) {
      if (!data.empty()) add(data / name);
      if (!home.empty()) add(home / "Applications" / name);
    }
    for (const std::string& name : home_names) {
      if (!home.empty()) add(home / name);
    }
  };
  add_user_folders(user_profile_path(), platform::local_app_data());
  for (const fs::path& home : user_profile_directories()) {
    add_user_folders(home, platform::local_app_data(home));
  }
  return found;
}

fs::path system_tool_path(const std::string& file_name) {
  return find_system_tool(file_name);
}

std::string openssh_tool_path(const std::string& file_name) {
  return find_system_tool(file_name).string();
}

}  // namespace tamrel
