// The MCP server entries the installer writes into the providers' own JSON configuration files,
// so that each provider starts `tamrel mcp-server` itself, and their removal. Only the owned
// entry changes; every other member keeps its raw text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "installer/core/helper_log.h"

namespace tamrel {

// The entry object, laid out for nesting at four spaces (no line feed after its brace).
std::string format_mcp_server_entry(const std::filesystem::path& command, const std::string& host,
                                    const std::string& provider);
// The entry names the installer owns, "quarn" last.
std::vector<std::string> owned_mcp_server_names();

// Adds or replaces one entry (moved to the end of the root object) and drops `names_to_remove`.
// A file that does not parse, or a root member that is no object, throws the reader's message
// and stays as it was.
void install_mcp_config_entry(const std::filesystem::path& config_path, const std::string& root_key,
                              const std::string& entry_name,
                              const std::filesystem::path& installed_program,
                              const std::string& host, const std::string& provider,
                              const std::vector<std::string>& names_to_remove,
                              InstallerHelperLog& log);
// Removes the named entries, drops an emptied root member and deletes an emptied file. Problems
// with the file become "cleanup warning: " lines; only a status error of the path is raised.
void remove_mcp_config_entries(const std::filesystem::path& config_path,
                               const std::string& root_key, const std::vector<std::string>& names,
                               InstallerHelperLog& log);

// The providers' configuration files.
std::filesystem::path claude_user_config_path();
std::filesystem::path claude_settings_path();
std::filesystem::path vscode_user_mcp_config_path();
std::filesystem::path antigravity_mcp_config_path();
std::filesystem::path antigravity_legacy_mcp_config_path();
std::filesystem::path antigravity_cli_legacy_mcp_config_path();

void install_cursor_mcp(const std::filesystem::path& installed_program, InstallerHelperLog& log);
void install_claude_mcp(const std::filesystem::path& installed_program, InstallerHelperLog& log);
void install_vscode_copilot_mcp(const std::filesystem::path& installed_program,
                                InstallerHelperLog& log);
void install_vscode_native_mcp(const std::filesystem::path& installed_program,
                               InstallerHelperLog& log);
void install_antigravity_mcp(const std::filesystem::path& installed_program,
                             InstallerHelperLog& log);

// Retires the old script wrapper: removes "mcp/server.mjs" under the install root and writes
// the marker "mcp/native-mcp.txt", whose path it returns.
std::filesystem::path install_mcp_wrapper(const std::filesystem::path& install_root,
                                          InstallerHelperLog& log);

}  // namespace tamrel
