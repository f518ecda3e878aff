/*
 * Sets up a complete installation in a temporary folder, runs the copied installer against it and
 * reads back what the run left. The constructor points the environment at that folder before it
 * writes the files. Tests then call run_installer() and compare bundles, the preflight file or the
 * logs, which all lie under the same folder.
 */
#include "support/cursor_module_fixtures.h"

#include <algorithm>

#include "foundation/process_run.h"
#include "support/cursor_bundle_fixtures.h"
#include "support/installer_test_helpers.h"

namespace tamrel::testing {

namespace fs = std::filesystem;

CursorPatchTargets write_cursor_installation(const fs::path& install_folder) {
  const fs::path app = install_folder / "resources" / "app";
  const CursorPatchTargets target{app,
                                  app / "out/vs/code/electron-utility/mcpProcess/mcpProcessMain.js",
                                  app / "extensions/cursor-agent-exec/dist/main.js",
                                  app / "out/vs/workbench/workbench.glass.main.js"};
  write_file(target.mcp_process_main, mcp_process_bundle());
  write_file(target.agent_exec_main, agent_exec_bundle());
  write_file(target.workbench_glass_main, workbench_bundle());
  return target;
}

// The paths are built from dir and the environment guards from those paths, so the members must
// stay declared in that order. LOCALAPPDATA is the "local" folder, which puts both the state root
// and the Cursor installation below it.
CursorModuleMachine::CursorModuleMachine()
    : home(dir / "home"),
      install_root(dir / "local" / "Tamrel"),
      snapshot_root(install_root / "installer-snapshots" / "cursor"),
      payload(dir / "payload"),
      installer(payload / "tamrel-installer"),
      logs(dir / "logs"),
      home_("HOME", home.string()),
      profile_("USERPROFILE", std::nullopt),
      local_("LOCALAPPDATA", (dir / "local").string()),
      state_("XDG_STATE_HOME", std::nullopt),
      data_("XDG_DATA_HOME", std::nullopt),
      config_("APPDATA", (dir / "roaming").string()),
      program_files_("ProgramFiles", std::nullopt),
      program_files_x86_("ProgramFiles(x86)", std::nullopt) {
  target = write_cursor_installation(dir / "local" / "cursor");

  // The payload is the installer's own folder: "tamrel" lies beside it.
  fs::create_directories(payload);
  // The real installer is taken from the folder of the built tamrel program, so both have to be
  // built there.
  fs::copy_file(tamrel_program().parent_path() / "tamrel-installer", installer);
  write_file(payload / "tamrel", "payload program\n");
  write_file(payload / "cursor-extension" / "package.json",
             R"({"publisher": "tamrel", "name": "tamrel-cursor-bridge", "version": "1.0.0"})");
  write_file(payload / "cursor-extension" / "out" / "extension.js", "exports.activate=()=>{};\n");
  write_file(payload / "tamrel-cursor-bridge.vsix", "vsix\n");
  write_file(install_root / "bin" / "tamrel", "installed program\n");
  fs::create_directories(home / ".cursor" / "extensions");
  record_cursor_close("ready");
}

BoundedProcessResult CursorModuleMachine::run_installer(std::vector<std::string> args) const {
  // The list is taken by value, so the added log option doesn't reach the caller's own list.
  args.push_back("--log-dir");
  args.push_back(logs.string());
  return run_process(installer.string(), args);
}

void CursorModuleMachine::record_cursor_close(const std::string& close_status) const {
  // The status goes into the JSON text as it is, so it must not hold quotes or backslashes.
  write_file(install_root / "status" / "provider-app-lifecycle-cursor.json",
             "{\n  \"scope\": \"cursor\",\n  \"close_attempted\": \"true\",\n"
             "  \"close_status\": \"" +
                 close_status + "\"\n}\n");
}

bool CursorModuleMachine::bundles_original() const {
  // The expected texts are generated again by the same functions that wrote the files, so these
  // must give the same text on each call.
  return read_file(target.mcp_process_main) == mcp_process_bundle() &&
         read_file(target.agent_exec_main) == agent_exec_bundle() &&
         read_file(target.workbench_glass_main) == workbench_bundle();
}

std::string CursorModuleMachine::preflight_state() const {
  return read_file(install_root / "status" / "cursor-preflight.json");
}

std::vector<std::string> CursorModuleMachine::log_of(const std::string& action) const {
  std::vector<fs::path> found;
  std::error_code ec;
  // With the error code, a log folder that doesn't exist yet gives no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    const std::string name = entry.path().filename().string();
    // A name such as "1-fatal-apply.log" also ends in "-apply.log", so the second test is needed
    // to keep fatal logs out of the result for "apply".
    if (name.ends_with("-" + action + ".log") && !name.ends_with("-fatal-" + action + ".log")) {
      found.push_back(entry.path());
    }
  }
  // Without a matching log the answer is an empty list; back() below needs at least one entry.
  if (found.empty()) return {};
  // The names start with the time stamp.
  std::sort(found.begin(), found.end());
  return helper_log_texts(found.back());
}

}  // namespace tamrel::testing
