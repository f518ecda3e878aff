// The Codex configuration file and the two tables through which Codex starts the installed
// `tamrel mcp-server` directly. The file is the user's: everything outside the owned tables is
// kept line by line.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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
// Rewrites the owned tables at the end of the file, in the file's own line ends. Refuses,
// before writing, a file that still defines mcp_servers.tamrel otherwise (a table of the
// user's own, which runs another program, or dotted keys and inline tables): Codex would refuse
// the whole file for the duplicate, and the user's server is not the installer's to replace.
void install_codex_direct_mcp(const std::filesystem::path& installed_program,
                              InstallerHelperLog& log);

// The Codex tables the installer owns, in the order they are removed.
std::vector<std::string> owned_codex_toml_tables();
// The text without the owned tables that the installer wrote (header lines are read only
// outside strings and comments): [mcp_servers.tamrel] when it runs `installed_program`
// ("mcp-server" first), its ".env" table with it; unless `servers_only`, [marketplaces.tamrel]
// when its source is the install root's "codex" folder and [plugins."tamrel-codex@tamrel"]
// when no marketplace of that name is the user's. A table of the same name and other content
// is the user's and stays.
std::string remove_installed_codex_tables(const std::string& text,
                                          const std::filesystem::path& installed_program,
                                          const std::filesystem::path& install_root,
                                          bool servers_only);
// The headers of the tables that remove_installed_codex_tables would take out, in file order.
std::vector<std::string> installed_codex_table_headers(
    const std::string& text, const std::filesystem::path& installed_program,
    const std::filesystem::path& install_root);

// The text without every table named `name` ("[<name>]", blanks and quoting as TOML allows),
// each up to the next header.
std::string remove_toml_table(const std::string& text, const std::string& name);
// The text without its final line ends, then one line end of the file's own kind (none for an
// empty text).
std::string normalized_toml_end(const std::string& text, const std::string& as_read);
// A TOML basic string.
std::string quote_toml_string(const std::string& text);

}  // namespace tamrel
