// The "cleanup" command: takes one user's installation apart (installed program, user PATH
// entry, bridge extensions, owned MCP entries, Codex tables and plugin files, backup leftovers,
// owned install-root entries) and then proves that nothing owned is left.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/arguments.h"
#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"

namespace tamrel {

// Returns 0 after a verified cleanup; every failure that ends it is thrown to the entry.
int run_cleanup_command(const Arguments& args, InstallerHelperLog& log);
// Drops every user PATH entry naming the folder (ASCII case ignored) and the empty entries with
// them; leaves the PATH unwritten when none names it.
void remove_user_path_entry(const std::filesystem::path& directory, InstallerHelperLog& log);
// Throws at the first owned artefact still present.
void verify_cleanup_contract(const InstallerLayout& layout, InstallerHelperLog& log);
// A configuration file the final check cannot read, which may hide an owned entry.
class UnreadableMcpConfig : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws "cleanup verification found residual MCP entry '<name>' in <path>" when a name is still
// an entry of the root member that runs `installed_program` (the user's own entries of those
// names are not residue); a file that is missing or blank passes. One that cannot be read or
// does not parse (a link loop, a comment alone) throws UnreadableMcpConfig "cleanup
// verification could not read MCP config <path>: <reason>".
void verify_no_residual_mcp_entries(const std::filesystem::path& config_path,
                                    const std::string& root_key,
                                    const std::vector<std::string>& names,
                                    const std::filesystem::path& installed_program);

}  // namespace tamrel
