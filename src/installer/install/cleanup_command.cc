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
#include "platform/errors.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Removed in this order; "config" is removed but not verified.
const std::vector<std::string> kRemovedRootEntries = {"mcp",    "bin",   "registry",     "status",
                                                      "config", "codex", "manifest.json"};
const std::vector<std::string> kVerifiedRootEntries = {"bin",    "mcp",   "registry",
                                                       "status", "codex", "manifest.json"};

// The owned folders that others write into too: the user's own scripts in "bin", the MCP
// configurations of running agents' sessions in "mcp". Only what the installer placed there
// goes; the folder goes when nothing else is left in it.
std::vector<std::string> placed_entries(const InstallerLayout& layout, const std::string& folder) {
  if (folder == "bin") {
    std::vector<std::string> names = {"tamrel-mcp", "retired-runtime"};
    for (const fs::path& program : installed_programs(layout)) {
      names.push_back(program.filename().string());
    }
    return names;
  }
  // "opencode" holds only the metadata plug-in that the user's OpenCode configuration loads.
  if (folder == "mcp") return {"native-mcp.txt", "server.mjs", "opencode"};
  return {};
}

// A placed entry, or the temporary copy that an interrupted placement of one left.
bool is_placed_name(const std::vector<std::string>& placed, const std::string& name) {
  for (const std::string& entry : placed) {
    if (name == entry || is_publish_temp_name(name, entry)) return true;
  }
  return false;
}

void remove_placed_entries(const fs::path& folder, const std::vector<std::string>& placed,
                           InstallerHelperLog& log) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) {
    try_remove_path(folder, log);
    return;
  }
  std::vector<std::string> others;
  std::vector<fs::path> ours;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_placed_name(placed, name)) {
      ours.push_back(it->path());
    } else {
      others.push_back(name);
    }
  }
  if (ec) {
    write_helper_log_line(log, "cleanup warning: could not list " + folder.string() + ": " +
                                   platform::system_message(ec.value()));
    return;
  }
  if (others.empty()) {
    try_remove_path(folder, log);
    return;
  }
  for (const fs::path& path : ours) try_remove_path(path, log);
  std::sort(others.begin(), others.end());
  write_helper_log_line(
      log, "cleanup kept " + folder.string() +
               " with files the installer did not place: " + join_strings(others, ", "));
}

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
  if (config_path.empty()) return;
  const std::string unreadable =
      "cleanup verification could not read MCP config " + config_path.string() + ": ";
  std::error_code ec;
  const fs::file_status status = fs::status(config_path, ec);
  if (ec && status.type() != fs::file_type::not_found) {
    throw UnreadableMcpConfig(unreadable + platform::system_message(ec.value()));
  }
  if (!fs::is_regular_file(status)) return;
  std::vector<JsonMemberText> members;
  try {
    const std::string text = read_text_file(config_path);
    if (trim_ascii(text).empty()) return;
    members = parse_json_object_text(text);
    for (auto& member : members) {
      if (member.key == root_key) parse_json_object_text(member.value);
    }
  } catch (const std::runtime_error& failure) {
    throw UnreadableMcpConfig(unreadable + failure.what());
  }
  for (const auto& member : members) {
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

namespace {

// The MCP files the installer's record shows it wrote, read before the cleanup takes the record
// away with the status folder.
std::vector<fs::path> written_mcp_configs(const InstallerLayout& layout) {
  std::vector<fs::path> written;
  for (const auto& file : editor_mcp_config_files()) {
    if (installer_wrote_mcp_config(file.path, layout.installed_exe)) written.push_back(file.path);
  }
  return written;
}

void verify_cleanup_contract(const InstallerLayout& layout, InstallerHelperLog& log,
                             const std::vector<fs::path>& written) {
  const PathList bridges = list_subdirectories_with_prefixes(vscode_user_extensions_dir(),
                                                             all_vscode_bridge_extension_ids());
  if (!bridges.empty()) {
    throw std::runtime_error("cleanup verification found residual VS Code extension folder: " +
                             bridges.front().string());
  }
  verify_codex_config_clean(layout);
  for (const auto& file : editor_mcp_config_files()) {
    try {
      verify_no_residual_mcp_entries(file.path, file.root_key, owned_mcp_server_names(),
                                     layout.installed_exe);
    } catch (const UnreadableMcpConfig& unreadable) {
      // A file the installer never wrote cannot hold its entry.
      if (std::find(written.begin(), written.end(), file.path) != written.end()) throw;
      write_helper_log_line(log, "cleanup warning: " + std::string(unreadable.what()) +
                                     " (the installer never wrote it)");
    }
  }
  auto require_gone = [](const fs::path& path) {
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (ec) throw fs::filesystem_error("exists", path, ec);
    if (exists) {
      throw std::runtime_error("cleanup verification found residual owned path: " + path.string());
    }
  };
  for (const auto& name : kVerifiedRootEntries) {
    const fs::path path = layout.install_root / name;
    const std::vector<std::string> placed = placed_entries(layout, name);
    std::error_code ec;
    if (placed.empty() || !fs::is_directory(fs::symlink_status(path, ec))) {
      require_gone(path);
      continue;
    }
    // A folder kept for the files of others holds nothing the installer placed.
    for (const std::string& entry : placed) require_gone(path / entry);
  }
  write_helper_log_line(log, "cleanup_contract_verified status=clean");
}

}  // namespace

void verify_cleanup_contract(const InstallerLayout& layout, InstallerHelperLog& log) {
  verify_cleanup_contract(layout, log, written_mcp_configs(layout));
}

int run_cleanup_command(const Arguments& args, InstallerHelperLog& log) {
  const InstallerLayout layout = build_installer_layout(args, log);
  refuse_foreign_install_root(args, layout);
  write_helper_log_line(log, "Tamrel aggressive cleanup begin.");
  write_helper_log_line(
      log, "cursor_cleanup_skipped reason=default_global_cleanup_never_touches_cursor");
  verify_vscode_cleanup_restore_contract(layout.install_root, log);
  const std::vector<fs::path> written = written_mcp_configs(layout);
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
  for (const auto& name : kRemovedRootEntries) {
    const std::vector<std::string> placed = placed_entries(layout, name);
    if (placed.empty()) {
      try_remove_path(layout.install_root / name, log);
    } else {
      remove_placed_entries(layout.install_root / name, placed, log);
    }
  }
  verify_cleanup_contract(layout, log, written);
  write_helper_log_line(log, "Tamrel aggressive cleanup completed.");
  std::cout << "Tamrel cleanup completed.\n"
            << "Log: " << log.log_path.string() << '\n';
  std::cout.flush();
  return 0;
}

}  // namespace tamrel
