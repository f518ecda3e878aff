// Finds the Codex, Cursor and VS Code command lines: ordered candidates (bare names for the
// program search, files under the known install folders), each run with "--version" until one
// exits 0. The Cursor search never runs a file of a staged update and waits while an update is
// pending.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "installer/core/helper_log.h"

namespace tamrel {

struct CursorCliSearchOptions {
  int max_attempts = 120;
  std::chrono::milliseconds attempt_delay{1000};
};

// Each gives the candidate that answered, as listed (an absolute path or a bare name), or empty.
std::filesystem::path find_codex_cli(InstallerHelperLog& log);
std::filesystem::path find_cursor_cli(InstallerHelperLog& log,
                                      const CursorCliSearchOptions& options = {});
std::filesystem::path find_vscode_cli(InstallerHelperLog& log);

// Node.js deprecation noise that the Cursor command line prints on every run.
bool is_node_deprecation_warning(const std::string& text);

}  // namespace tamrel
