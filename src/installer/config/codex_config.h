// The Codex configuration file and the two tables through which Codex starts the installed
// `tamrel mcp-server` directly. The file is the user's: everything outside the owned tables is
// kept line by line.
#pragma once

#include <filesystem>
#include <string>

#include "installer/core/helper_log.h"

namespace tamrel {

// Codex's own folder: CODEX_HOME when set, else ".codex" in the user's profile; empty when
// there is neither.
std::filesystem::path codex_home_path();
// "config.toml" in that folder; empty when there is no folder.
std::filesystem::path codex_config_toml_path();

// The owned tables "[mcp_servers.tamrel]" and "[mcp_servers.tamrel.env]", each line ending
// with a line feed.
std::string format_codex_mcp_tables(const std::filesystem::path& installed_program);
// Rewrites the owned tables at the end of the file. Refuses, before writing, a file that still
// defines mcp_servers.tamrel elsewhere: Codex would refuse the whole file for the duplicate.
void install_codex_direct_mcp(const std::filesystem::path& installed_program,
                              InstallerHelperLog& log);

// The text without every table whose header line is exactly "[<name>]", up to the next header.
std::string remove_toml_table(const std::string& text, const std::string& name);
// A TOML basic string.
std::string quote_toml_string(const std::string& text);
// True when a line, trimmed, is a table header (array-of-tables headers included).
bool is_toml_table_header(const std::string& line);

}  // namespace tamrel
