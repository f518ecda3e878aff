#include "installer/config/mcp_config_entries.h"

#include <stdexcept>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/json_member_text.h"
#include "foundation/text.h"
#include "installer/config/codex_mcp_verification.h"
#include "installer/core/installer_files.h"
#include "installer/core/installer_layout.h"
#include "installer/core/path_removal.h"
#include "installer/core/placement_record.h"
#include "platform/env_paths.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "providers/antigravity/antigravity_cli_locations.h"
#include "providers/antigravity/antigravity_cli_mcp_config.h"
#include "providers/provider_folders.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNativeMcpMarker = "Tamrel MCP is provided by tamrel mcp-server.\n";

// Whether the user's file is there. A link that cannot be followed (a loop) or a folder where
// the file should be is the user's to mend: the step is refused, as for a file that does not
// parse.
bool user_file_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return false;
  const std::string refused = "could not read MCP config " + path.string() + ": ";
  if (ec) throw UserFileRefusal(refused + platform::system_message(ec.value()));
  if (fs::is_directory(status)) throw UserFileRefusal(refused + "it is a folder");
  return true;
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

// What the installer created and wrote in the users' configuration, kept in the install root's
// status folder so that the cleanup deletes only files and root members that were not there
// before, and tells a file it never wrote from one it did.
struct CreatedConfigRecord {
  std::vector<std::string> files;
  std::vector<std::string> roots;    // files where the installer added the root member
  std::vector<std::string> written;  // every file the installer wrote an entry into
};

// The installed program is "<install root>/bin/tamrel".
fs::path created_config_record_path(const fs::path& installed_program) {
  return installed_program.parent_path().parent_path() / "status" / "created-config-files.json";
}

// The record's own fault, told apart from a fault of the user's files it names.
class DamagedRecord : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Never through a link: the record decides what the cleanup deletes.
CreatedConfigRecord read_created_config_record(const fs::path& installed_program) {
  CreatedConfigRecord record;
  const fs::path path = created_config_record_path(installed_program);
  const std::string damaged =
      "the installer's record of created configuration files " + path.string() + " ";
  platform::SysError error;
  const auto identity = platform::file_identity(path, &error);
  if (!identity) {
    if (error.kind == platform::ErrorKind::not_found) return record;
    throw DamagedRecord(damaged + "cannot be read: " + platform::system_message(error.code));
  }
  if (identity->is_link || !identity->is_regular()) {
    throw DamagedRecord(damaged + "is not a regular file");
  }
  try {
    const std::vector<JsonMemberText> members = parse_json_object_text(read_text_file(path));
    record.files = json_member_string_array(members, "files");
    record.roots = json_member_string_array(members, "roots");
    record.written = json_member_string_array(members, "written");
  } catch (const std::runtime_error& failure) {
    throw DamagedRecord(damaged + "cannot be read: " + failure.what());
  }
  return record;
}

std::string json_string_list(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += "    " + quote_json_string(items[i]) + (i + 1 < items.size() ? ",\n" : "\n");
  }
  return out + "  ]";
}

void write_created_config_record(const fs::path& installed_program,
                                 const CreatedConfigRecord& record) {
  const fs::path path = created_config_record_path(installed_program);
  create_directories_or_throw(path.parent_path());
  const std::string text = "{\n  \"files\": " + json_string_list(record.files) +
                           ",\n  \"roots\": " + json_string_list(record.roots) +
                           ",\n  \"written\": " + json_string_list(record.written) + "\n}\n";
  // Renamed over whatever stands there, a link included, so no write lands elsewhere.
  if (const platform::SysError error = platform::publish_file(path, text)) {
    throw std::runtime_error("could not write file: " + path.string() + ": " +
                             platform::system_message(error.code));
  }
}

// What a file the installer created holds again once its entries are taken out: only when a
// file holds exactly this was nothing but the installer's entry ever in it.
std::string created_file_without_entries(const std::string& root_key) {
  const std::string text = format_json_object_members(
                               {{root_key, format_json_object_members({{"tamrel", "{}"}}, 2)}}, 0) +
                           "\n";
  const JsonObjectSpans top = parse_json_object_spans(text, 0);
  return remove_json_member(text, parse_json_object_spans(text, top.members[0].value_start), 0);
}

bool record_lists(const std::vector<std::string>& list, const fs::path& path) {
  const std::string key = absolute_path_key(path);
  for (const auto& item : list) {
    if (absolute_path_key(item) == key) return true;
  }
  return false;
}

bool entry_runs_installed_program(const std::string& text, const JsonMemberSpan& entry,
                                  const fs::path& installed_program) {
  return mcp_entry_runs_installed_program(
      text.substr(entry.value_start, entry.value_end - entry.value_start), installed_program);
}

// A refusal that names the file, the reader's reason and where it stopped.
[[noreturn]] void refuse_unreadable(const std::string& where, const std::string& text,
                                    const std::string& reason, std::size_t offset) {
  const JsonTextPosition at = json_text_position(text, offset);
  throw UserFileRefusal("could not read MCP config " + where + ": " + reason + " (line " +
                        std::to_string(at.line) + ", column " + std::to_string(at.column) + ")");
}

JsonObjectSpans read_object(const std::string& text, std::size_t start) {
  return parse_json_object_spans(text, start);
}

// Takes out, one at a time, the named entries that run the installed program; entries of
// those names that run anything else are the user's and stay.
std::string remove_installed_entries(std::string text, const std::string& root_key,
                                     const std::vector<std::string>& names,
                                     const fs::path& installed_program, const std::string& where,
                                     InstallerHelperLog& log) {
  while (true) {
    bool removed = false;
    const JsonObjectSpans top = read_object(text, 0);
    for (const auto& root : top.members) {
      if (root.key != root_key) continue;
      const JsonObjectSpans servers = read_object(text, root.value_start);
      for (std::size_t i = 0; i < servers.members.size() && !removed; ++i) {
        const JsonMemberSpan& entry = servers.members[i];
        if (!contains_name(names, entry.key) ||
            !entry_runs_installed_program(text, entry, installed_program)) {
          continue;
        }
        const std::string key = entry.key;
        text = remove_json_member(text, servers, i);
        write_helper_log_line(log, "Removed MCP config entry '" + key + "' from: " + where);
        removed = true;
      }
      if (removed) break;
    }
    if (!removed) break;
  }
  return text;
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
  const std::string where = config_path.string();
  remove_stale_publish_temps(config_path, log);
  const bool exists = user_file_exists(config_path);
  std::string text;
  if (exists) {
    try {
      text = read_text_file(config_path);
    } catch (const std::runtime_error& failure) {
      throw UserFileRefusal("could not read MCP config " + where + ": " + failure.what());
    }
  }
  const std::string entry = format_mcp_server_entry(installed_program, host, provider);
  CreatedConfigRecord record;
  bool record_changed = false;
  try {
    record = read_created_config_record(installed_program);
  } catch (const DamagedRecord& damaged) {
    // Started anew: the cleanup then keeps, rather than deletes, what the old one listed.
    write_helper_log_line(log, "WARNING " + std::string(damaged.what()) + "; it is started anew.");
    record_changed = true;
  }
  auto remember = [&](std::vector<std::string>& list) {
    if (!record_lists(list, config_path)) {
      list.push_back(where);
      record_changed = true;
    }
  };
  if (trim_ascii(text).empty()) {
    // A missing or blank file gets the whole layout; the root member is then the installer's.
    if (!exists) remember(record.files);
    remember(record.roots);
    text = format_json_object_members(
               {{root_key, format_json_object_members({{entry_name, entry}}, 2)}}, 0) +
           "\n";
  } else {
    // Every root member is read and judged before anything changes, so a refusal changes
    // nothing.
    JsonObjectSpans top;
    try {
      top = read_object(text, 0);
    } catch (const JsonTextError& error) {
      refuse_unreadable(where, text, error.what(), error.offset());
    }
    bool has_root = false;
    for (const auto& root : top.members) {
      if (root.key != root_key) continue;
      has_root = true;
      JsonObjectSpans servers;
      try {
        servers = read_object(text, root.value_start);
      } catch (const JsonTextError& error) {
        refuse_unreadable(where, text, "the value of '" + root_key + "': " + error.what(),
                          error.offset());
      }
      for (const auto& inner : servers.members) {
        if (inner.key == entry_name &&
            !entry_runs_installed_program(text, inner, installed_program)) {
          throw UserFileRefusal("MCP config " + where + " already holds the user's own entry '" +
                                entry_name + "' under '" + root_key + "', which does not run " +
                                installed_program.string() + " mcp-server; it is left as it is");
        }
      }
    }
    std::vector<std::string> names = names_to_remove;
    names.push_back(entry_name);
    text = remove_installed_entries(text, root_key, names, installed_program, where, log);
    if (!has_root) {
      remember(record.roots);
      const JsonObjectSpans edited = read_object(text, 0);
      text = append_json_member(text, edited, root_key,
                                format_json_object_members({{entry_name, entry}}, 2), 2);
    } else {
      // Appending to a later member moves no earlier one.
      const JsonObjectSpans edited = read_object(text, 0);
      for (auto it = edited.members.rbegin(); it != edited.members.rend(); ++it) {
        if (it->key != root_key) continue;
        text = append_json_member(text, read_object(text, it->value_start), entry_name, entry, 4);
      }
    }
  }
  remember(record.written);
  // Recorded before the file is written, so an install that ends half way still lets the
  // cleanup know what was the installer's.
  if (record_changed) write_created_config_record(installed_program, record);
  if (config_path.has_parent_path()) create_directories_or_throw(config_path.parent_path());
  write_whole_file(config_path, text);
  write_helper_log_line(log, "Installed MCP config entry '" + entry_name + "' in: " + where);
}

void remove_mcp_config_entries(const fs::path& config_path, const std::string& root_key,
                               const std::vector<std::string>& names,
                               const fs::path& installed_program, InstallerHelperLog& log) {
  if (config_path.empty()) return;
  remove_stale_publish_temps(config_path, log);
  const std::string where = config_path.string();
  std::error_code ec;
  const fs::file_status status = fs::status(config_path, ec);
  if (ec && status.type() != fs::file_type::not_found) {
    // A link loop: nothing of the installer's can be in it, and the user's link stays.
    write_helper_log_line(log, "cleanup warning: could not read MCP config " + where + ": " +
                                   platform::system_message(ec.value()));
    return;
  }
  if (!fs::is_regular_file(status)) return;
  std::string as_read;
  try {
    as_read = read_text_file(config_path);
  } catch (const std::exception& error) {
    write_helper_log_line(
        log, "cleanup warning: could not read MCP config " + where + ": " + error.what());
    return;
  }
  if (trim_ascii(as_read).empty()) return;
  CreatedConfigRecord record;
  try {
    record = read_created_config_record(installed_program);
  } catch (const DamagedRecord& damaged) {
    // Without the record nothing is known to be the installer's but its entries.
    write_helper_log_line(log, "cleanup warning: " + std::string(damaged.what()));
  }
  try {
    std::string text =
        remove_installed_entries(as_read, root_key, names, installed_program, where, log);
    // A file that holds no entry of the installer's stays as it is, whatever the record says
    // (a stale record: an install killed between the record and the file, the user's own file
    // made later).
    if (text == as_read) return;
    // Only a file the installer created is deleted, and only when nothing but its entry was
    // ever in it.
    if (record_lists(record.files, config_path) && text == created_file_without_entries(root_key)) {
      write_helper_log_line(log, "Removed empty MCP config root '" + root_key + "' from: " + where);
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
    // A root member the installer added goes again once nothing is left in it.
    if (record_lists(record.roots, config_path) || record_lists(record.files, config_path)) {
      while (true) {
        const JsonObjectSpans top = read_object(text, 0);
        std::size_t empty = top.members.size();
        for (std::size_t i = 0; i < top.members.size() && empty == top.members.size(); ++i) {
          if (top.members[i].key == root_key &&
              read_object(text, top.members[i].value_start).members.empty()) {
            empty = i;
          }
        }
        if (empty == top.members.size()) break;
        text = remove_json_member(text, top, empty);
        write_helper_log_line(log,
                              "Removed empty MCP config root '" + root_key + "' from: " + where);
      }
    }
    write_whole_file(config_path, text);
  } catch (const std::exception& error) {
    write_helper_log_line(
        log, "cleanup warning: could not edit MCP config " + where + ": " + error.what());
  }
}

bool installer_wrote_mcp_config(const fs::path& config_path, const fs::path& installed_program) {
  try {
    const CreatedConfigRecord record = read_created_config_record(installed_program);
    return record_lists(record.written, config_path) || record_lists(record.files, config_path) ||
           record_lists(record.roots, config_path);
  } catch (const DamagedRecord&) {
    return true;
  }
}

bool mcp_entry_runs_installed_program(const std::string& raw_entry,
                                      const fs::path& installed_program) {
  try {
    const std::vector<JsonMemberText> members = parse_json_object_text(raw_entry);
    const std::vector<std::string> args = json_member_string_array(members, "args");
    return !args.empty() && args.front() == "mcp-server" &&
           path_text_matches(json_member_string(members, "command"), installed_program);
  } catch (const std::runtime_error&) {
    return false;
  }
}

fs::path claude_user_config_path() {
  return claude_config_file();
}

fs::path claude_settings_path() {
  return path_below_or_empty(claude_home_directory(), "settings.json");
}

fs::path vscode_user_mcp_config_path() {
  return roaming_config_base() / "Code" / "User" / "mcp.json";
}

fs::path antigravity_mcp_config_path() {
  return antigravity_cli_global_mcp_config_path();
}

fs::path antigravity_legacy_mcp_config_path() {
  return path_below_or_empty(gemini_home_directory(), fs::path("antigravity") / "mcp_config.json");
}

fs::path antigravity_cli_legacy_mcp_config_path() {
  return antigravity_cli_data_directory() / "mcp_config.json";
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
  remove_mcp_config_entries(antigravity_legacy_mcp_config_path(), "mcpServers", legacy,
                            installed_program, log);
  remove_mcp_config_entries(antigravity_cli_legacy_mcp_config_path(), "mcpServers", legacy,
                            installed_program, log);
}

fs::path install_mcp_wrapper(const fs::path& install_root, InstallerHelperLog& log) {
  const fs::path folder = install_root / "mcp";
  create_directories_or_throw(folder);
  // The wrapper of earlier installs; only when the record shows the installer placed it.
  remove_placed_files_below(install_root, "mcp/server.mjs", "mcp-wrapper", log);
  const fs::path marker = folder / "native-mcp.txt";
  place_recorded_file(install_root, marker, kNativeMcpMarker);
  write_helper_log_line(log, "Verified native MCP server mode is provided by tamrel mcp-server.");
  return marker;
}

}  // namespace tamrel
