// Planted for the in-process check: each marked line starts a process.
#include "foundation/process_run.h"

void starts() {
  run_process("tamrel", {"list"});                            // reported
  auto r = run_process_with_environment("x", {}, {});        // reported
  platform::spawn(request);                                   // reported
  testing::ServerProcess server(options);                     // reported
  if (::fork() == 0) execvp("x", nullptr);                    // one line, one report
  machine.run_installer({"install"});                         // reported
  std::system("true");                                        // reported
}
