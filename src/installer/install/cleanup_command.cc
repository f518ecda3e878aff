#include "installer/install/cleanup_command.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "foundation/digest.h"
#include "foundation/file_text.h"
#include "foundation/json_member_text.h"
#include "foundation/text.h"
#include "installer/config/bridge_extensions.h"
#include "installer/config/codex_config.h"
#include "installer/config/config_removal.h"
#include "installer/config/mcp_config_entries.h"
#include "installer/core/installer_files.h"
#include "installer/core/path_removal.h"
#include "installer/core/placement_record.h"
#include "installer/core/program_placement.h"
#include "installer/install/artifact_sweeps.h"
#include "installer/providers/blocking_process_close.h"
#include "installer/providers/user_path.h"
#include "installer/vscode/uninstall_restore.h"
#include "platform/below_root.h"
#include "platform/errors.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Folders the installer owns whole, removed with everything in them ("config" is not verified);
// "status" goes last, as it holds the record and the lock.
const std::vector<std::string> kWholeRootEntries = {"registry", "config"};
// Folders others write into too (the user's own scripts in "bin", agents' sessions' files in
// "mcp"): only what the record names and still matches goes, and the folder when it is empty.
const std::vector<std::string> kPlacedRootFolders = {"mcp", "bin", "codex"};

// The per-delivery files Tamrel's own runs write into "mcp" (a Claude Code or Copilot CLI
// session's configuration, an OpenCode run's folder), each removed by its own pattern.
bool is_delivery_file(const std::string& name, platform::BelowKind kind) {
  if (kind == platform::BelowKind::file) {
    return name.starts_with("claude-code-cli-") || name.starts_with("copilot-cli-");
  }
  constexpr std::string_view prefix = "opencode-cli-";
  return kind == platform::BelowKind::folder && name.size() == prefix.size() + 32 &&
         name.starts_with(prefix) &&
         std::all_of(name.begin() + prefix.size(), name.end(), is_hex_digit);
}

void remove_delivery_files(const fs::path& root, InstallerHelperLog& log) {
  std::vector<std::string> names;
  if (platform::list_folder_below(root, "mcp", names)) return;
  for (const std::string& name : names) {
    platform::BelowEntry entry;
    if (platform::inspect_below(root, fs::path("mcp") / name, entry) ||
        !is_delivery_file(name, entry.kind)) {
      continue;
    }
    // remove_all removes a link below the folder itself, never what it names.
    try_remove_path(root / "mcp" / name, log);
  }
}

// The temporary copies an interrupted placement of a recorded file left beside it.
void remove_placement_temps(const fs::path& root, const PlacementRecord& record,
                            InstallerHelperLog& log) {
  std::set<fs::path> folders;
  for (const PlacedFile& file : record.files) folders.insert(file.relative.parent_path());
  for (const fs::path& folder : folders) {
    std::vector<std::string> names;
    if (folder.empty() || platform::list_folder_below(root, folder, names)) continue;
    for (const std::string& name : names) {
      for (const PlacedFile& file : record.files) {
        if (file.relative.parent_path() != folder ||
            !is_publish_temp_name(name, file.relative.filename().string())) {
          continue;
        }
        if (!platform::remove_file_below(root, folder / name)) {
          write_helper_log_line(log, "REMOVED " + (root / folder / name).string());
        }
        break;
      }
    }
  }
}

// Every folder that held a recorded file, deepest first, and the owned top folders: those left
// empty go; a top folder that still holds something is named with what it holds.
void remove_emptied_folders(const fs::path& root, const PlacementRecord& record,
                            InstallerHelperLog& log) {
  std::set<fs::path> folders;
  for (const PlacedFile& file : record.files) {
    for (const fs::path& folder : folders_above(file.relative)) folders.insert(folder);
  }
  for (const std::string& top : kPlacedRootFolders) folders.insert(top);
  folders.insert("bin/retired-runtime");
  std::vector<fs::path> ordered(folders.begin(), folders.end());
  std::sort(ordered.begin(), ordered.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const fs::path& folder : ordered) {
    const platform::SysError error = platform::remove_empty_folder_below(root, folder);
    if (!error) {
      write_helper_log_line(log, "REMOVED " + (root / folder).string());
      continue;
    }
    const bool top = std::distance(folder.begin(), folder.end()) == 1;
    std::vector<std::string> others;
    if (!top || error.kind == platform::ErrorKind::not_found ||
        platform::list_folder_below(root, folder, others) || others.empty()) {
      continue;
    }
    write_helper_log_line(
        log, "cleanup kept " + (root / folder).string() +
                 " with files the installer did not place: " + join_strings(others, ", "));
  }
}

// An installation made before the installer kept its record: the programs and the manifest
// count as placed when the manifest vouches for the programs' SHA-256 values.
PlacementRecord record_of_earlier_install(const InstallerLayout& layout, InstallerHelperLog& log) {
  PlacementRecord record;
  const fs::path& root = layout.install_root;
  std::string manifest;
  if (platform::read_file_below(root, "manifest.json", manifest)) return record;
  std::vector<std::string> adopted;
  for (const fs::path& program : installed_programs(layout)) {
    const std::string name = program.filename().string();
    const std::string logical =
        "payload/" + name + (name == "tamrel" || name == "tamrel-tester" ? ".exe" : "");
    const std::string expected = expected_artifact_sha256(manifest, logical);
    std::string bytes;
    const fs::path relative = fs::path("bin") / name;
    if (expected.empty() || platform::read_file_below(root, relative, bytes) ||
        sha256_hex(bytes) != expected) {
      continue;
    }
    record.files.push_back({relative, bytes.size(), expected});
    adopted.push_back(relative.string());
  }
  if (adopted.empty()) return record;
  record.files.push_back({"manifest.json", manifest.size(), sha256_hex(manifest)});
  adopted.push_back("manifest.json");
  write_helper_log_line(log,
                        "cleanup found no record of placed files; taking what the installed "
                        "manifest vouches for: " +
                            join_strings(adopted, ", "));
  return record;
}

// `keep_status`: the record is damaged and stays, with the status folder, for the user to mend.
void remove_installed_entries(const InstallerLayout& layout, const PlacementRecord& record,
                              bool keep_status, InstallerHelperLog& log) {
  const fs::path& root = layout.install_root;
  for (const PlacedFile& file : record.files) (void)remove_placed_file(root, file, "cleanup", log);
  // The leftovers of placements are known by the record alone; a damaged one was named once.
  if (!keep_status) {
    try {
      remove_placed_programs(root, installed_programs(layout), log);
    } catch (const std::runtime_error& failure) {
      write_helper_log_line(log, std::string("cleanup warning: ") + failure.what());
    }
  }
  remove_placement_temps(root, record, log);
  remove_delivery_files(root, log);
  for (const std::string& name : kWholeRootEntries) try_remove_path(root / name, log);
  remove_emptied_folders(root, record, log);
  // A manifest.json.tmp.<hex> of an interrupted copy, beside the manifest.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_publish_temp_name(name, "manifest.json") && !platform::remove_file_below(root, name)) {
      write_helper_log_line(log, "REMOVED " + it->path().string());
    }
  }
  if (!keep_status) try_remove_path(root / "status", log);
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
                             const std::vector<fs::path>& written, const PlacementRecord& placed) {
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
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec && status.type() != fs::file_type::not_found) {
      throw fs::filesystem_error("exists", path, ec);
    }
    if (status.type() != fs::file_type::not_found) {
      throw std::runtime_error("cleanup verification found residual owned path: " + path.string());
    }
  };
  for (const char* name : {"registry", "status"}) require_gone(layout.install_root / name);
  // What the installer placed is gone, or no longer what it placed (then it is the user's).
  for (const PlacedFile& file : placed.files) {
    if (placed_file_state(layout.install_root, file) == PlacedState::same) {
      require_gone(layout.install_root / file.relative);
    }
  }
  write_helper_log_line(log, "cleanup_contract_verified status=clean");
}

}  // namespace

void verify_cleanup_contract(const InstallerLayout& layout, InstallerHelperLog& log) {
  verify_cleanup_contract(layout, log, written_mcp_configs(layout),
                          read_placement_record(layout.install_root).value_or(PlacementRecord{}));
}

int run_cleanup_command(const Arguments& args, InstallerHelperLog& log) {
  const InstallerLayout layout = build_installer_layout(args, log);
  const platform::FileLock root_lock = open_install_root(args, layout, log);
  write_helper_log_line(log, "Tamrel aggressive cleanup begin.");
  write_helper_log_line(
      log, "cursor_cleanup_skipped reason=default_global_cleanup_never_touches_cursor");
  verify_vscode_cleanup_restore_contract(layout.install_root, log);
  const std::vector<fs::path> written = written_mcp_configs(layout);
  // Read before anything goes: the record leaves with the status folder. A damaged record
  // proves nothing it names, so only what the installed manifest vouches for is taken, as for
  // an install made before the record existed.
  std::optional<PlacementRecord> recorded;
  std::optional<std::size_t> damaged_line;
  try {
    recorded = read_placement_record(layout.install_root);
  } catch (const DamagedPlacementRecord& damaged) {
    damaged_line = damaged.line;
    // Said once, here: the steps below that go by the record leave it alone.
    write_helper_log_line(log, "cleanup warning: " + std::string(damaged.what()) +
                                   "; nothing the record names is removed for it");
  }
  const PlacementRecord placed = recorded ? *recorded : record_of_earlier_install(layout, log);
  // Only the installed program: a machine may run other installations' or other users'
  // programs of the same name, which are not this cleanup's to end.
  close_blocking_processes(ProviderProcessScope::tamrel_runtime, log, "local-exe",
                           {layout.install_bin_dir});
  remove_user_path_entry(layout.install_bin_dir, log);
  remove_vscode_bridge_extensions(log);
  remove_editor_mcp_entries(layout.installed_exe, log);
  remove_codex_plugin_files(layout, damaged_line.has_value(), log);
  remove_codex_toml_tables(layout, log);
  if (is_process_elevated()) {
    remove_forbidden_backup_artifacts(layout.install_root, log, {});
    remove_vscode_backup_artifacts(log);
  } else {
    write_helper_log_line(log, "cleanup skipped: not running as root.");
  }
  remove_installed_entries(layout, placed, damaged_line.has_value(), log);
  if (damaged_line) {
    const std::string record = (layout.install_root / kPlacementRecordPath).string();
    throw std::runtime_error(
        "cleanup kept the installer's record " + record + ": " +
        (*damaged_line > 0 ? "line " + std::to_string(*damaged_line) + " of it is damaged"
                           : "it names no root") +
        ", so of the install root it removed only what the installed manifest vouches for. Mend "
        "or remove " +
        (*damaged_line > 0 ? "that line" : "the record") +
        " (the cleanup warning in the helper log says what is wrong), then run the cleanup "
        "again.");
  }
  verify_cleanup_contract(layout, log, written, placed);
  write_helper_log_line(log, "Tamrel aggressive cleanup completed.");
  std::cout << "Tamrel cleanup completed.\n"
            << "Log: " << log.log_path.string() << '\n';
  std::cout.flush();
  return 0;
}

}  // namespace tamrel
