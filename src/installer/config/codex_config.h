// The Codex configuration file and the two tables through which Codex starts the installed
// `tamrel mcp-server` directly. The file is the user's: everything outside the owned tables is
// kept byte for byte.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/toml_table_text.h"
#include "installer/core/helper_log.h"

namespace tamrel {

// "config.toml" in Codex's own folder; empty when there is no such folder.
std::filesystem::path codex_config_toml_path();

// The owned tables "[mcp_servers.tamrel]" and "[mcp_servers.tamrel.env]", each line ending
// with a line feed.
std::string format_codex_mcp_tables(const std::filesystem::path& installed_program);
// Rewrites the owned tables at the end of the file, in the file's own line ends, after one line
// end of their own; tables the user added below the installer's server stay where they are.
// Refuses, before writing, a file that still defines mcp_servers.tamrel otherwise (a table of the
// user's own, which runs another program, or dotted keys and inline tables): Codex would refuse the
// whole file for the duplicate, and the user's server is not the installer's to replace. Refuses as
// well a file whose mcp_servers is an inline table, an array of tables or another value, as no
// table can be added below it, and a file with a value that never closes
// (unclosed_codex_config_refusal).
void install_codex_direct_mcp(const std::filesystem::path& installed_program,
                              InstallerHelperLog& log);

// Why a config.toml holding a value that never closes (find_unclosed_toml_value) must not be
// edited: the file, the line and what to mend before the `command` ("install", "cleanup") runs
// again; empty when everything closes.
std::string unclosed_codex_config_refusal(const std::string& text,
                                          const std::filesystem::path& path,
                                          const std::string& command);

// The Codex tables the installer owns, in the order they are removed.
std::vector<std::string> owned_codex_toml_tables();
// The text without the owned tables that the installer wrote (header lines are read only
// outside strings and comments), and without the line end before them when they end the text:
// [mcp_servers.tamrel] when it runs `installed_program`
// ("mcp-server" first), its ".env" table and the tables the user added below it with it; unless
// `servers_only`, [marketplaces.tamrel] when its source is the install root's "codex" folder and
// [plugins."tamrel-codex@tamrel"] when no marketplace of that name is the user's. A table of the
// same name and other content is the user's and stays. With `servers_only` (a new install) the
// tables the user added below the installer's server stay too.
std::string remove_installed_codex_tables(const std::string& text,
                                          const std::filesystem::path& installed_program,
                                          const std::filesystem::path& install_root,
                                          bool servers_only);
// The headers of the tables that remove_installed_codex_tables would take out, in file order.
std::vector<std::string> installed_codex_table_headers(
    const std::string& text, const std::filesystem::path& installed_program,
    const std::filesystem::path& install_root);
// Of those, the headers of the tables the user added below the installer's server: without the
// server Codex would refuse them, so they go with it.
std::vector<std::string> codex_tables_added_below_installed_server(
    const std::string& text, const std::filesystem::path& installed_program);

// The text without every table named `name` ("[<name>]", blanks and quoting as TOML allows),
// each up to the next header or the comments directly above it.
std::string remove_toml_table(const std::string& text, const std::string& name);

}  // namespace tamrel
