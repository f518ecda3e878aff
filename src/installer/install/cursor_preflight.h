// "cursor-preflight": the first step of the Cursor module. It proves that Cursor can be changed
// safely (the installer itself, its payload, a quiet Cursor, bundles the MCP patch recognises
// and folders that take a write), takes the rollback snapshot and publishes "ready"; any
// failure publishes "blocked" instead, which keeps every later Cursor step away, and still
// ends with exit code 0 so the installation goes on.
#pragma once

#include <filesystem>
#include <functional>

#include "foundation/arguments.h"
#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"
#include "installer/cursor/update_wait.h"

namespace tamrel {

inline constexpr const char* kCursorPreflightProbeName = ".tamrel-cursor-preflight-probe.tmp";

struct CursorPreflightOptions {
  std::function<InstallerLayout(const Arguments&, InstallerHelperLog&)> layout =
      build_installer_layout;
  CursorUpdateWaitOptions wait;
  // The program whose "--version" must answer as this installer; empty: the running program.
  std::filesystem::path installer_program;
};

int run_cursor_preflight(const Arguments& args, InstallerHelperLog& log,
                         const CursorPreflightOptions& options = {});

// Writes the probe text to `probe` and removes it again. Throws "could not write file: ..." or
// "could not remove preflight probe file: ...".
void write_cursor_preflight_probe(const std::filesystem::path& probe, InstallerHelperLog& log);

}  // namespace tamrel
