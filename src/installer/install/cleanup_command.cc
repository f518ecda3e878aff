#include "installer/install/cleanup_command.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/json_member_text.h"
#include "foundation/text.h"
#include "installer/config/bridge_extensions.h"
#include "installer/config/codex_config.h"
#include "installer/config/config_removal.h"
#include "installer/config/mcp_config_entries.h"
#include "installer/core/installer_files.h"
#include "installer/core/path_removal.h"
#include "installer/install/artifact_sweeps.h"
#include "installer/providers/blocking_process_close.h"
#include "installer/providers/user_path.h"
#include "installer/vscode/uninstall_restore.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Removed in this order; "config" is removed but not verified.
const std::vector<std::string> kRemovedRootEntries = {"mcp",    "bin",   "registry",     "status",
                                                      "config", "codex", "manifest.json"};
const std::vector<std::string> kVerifiedRootEntries = {"bin",    "mcp",   "registry",
                                                       "status", "codex", "manifest.json"};

struct McpConfigFile {
  fs::path path;
  std::string root_key;
};

// The files the cleanup edits, in the order remove_editor_mcp_entries edits them.
std::vector<McpConfigFile> editor_mcp_config_files() {
  return {{vscode_user_mcp_config_path(), "servers"},
          {antigravity_mcp_config_path(), "mcpServers"},
          {antigravity_legacy_mcp_config_path(), "mcpServers"},
          {antigravity_cli_legacy_mcp_config_path(), "mcpServers"},
          {claude_user_config_path(), "mcpServers"},
          {claude_settings_path(), "mcpServers"}};
}

fs::path absolute_normal_or_throw(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) throw fs::filesystem_error("absolute", path, ec);
  // "/a/." normalises to "/a/", which names "/a".
  std::string text = absolute.lexically_normal().string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

void verify_codex_config_clean(const InstallerLayout& layout) {
  const fs::path path = codex_config_toml_path();
  if (path.empty() || !fs::is_regular_file(path_status(path))) return;
  if (!installed_codex_table_headers(read_text_file(path), layout.installed_exe,
                                     layout.install_root)
           .empty()) {
    throw std::runtime_error("cleanup verification found residual Tamrel Codex configuration: " +
                             path.string());
  }
}

}  // namespace

void remove_user_path_entry(const fs::path& directory, InstallerHelperLog& log) {
  const std::string absolute = absolute_normal_or_throw(directory).string();
  const std::string key = to_lower_ascii(absolute);
  std::vector<std::string> kept;
  bool matched = false;
  for (const std::string& entry : split_string(read_user_path(), ':')) {
    if (entry.empty()) continue;
    std::error_code ec;
    const fs::path entry_absolute = fs::absolute(entry, ec).lexically_normal();
    if ((!ec && to_lower_ascii(entry_absolute.string()) == key) || to_lower_ascii(entry) == key) {
      matched = true;
    } else {
      kept.push_back(entry);
    }
  }
  if (!matched) {
    write_helper_log_line(log, "User PATH did not contain: " + absolute);
    return;
  }
  write_user_path(join_strings(kept, ":"));
  write_helper_log_line(log, "Removed user PATH entry: " + absolute);
}

void verify_no_residual_mcp_entries(const fs::path& config_path, const std::string& root_key,
                                    const std::vector<std::string>& names,
                                    const fs::path& installed_program) {
  if (config_path.empty() || !is_existing_regular_file(config_path)) return;
  const std::string text = read_text_file(config_path);
  if (trim_ascii(text).empty()) return;
  for (const auto& member : parse_json_object_text(text)) {
    if (member.key != root_key) continue;
    for (const auto& entry : parse_json_object_text(member.value)) {
      if (std::find(names.begin(), names.end(), entry.key) != names.end() &&
          mcp_entry_runs_installed_program(entry.value, installed_program)) {
        throw std::runtime_error("cleanup verification found residual MCP entry '" + entry.key +
                                 "' in " + config_path.string());
      }
    }
  }
}

void verify_cleanup_contract(const InstallerLayout& layout, InstallerHelperLog& log) {
  const PathList bridges = list_subdirectories_with_prefixes(vscode_user_extensions_dir(),
                                                             all_vscode_bridge_extension_ids());
  if (!bridges.empty()) {
    throw std::runtime_error("cleanup verification found residual VS Code extension folder: " +
                             bridges.front().string());
  }
  verify_codex_config_clean(layout);
  for (const auto& file : editor_mcp_config_files()) {
    verify_no_residual_mcp_entries(file.path, file.root_key, owned_mcp_server_names(),
                                   layout.installed_exe);
  }
  for (const auto& name : kVerifiedRootEntries) {
    const fs::path path = layout.install_root / name;
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (ec) throw fs::filesystem_error("exists", path, ec);
    if (exists) {
      throw std::runtime_error("cleanup verification found residual owned path: " + path.string());
    }
  }
  write_helper_log_line(log, "cleanup_contract_verified status=clean");
}

int run_cleanup_command(const Arguments& args, InstallerHelperLog& log) {
  const InstallerLayout layout = build_installer_layout(args, log);
  write_helper_log_line(log, "Tamrel aggressive cleanup begin.");
  write_helper_log_line(
      log, "cursor_cleanup_skipped reason=default_global_cleanup_never_touches_cursor");
  verify_vscode_cleanup_restore_contract(layout.install_root, log);
  // Only the installed program: a machine may run other installations' or other users'
  // programs of the same name, which are not this cleanup's to end.
  close_blocking_processes(ProviderProcessScope::tamrel_runtime, log, "local-exe",
                           {layout.install_bin_dir});
  remove_user_path_entry(layout.install_bin_dir, log);
  remove_vscode_bridge_extensions(log);
  remove_editor_mcp_entries(layout.installed_exe, log);
  remove_codex_plugin_files(layout, log);
  remove_codex_toml_tables(layout, log);
  if (is_process_elevated()) {
    remove_forbidden_backup_artifacts(layout.install_root, log, {});
    remove_vscode_backup_artifacts(log);
  } else {
    write_helper_log_line(log, "cleanup skipped: not running as root.");
  }
  for (const auto& name : kRemovedRootEntries) try_remove_path(layout.install_root / name, log);
  verify_cleanup_contract(layout, log);
  write_helper_log_line(log, "Tamrel aggressive cleanup completed.");
  std::cout << "Tamrel cleanup completed.\n"
            << "Log: " << log.log_path.string() << '\n';
  std::cout.flush();
  return 0;
}

}  // namespace tamrel
