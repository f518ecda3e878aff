/*
 * Runs faulty command lines through the whole entry point and checks the exit code and both output
 * streams. Since each case must fail in the argument checks, the test needs no service manager.
 */
#include "cli/sc_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrel {
namespace {

// Refused before the service manager is asked anything: each line names what is wrong.
TEST(ScCommand, FaultyCommandLinesAreRefusedWithTheirReason) {
  // `fault` is the exact text expected between the "tamrel-sc: " prefix and the line end; it also
  // labels a failed exit code check.
  struct Case {
    std::vector<std::string> args;
    std::string fault;
  };
  // Keys are typed in mixed case here but expected in lower case, which pins the folding done
  // before the check. "BINPATH=" after "binPath=" must therefore count as the same option given
  // twice.
  const Case cases[] = {
      {{"create", "x", "binPath="}, "option needs a value: binpath="},
      {{"create", "x", "binPath=", ""}, "option needs a value: binpath="},
      {{"create", "x", "binPath=", "start=", "auto"}, "option needs a value: binpath="},
      {{"create", "x", "binPath=", "/bin/true", "BINPATH=", "/bin/false"},
       "option given more than once: binpath="},
      {{"create", "x", "binPath=", "/bin/true", "type=", "own"}, "unknown option: type="},
      {{"create", "x", "binPath=", "/bin/true", "start=", "sometimes"},
       "start= takes auto, demand or disabled: sometimes"},
      // An empty command would make a service that fails on every start.
      {{"create", "x", "binPath=", "\"\""}, "binPath= names no program: \"\""},
      {{"config", "x", "binPath=", "\"\" --flag"}, "binPath= names no program: \"\" --flag"},
      {{"create", "x", "DisplayName=", "X"}, "create needs binPath= <command line>"},
      {{"delete", "x", "extra"}, "unknown option: extra"},
      {{"description", "x", "text", "more"}, "unknown option: more"},
      {{"description", "x"}, "description needs a text"},
      {{"restart", "x"}, "unknown command: restart"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_sc_command(c.args), 1) << c.fault;
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Compared whole, so a second message on standard error would fail the case too.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tamrel-sc: " + c.fault + "\n");
    EXPECT_TRUE(out.starts_with("usage: tamrel-sc create")) << out;
  }
}

}  // namespace
}  // namespace tamrel
