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

// Adds or replaces one entry (moved to the end of the root object) and drops the entries of
// `names_to_remove` that run the installed program; every other byte of the file stays. An
// entry of `entry_name` that runs anything else is the user's: the step is refused
// (UserFileRefusal) and the file stays as it was, as it does for a file that does not parse or
// a root member that is no object. A file or root member that was not there is recorded in the
// install root's status folder ("<install root>/bin/tamrel" is `installed_program`).
void install_mcp_config_entry(const std::filesystem::path& config_path, const std::string& root_key,
                              const std::string& entry_name,
                              const std::filesystem::path& installed_program,
                              const std::string& host, const std::string& provider,
                              const std::vector<std::string>& names_to_remove,
                              InstallerHelperLog& log);
// Removes the named entries that run the installed program, with their separators and nothing
// else; drops a root member and deletes a file only when the install recorded creating it and
// nothing else is left in it. Temporary copies an interrupted write left beside the file go
// too. Problems with the file become "cleanup warning: " lines; only a status error of the
// path is raised.
void remove_mcp_config_entries(const std::filesystem::path& config_path,
                               const std::string& root_key, const std::vector<std::string>& names,
                               const std::filesystem::path& installed_program,
                               InstallerHelperLog& log);
// Whether the install root's record shows that the installer wrote an entry into the file (or
// created it); true as well when the record cannot be read, since then nothing shows it did not.
bool installer_wrote_mcp_config(const std::filesystem::path& config_path,
                                const std::filesystem::path& installed_program);
// Whether an entry's raw JSON is the installer's: it runs `installed_program` with
// "mcp-server" as its first argument.
bool mcp_entry_runs_installed_program(const std::string& raw_entry,
                                      const std::filesystem::path& installed_program);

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

// Retires the old script wrapper: removes "mcp/server.mjs" under the install root when the
// installer's record shows it placed it unchanged, and writes (and records) the marker
// "mcp/native-mcp.txt", whose path it returns.
std::filesystem::path install_mcp_wrapper(const std::filesystem::path& install_root,
                                          InstallerHelperLog& log);

}  // namespace tamrel
