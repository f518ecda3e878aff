// A user's machine for the Cursor module's commands: its own home and state root, one Cursor
// installation (the fixture bundles) in the user's data folder, an installer payload
// holding a copy of the real `tamrel-installer`, the installed program, and Cursor's close
// recorded as complete, so that the preflight can pass.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/bounded_process.h"
#include "installer/providers/patch_targets.h"
#include "support/temp_dir.h"

namespace tamrel::testing {

// Writes the three fixture bundles where discovery looks below an install folder
// (<folder>/resources/app/...) and returns their places.
CursorPatchTargets write_cursor_installation(const std::filesystem::path& install_folder);

class CursorModuleMachine {
 public:
  CursorModuleMachine();

  // Runs the payload's installer with `args` and "--log-dir" of its own.
  BoundedProcessResult run_installer(std::vector<std::string> args) const;
  // Cursor's close as the app lifecycle step records it: "ready" or another status.
  void record_cursor_close(const std::string& close_status) const;
  // True when the three bundles hold the fixture texts byte for byte.
  bool bundles_original() const;
  std::string preflight_state() const;
  // The helper log texts (time stamps cut) of the newest run whose action is `action`.
  std::vector<std::string> log_of(const std::string& action) const;

  TempDir dir;
  std::filesystem::path home;
  std::filesystem::path install_root;   // the state root, <local>/Tamrel
  std::filesystem::path snapshot_root;  // <state root>/installer-snapshots/cursor
  std::filesystem::path payload;
  std::filesystem::path installer;
  std::filesystem::path logs;
  CursorPatchTargets target;

 private:
  ScopedEnv home_, profile_, local_, state_, data_, config_, program_files_, program_files_x86_;
};

}  // namespace tamrel::testing
