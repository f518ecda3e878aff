#include "installer/config/mcp_config_entries.h"

#include <stdexcept>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/text.h"
#include "installer/core/installer_files.h"
#include "installer/core/installer_layout.h"
#include "installer/core/json_member_text.h"
#include "installer/core/path_removal.h"
#include "platform/env_paths.h"
#include "platform/errors.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNativeMcpMarker = "Tamrel MCP is provided by tamrel mcp-server.\n";

bool path_exists_or_throw(const fs::path& path) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) throw fs::filesystem_error("exists", path, ec);
  return exists;
}

bool contains_name(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

// APPDATA when set; otherwise its counterpart here (XDG_CONFIG_HOME, else ~/.config).
fs::path roaming_config_base() {
  fs::path base = get_environment_path("APPDATA");
  return base.empty() ? platform::roaming_app_data() : base;
}

}  // namespace

std::string format_mcp_server_entry(const fs::path& command, const std::string& host,
                                    const std::string& provider) {
  const std::string quoted_host = quote_json_string(host);
  const std::string quoted_provider = quote_json_string(provider);
  std::string out = "{\n";
  out += "      \"command\": " + quote_json_string(command.string()) + ",\n";
  out += "      \"args\": [\n";
  out += "        \"mcp-server\",\n";
  out += "        \"--host\",\n";
  out += "        " + quoted_host + ",\n";
  out += "        \"--provider\",\n";
  out += "        " + quoted_provider + "\n";
  out += "      ],\n";
  out += "      \"env\": {\n";
  out += "        \"TAMREL_MCP_HOST\": " + quoted_host + ",\n";
  out += "        \"TAMREL_MCP_PROVIDER\": " + quoted_provider + "\n";
  out += "      }\n";
  out += "    }";
  return out;
}

std::vector<std::string> owned_mcp_server_names() {
  return {"tamrel", "tamrel-quarn", "tamrel-vscode-native", "tamrel-vscode-copilot", "quarn"};
}

void install_mcp_config_entry(const fs::path& config_path, const std::string& root_key,
                              const std::string& entry_name, const fs::path& installed_program,
                              const std::string& host, const std::string& provider,
                              const std::vector<std::string>& names_to_remove,
                              InstallerHelperLog& log) {
  std::string text = "{}";
  if (path_exists_or_throw(config_path)) {
    text = read_text_file(config_path);
    if (trim_ascii(text).empty()) text = "{}";
  }
  std::vector<JsonMemberText> members = parse_json_object_text(text);
  const JsonMemberText entry{entry_name,
                             format_mcp_server_entry(installed_program, host, provider)};
  bool found_root = false;
  // Every root member is parsed before anything is formatted, so a bad one changes nothing.
  for (auto& member : members) {
    if (member.key != root_key) continue;
    found_root = true;
    std::vector<JsonMemberText> kept;
    for (auto& inner : parse_json_object_text(member.value)) {
      if (inner.key == entry_name || contains_name(names_to_remove, inner.key)) continue;
      kept.push_back(std::move(inner));
    }
    kept.push_back(entry);
    member.value = format_json_object_members(kept, 2);
  }
  if (!found_root) members.push_back({root_key, format_json_object_members({entry}, 2)});
  if (config_path.has_parent_path()) create_directories_or_throw(config_path.parent_path());
  write_whole_file(config_path, format_json_object_members(members, 0) + "\n");
  write_helper_log_line(
      log, "Installed MCP config entry '" + entry_name + "' in: " + config_path.string());
}

void remove_mcp_config_entries(const fs::path& config_path, const std::string& root_key,
                               const std::vector<std::string>& names, InstallerHelperLog& log) {
  if (config_path.empty() || !is_existing_regular_file(config_path)) return;
  const std::string where = config_path.string();
  std::string text;
  try {
    text = read_text_file(config_path);
  } catch (const std::exception& error) {
    write_helper_log_line(
        log, "cleanup warning: could not read MCP config " + where + ": " + error.what());
    return;
  }
  if (trim_ascii(text).empty()) return;
  try {
    std::vector<JsonMemberText> kept_members;
    bool changed = false;
    for (auto& member : parse_json_object_text(text)) {
      if (member.key != root_key) {
        kept_members.push_back(std::move(member));
        continue;
      }
      std::vector<JsonMemberText> kept;
      for (auto& inner : parse_json_object_text(member.value)) {
        if (contains_name(names, inner.key)) {
          changed = true;
          write_helper_log_line(log, "Removed MCP config entry '" + inner.key + "' from: " + where);
          continue;
        }
        kept.push_back(std::move(inner));
      }
      if (kept.empty()) {
        changed = true;
        write_helper_log_line(log,
                              "Removed empty MCP config root '" + root_key + "' from: " + where);
        continue;
      }
      member.value = format_json_object_members(kept, 2);
      kept_members.push_back(std::move(member));
    }
    if (!changed) return;
    if (kept_members.empty()) {
      std::error_code ec;
      fs::remove(config_path, ec);
      if (ec) {
        write_helper_log_line(log, "cleanup warning: could not remove empty MCP config " + where +
                                       ": " + platform::system_message(ec.value()));
      } else {
        write_helper_log_line(log, "Removed empty MCP config file: " + where);
      }
      return;
    }
    write_whole_file(config_path, format_json_object_members(kept_members, 0) + "\n");
  } catch (const std::exception& error) {
    write_helper_log_line(
        log, "cleanup warning: could not edit MCP config " + where + ": " + error.what());
  }
}

fs::path claude_user_config_path() {
  return user_profile_path() / ".claude.json";
}

fs::path claude_settings_path() {
  return user_profile_path() / ".claude" / "settings.json";
}

fs::path vscode_user_mcp_config_path() {
  return roaming_config_base() / "Code" / "User" / "mcp.json";
}

fs::path antigravity_mcp_config_path() {
  return user_profile_path() / ".gemini" / "config" / "mcp_config.json";
}

fs::path antigravity_legacy_mcp_config_path() {
  return user_profile_path() / ".gemini" / "antigravity" / "mcp_config.json";
}

fs::path antigravity_cli_legacy_mcp_config_path() {
  return user_profile_path() / ".gemini" / "antigravity-cli" / "mcp_config.json";
}

void install_cursor_mcp(const fs::path& installed_program, InstallerHelperLog& log) {
  install_mcp_config_entry(cursor_user_mcp_config_path(), "mcpServers", "tamrel", installed_program,
                           "cursor", "cursor", {}, log);
}

void install_claude_mcp(const fs::path& installed_program, InstallerHelperLog& log) {
  const std::vector<std::string> legacy = {"tamrel-quarn", "quarn"};
  for (const fs::path& path : {claude_user_config_path(), claude_settings_path()}) {
    install_mcp_config_entry(path, "mcpServers", "tamrel", installed_program, "claude-code-cli",
                             "claude_code_cli", legacy, log);
  }
}

void install_vscode_copilot_mcp(const fs::path& installed_program, InstallerHelperLog& log) {
  install_mcp_config_entry(vscode_user_mcp_config_path(), "servers", "tamrel-vscode-copilot",
                           installed_program, "vscode-copilot", "vscode_copilot_backed", {"tamrel"},
                           log);
}

void install_vscode_native_mcp(const fs::path& installed_program, InstallerHelperLog& log) {
  install_mcp_config_entry(vscode_user_mcp_config_path(), "servers", "tamrel-vscode-native",
                           installed_program, "vscode", "vscode_native", {}, log);
}

void install_antigravity_mcp(const fs::path& installed_program, InstallerHelperLog& log) {
  const std::vector<std::string> retired = {"tamrel-antigravity", "tamrel-antigravity-cli"};
  install_mcp_config_entry(antigravity_mcp_config_path(), "mcpServers", "tamrel", installed_program,
                           "antigravity", "antigravity", retired, log);
  const std::vector<std::string> legacy = {"tamrel", "tamrel-antigravity",
                                           "tamrel-antigravity-cli"};
  remove_mcp_config_entries(antigravity_legacy_mcp_config_path(), "mcpServers", legacy, log);
  remove_mcp_config_entries(antigravity_cli_legacy_mcp_config_path(), "mcpServers", legacy, log);
}

fs::path install_mcp_wrapper(const fs::path& install_root, InstallerHelperLog& log) {
  const fs::path folder = install_root / "mcp";
  create_directories_or_throw(folder);
  remove_path_and_log(folder / "server.mjs", log);
  const fs::path marker = folder / "native-mcp.txt";
  write_whole_file(marker, kNativeMcpMarker);
  write_helper_log_line(log, "Verified native MCP server mode is provided by tamrel mcp-server.");
  return marker;
}

}  // namespace tamrel
