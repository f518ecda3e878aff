/*
 * Installs the plugin in a fixed order: payload files, generated MCP file, direct Codex tables,
 * marketplace file, registration through the Codex command line, and then the checks. Later steps
 * rely on earlier ones, as the command line is pointed at the marketplace folder just written.
 * Failures up to registration throw before a status document is written. The two checks at the end
 * are both run and recorded first, and then turned into an exception if either failed.
 */
#include "installer/config/codex_plugin.h"

#include <stdexcept>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/json_member_text.h"
#include "foundation/text.h"
#include "installer/config/codex_config.h"
#include "installer/config/codex_mcp_verification.h"
#include "installer/config/codex_plugin_files.h"
#include "installer/core/installer_files.h"
#include "installer/core/logged_process.h"
#include "installer/core/path_removal.h"
#include "installer/core/placement_record.h"
#include "installer/providers/provider_cli_discovery.h"
#include "providers/provider_folders.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// The plugin name and the marketplace name joined by "@". Both must agree with the names written
// by codex_plugin_marketplace_text.
constexpr const char* kPluginId = "tamrel-codex@tamrel";

std::string json_bool(bool value) {
  return value ? "true" : "false";
}

// The two "registered" members are constants because the caller gets here after the direct MCP
// step has returned and both Codex commands have exited with 0. Calling this earlier would make
// them untrue.
std::string status_document(bool ready, const fs::path& marketplace, const fs::path& plugin,
                            const fs::path& mcp_json, bool mcp_valid, const std::string& detail,
                            int self_test_exit, const fs::path& log_path) {
  // The second of each pair is finished JSON: strings are quoted here, while booleans and numbers
  // go in bare. A new string member needs quote_json_string as well.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"status", quote_json_string(ready ? "ready" : "fatal")},
      {"updated_at", quote_json_string(utc_timestamp())},
      {"plugin_registered", "true"},
      {"direct_mcp_config_registered", "true"},
      {"direct_mcp_config_path", quote_json_string(codex_config_toml_path().string())},
      {"marketplace_path", quote_json_string(marketplace.string())},
      {"plugin_path", quote_json_string(plugin.string())},
      {"mcp_json_path", quote_json_string(mcp_json.string())},
      {"mcp_json_valid", json_bool(mcp_valid)},
      {"mcp_json_validation_detail", quote_json_string(detail)},
      {"mcp_server_tools_list_valid", json_bool(self_test_exit == 0)},
      {"mcp_self_test_exit_code", std::to_string(self_test_exit)},
      {"codex_runtime_visible",
       quote_json_string("unknown_requires_codex_restart_or_live_host_refresh")},
      {"diagnostic_log_path", quote_json_string(log_path.string())},
  };
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += "  " + quote_json_string(members[i].first) + ": " + members[i].second;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

// The regular files of the payload folder, below it.
std::vector<fs::path> payload_files_below(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // The test follows symlinks, so a link to a regular file is listed too, while linked
    // directories are not entered by default. Empty folders yield nothing.
    if (entry.is_regular_file()) files.push_back(path_lexically_relative(entry.path(), folder));
  }
  return files;
}

void require_installed_file(const fs::path& path) {
  if (!is_existing_regular_file(path)) {
    throw std::runtime_error("Codex plugin install failed: missing installed file: " +
                             path.string());
  }
}

}  // namespace

void install_codex_plugin(const fs::path& plugin_payload, const fs::path& install_root,
                          const fs::path& installed_program, InstallerHelperLog& log) {
  // Comes before any folder is created, so a wrong payload path leaves the install root untouched.
  if (plugin_payload.empty() || !fs::is_directory(path_status(plugin_payload))) {
    throw std::runtime_error("Codex plugin install failed: plugin directory payload not found: " +
                             plugin_payload.string());
  }
  // This folder is what the Codex command line is given as the marketplace. The marketplace text
  // names the plugin as "./plugins/tamrel-codex", so the layout here and that text must change
  // together.
  const fs::path marketplace_root = install_root / "codex";
  const fs::path plugin = marketplace_root / "plugins" / "tamrel-codex";
  const fs::path manifest = codex_plugin_manifest_file(plugin);
  const fs::path mcp_json = plugin / ".mcp.json";
  const fs::path marketplace = marketplace_root / ".agents" / "plugins" / "marketplace.json";

  // Only the files an earlier install placed and nobody changed since: the rest stays.
  remove_placed_files_below(install_root, path_lexically_relative(plugin, install_root),
                            "codex-plugin", log);
  create_directories_or_throw(plugin);
  create_directories_or_throw(marketplace.parent_path());
  // File by file, never through a link the plugin's folders may hold.
  for (const fs::path& relative : payload_files_below(plugin_payload)) {
    place_payload_file(install_root, plugin_payload / relative, plugin / relative, log);
  }
  write_helper_log_line(log,
                        "COPIED DIRECTORY " + plugin_payload.string() + " -> " + plugin.string());
  // The ".mcp.json" is required even though it is rewritten next. A first install from a payload
  // without it therefore stops here, before the user's Codex configuration is touched.
  require_installed_file(manifest);
  require_installed_file(mcp_json);

  // Must follow the payload loop, which places the payload's own ".mcp.json" at the same path and
  // would otherwise overwrite this one.
  place_recorded_file(install_root, mcp_json, format_codex_plugin_mcp_json(installed_program));
  write_helper_log_line(log, "Wrote native Codex MCP config: " + mcp_json.string());
  install_codex_direct_mcp(installed_program, log);
  place_recorded_file(install_root, marketplace, codex_plugin_marketplace_text());
  write_helper_log_line(log, "Wrote Codex plugin marketplace: " + marketplace.string());

  // A failure from here to the end of registration leaves the placed files and the direct tables
  // where they are, and writes no status document for this run.
  const fs::path codex = find_codex_cli(log);
  if (codex.empty()) {
    throw std::runtime_error("Codex plugin registration failed: working Codex CLI not found.");
  }
  // The marketplace has to be known to Codex first, since the plugin id in the next command refers
  // to it by name.
  if (run_logged_child_process(log, "codex-plugin-marketplace-add", codex.string(),
                               {"plugin", "marketplace", "add", marketplace_root.string()}) != 0) {
    throw std::runtime_error("Codex plugin registration failed: marketplace add failed.");
  }
  if (run_logged_child_process(log, "codex-plugin-add", codex.string(),
                               {"plugin", "add", kPluginId}) != 0) {
    throw std::runtime_error("Codex plugin registration failed: plugin add failed.");
  }

  std::string detail;
  // Reads the file back from disk, so the check covers what is there after the Codex commands have
  // run.
  const bool valid = verify_codex_mcp_json(read_text_file(mcp_json), installed_program, &detail);
  write_helper_log_line(
      log, "Codex MCP config validation: valid=" + json_bool(valid) + " detail=" + detail);
  // Runs even when the file check failed, so the status document can hold both results.
  const int self_test =
      run_logged_child_process(log, "codex-mcp-self-test", installed_program.string(),
                               {"mcp-self-test", "--host", "codex", "--provider", "codex"});

  const fs::path status_folder = install_root / "status";
  create_directories_or_throw(status_folder);
  const fs::path status_path = status_folder / "codex-plugin.json";
  // Written before the throws below, so a failed check is still on record. A valid file with exit
  // code 3 gives "fatal", "mcp_json_valid" true and "mcp_self_test_exit_code" 3.
  write_whole_file(status_path, status_document(valid && self_test == 0, marketplace, plugin,
                                                mcp_json, valid, detail, self_test, log.log_path));
  write_helper_log_line(log, "Codex plugin status written: " + status_path.string());
  // When both checks failed, the exception names this one; the self-test's exit code is then in
  // the status document.
  if (!valid) {
    throw std::runtime_error("Codex plugin registration failed: installed .mcp.json is invalid: " +
                             detail);
  }
  if (self_test != 0) {
    throw std::runtime_error(
        "Codex plugin registration failed: installed Tamrel MCP server self-test failed.");
  }
  write_helper_log_line(
      log, std::string("Codex plugin installed and registered through Codex CLI: ") + kPluginId);
}

}  // namespace tamrel
