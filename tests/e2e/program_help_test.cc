#include <gtest/gtest.h>

#include <filesystem>

#include "cli_harness.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::CliStateRoot;

struct ProgramCall {
  const char* program;
  std::vector<std::string> arguments;
  EnvironmentOverrides environment;
  int exit_code;
  // Found on standard output when the call asked for it, on standard error otherwise.
  const char* text;
};

// Asking for the usage answers at once and leaves no log, folder or file behind in the state
// root; so does the mailbox window refusing to start.
TEST(ProgramHelp, UsageAndRefusalsWriteNothing) {
  const ProgramCall calls[] = {
      {"tamrel-installer", {"--help"}, {}, 0, "usage:"},
      {"tamrel-installer", {"-h"}, {}, 0, "tamrel-installer cleanup"},
      {"installer-silent-launcher", {"--help"}, {}, 0, "usage: installer-silent-launcher "},
      {"tamrel-mailbox", {"--help"}, {}, 0, "usage: tamrel-mailbox"},
      {"tamrel-mailbox",
       {"--frobnicate"},
       {},
       2,
       "tamrel-mailbox: unknown option: --frobnicate\nusage: tamrel-mailbox"},
      {"tamrel-mailbox", {}, {{"DISPLAY", ""}}, 1, "DISPLAY is not set"},
  };
  for (const ProgramCall& call : calls) {
    SCOPED_TRACE(std::string(call.program) + " " +
                 (call.arguments.empty() ? "" : call.arguments.front()));
    CliStateRoot state;
    const fs::path program = testing::tamrel_program().parent_path() / call.program;
    const BoundedProcessResult run =
        run_process_with_environment(program.string(), call.arguments, call.environment);
    EXPECT_EQ(run.exit_code, call.exit_code) << run.standard_output << run.standard_error;
    const std::string& shown = call.exit_code == 0 ? run.standard_output : run.standard_error;
    EXPECT_NE(shown.find(call.text), std::string::npos) << shown;
    EXPECT_TRUE(fs::is_empty(state.dir().path())) << "the state root was written";
  }
}

}  // namespace
}  // namespace tamrel
