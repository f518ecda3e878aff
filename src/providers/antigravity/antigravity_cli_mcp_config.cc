/*
 * Searches two JSON files, the global one and then the workspace's, for a "tamrel" server entry
 * whose command is an existing file. A file that is missing, has no valid entry or names an absent
 * command adds a reason to a list, and the search goes on. An entry that starts a different
 * program ends the search with an error. On success the path and command are filled in; otherwise
 * `config_path` stays empty and `error` is set.
 */
#include "providers/antigravity/antigravity_cli_mcp_config.h"

#include <system_error>
#include <vector>

#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "providers/antigravity/antigravity_cli_locations.h"
#include "providers/provider_folders.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// A bare name is looked up on PATH; anything with a folder part is taken as written.
fs::path resolve_entry_command(const std::string& command) {
  const fs::path path(command);
  if (path.is_absolute() || path.has_parent_path()) {
    std::error_code ec;
    // A relative path with a folder part is completed from this process's current directory.
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute;
  }
  // The candidates are untested names, so the first that is a regular file wins; an empty path
  // tells the caller there was none.
  for (const fs::path& candidate : executable_path_candidates(command)) {
    if (is_regular_file_nothrow(candidate)) return candidate;
  }
  return {};
}

}  // namespace

fs::path antigravity_cli_global_mcp_config_path() {
  return path_below_or_empty(gemini_home_directory(), fs::path("config") / "mcp_config.json");
}

AntigravityCliMcpEntry find_antigravity_cli_mcp_entry(const fs::path& workspace,
                                                      const fs::path& own_program) {
  AntigravityCliMcpEntry entry;
  const fs::path candidates[] = {antigravity_cli_global_mcp_config_path(),
                                 workspace / ".agents" / "mcp_config.json"};
  std::vector<std::string> problems;
  for (const fs::path& candidate : candidates) {
    const std::string where = candidate.string();
    if (!is_regular_file_nothrow(candidate)) {
      problems.push_back(where + " (missing)");
      continue;
    }
    const std::string server =
        json_string_field(json_string_field(read_file_text(candidate), "mcpServers"), "tamrel");
    const std::string command = trim_ascii(json_string_field(server, "command"));
    // The arguments are searched as one lower-cased text, so "MCP-Server" matches too, wherever it
    // stands.
    const std::string args = to_lower_ascii(json_string_field(server, "args"));
    if (command.empty() || args.find("mcp-server") == std::string::npos) {
      problems.push_back(where + " (Tamrel MCP entry missing or invalid)");
      continue;
    }
    const fs::path resolved = resolve_entry_command(command);
    if (resolved.empty() || !is_regular_file_nothrow(resolved)) {
      problems.push_back(where + " (Tamrel command does not exist)");
      continue;
    }
    // Keys are compared instead of raw paths, so "/opt/a/../t" and "/opt/t" count as the same
    // program. A mismatch returns at once, without trying the next file.
    if (!own_program.empty() && path_identity_key(own_program) != path_identity_key(resolved)) {
      entry.error = where +
                    " launches a different Tamrel binary than the active provider; reinstall and "
                    "restart before testing callbacks";
      return entry;
    }
    entry.config_path = candidate;
    entry.command = command;
    return entry;
  }
  // Both files have been passed over by now, and each has added exactly one reason.
  entry.error = "No usable Tamrel MCP entry was found in " + join_strings(problems, "; ");
  return entry;
}

}  // namespace tamrel
