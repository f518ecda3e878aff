/*
 * Takes the installer's entries back out of the JSON configurations of several editors, its tables
 * out of the Codex TOML file, and its plugin files off the disk. The configuration files are
 * edited in place and keep what belongs to the user. The TOML part reads the file again after
 * editing and throws if an owned table is left, whereas plugin folders that cannot be cleaned
 * below the install root just leave a warning.
 */
#include "installer/config/config_removal.h"

#include <stdexcept>

#include "foundation/file_text.h"
#include "installer/config/codex_config.h"
#include "installer/config/mcp_config_entries.h"
#include "installer/core/installer_files.h"
#include "installer/core/path_removal.h"
#include "installer/core/placement_record.h"
#include "providers/provider_folders.h"

namespace tamrel {

namespace fs = std::filesystem;

// Lists places to clean without checking that they exist. The first three lie below the install
// root and the rest in the Codex home, a difference remove_codex_plugin_files relies on.
std::vector<fs::path> codex_plugin_paths(const InstallerLayout& layout) {
  const fs::path codex = layout.install_root / "codex";
  const fs::path codex_home = codex_home_directory();
  std::vector<fs::path> paths = {codex / "plugins" / "tamrel-codex",
                                 codex / "plugins" / "tamrel-quarn-codex",
                                 codex / ".agents" / "plugins" / "marketplace.json"};
  // Without a profile there is no Codex folder of the user's to clean.
  if (!codex_home.empty()) {
    paths.push_back(codex_home / "plugins" / "tamrel-codex");
    paths.push_back(codex_home / "plugins" / "tamrel-quarn-codex");
    paths.push_back(codex_home / "plugins" / "cache" / "tamrel");
    paths.push_back(codex_home / "plugins" / "cache" / "tamrel-quarn");
  }
  return paths;
}

void remove_cursor_mcp_entries(const fs::path& installed_program, InstallerHelperLog& log) {
  remove_mcp_config_entries(cursor_user_mcp_config_path(), "mcpServers", owned_mcp_server_names(),
                            installed_program, log);
}

void remove_editor_mcp_entries(const fs::path& installed_program, InstallerHelperLog& log) {
  const std::vector<std::string> names = owned_mcp_server_names();
  remove_mcp_config_entries(vscode_user_mcp_config_path(), "servers", names, installed_program,
                            log);
  // These five files keep their servers under "mcpServers", while the VS Code file above uses
  // "servers".
  for (const fs::path& path : {antigravity_mcp_config_path(), antigravity_legacy_mcp_config_path(),
                               antigravity_cli_legacy_mcp_config_path(), claude_user_config_path(),
                               claude_settings_path()}) {
    remove_mcp_config_entries(path, "mcpServers", names, installed_program, log);
  }
}

void remove_codex_toml_tables(const InstallerLayout& layout, InstallerHelperLog& log) {
  const fs::path path = codex_config_toml_path();
  if (path.empty()) return;
  // Comes before the existence check, so leftover temporary files are dealt with even when the
  // configuration itself is gone.
  remove_stale_publish_temps(path, log);
  if (!is_existing_regular_file(path)) return;
  const std::string as_read = read_text_file(path);
  if (const std::string refusal = unclosed_codex_config_refusal(as_read, path, "cleanup");
      !refusal.empty()) {
    // The installer's headers written anywhere may be tables it cannot tell apart now; without
    // them nothing of the installer's is in the file.
    for (const std::string& table : owned_codex_toml_tables()) {
      // A plain text search, so "[a.b]" inside a comment or a string counts as a hit as well. That
      // errs towards failing loudly over reporting a cleanup that may be incomplete.
      if (as_read.find("[" + table + "]") != std::string::npos) {
        throw std::runtime_error("Codex cleanup could not remove its tables: " + refusal);
      }
    }
    write_helper_log_line(log, "cleanup warning: Codex cleanup did not edit " + refusal);
    return;
  }
  // Taken from the text as it was read, because these tables can no longer be found once the
  // removal has run.
  const std::vector<std::string> added =
      codex_tables_added_below_installed_server(as_read, layout.installed_exe);
  const std::string text =
      remove_installed_codex_tables(as_read, layout.installed_exe, layout.install_root, false);
  // A file with nothing of ours keeps every byte, its ends included.
  if (text != as_read) {
    write_whole_file(path, text);
    for (const std::string& header : added) {
      write_helper_log_line(log, "Removed the user's table " + header +
                                     " below the Tamrel Codex MCP server from: " + path.string());
    }
    write_helper_log_line(log, "Removed Tamrel Codex TOML tables from: " + path.string());
  }
  // Looks at the file on disk and not at the text in memory, and also runs when nothing was
  // changed, so an owned table that the removal missed is still reported.
  const std::vector<std::string> left = installed_codex_table_headers(
      read_text_file(path), layout.installed_exe, layout.install_root);
  if (!left.empty()) {
    throw std::runtime_error("Codex cleanup left an owned TOML table in " + path.string() + ": " +
                             left.front());
  }
}

void remove_codex_plugin_files(const InstallerLayout& layout, bool record_damaged,
                               InstallerHelperLog& log) {
  for (const auto& path : codex_plugin_paths(layout)) {
    // Below the install root only what the installer's record names and still matches goes;
    // Codex's own copies in its folder are Codex's and go whole.
    if (is_path_under(path, layout.install_root)) {
      // Without a usable record the installer's files cannot be told from the user's, so
      // everything below the install root stays. The loop goes on to the folders in the Codex
      // home.
      if (record_damaged) continue;
      // A failure on one path becomes a warning and the next path is still tried. Filesystem
      // errors are caught here too, since std::filesystem::filesystem_error derives from
      // std::runtime_error.
      try {
        remove_placed_files_below(layout.install_root,
                                  path_lexically_relative(path, layout.install_root), "cleanup",
                                  log);
      } catch (const std::runtime_error& failure) {
        write_helper_log_line(log, std::string("cleanup warning: ") + failure.what());
      }
    } else {
      try_remove_path(path, log);
    }
  }
}

}  // namespace tamrel
