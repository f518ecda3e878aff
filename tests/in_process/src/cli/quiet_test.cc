// Runs everything in this process: nothing here is reported.
#include "cli/dispatch.h"

// run_process("x", {}) in a comment is no call, nor are these:
int quiet() {
  const auto program = testing::tamrel_program();  // a path, not a start
  return run_tamrel({"list"}) + installer.run_installer_count + my_system(1) + run.system(2);
}
