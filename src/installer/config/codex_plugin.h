// The "codex-plugin" feature: a local Codex plugin published through a local marketplace and
// registered with the Codex command line, the direct MCP tables beside it, a check of the
// plugin's MCP file and a self-test of the installed program, recorded in "codex-plugin.json".
#pragma once

#include <filesystem>
#include <string>

#include "installer/core/helper_log.h"

namespace tamrel {

// Throws on every failure; a failed check still leaves a "fatal" status document.
void install_codex_plugin(const std::filesystem::path& plugin_payload,
                          const std::filesystem::path& install_root,
                          const std::filesystem::path& installed_program, InstallerHelperLog& log);

}  // namespace tamrel
