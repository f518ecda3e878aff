/*
 * Exercises the process wrappers with real child processes, mostly the test_child fixture, whose
 * arguments are small steps such as read-line or sleep:200 carried out in order. The tests go from
 * name resolution through the settings of the wrappers and cancelling to the order of input around
 * the readiness gate. Some of them change the current folder or environment variables, which
 * belong to the whole process, so they must not run in parallel threads with other tests. Several
 * expectations compare times, with slack for slow starts.
 */
#include "foundation/process_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

std::string child_program() {
  return testing::fixture_program("test_child").string();
}

// The leak checker of a sanitized build forks a helper at exit; keep the children plain.
const EnvironmentOverrides kPlain = {{"ASAN_OPTIONS", "detect_leaks=0"}};

// Runs the test in `dir` as the current folder.
class InFolder {
 public:
  // The old folder is read in the initializer, before the body switches to the new one; the
  // destructor puts it back even when a test returns early.
  explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(ProcessExecutable, ResolvesNamesLikeAUserButNeverFromTheCurrentFolder) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "work");
  fs::copy_file(child_program(), dir / "bin" / "fake-tool");
  fs::copy_file(child_program(), dir / "work" / "planted-tool");
  // The value ends in a dot and an empty entry, which both traditionally mean the current folder,
  // yet planted-tool in work must still not be found.
  ScopedEnv path("PATH", (dir / "bin").string() + ":.:");
  // Declared after dir, so it is destroyed first and the process has left the folder by the time
  // dir goes away.
  InFolder in_work(dir / "work");
  std::string error;

  EXPECT_EQ(resolve_process_executable("fake-tool", error), dir / "bin" / "fake-tool");
  EXPECT_EQ(resolve_process_executable("sub/tool", error), dir / "work" / "sub" / "tool");
  EXPECT_EQ(resolve_process_executable("/no/such/tool", error), "/no/such/tool");
  // Still empty after three successes, although sub/tool and /no/such/tool do not exist: resolving
  // does not look for the file when the name has a folder part.
  EXPECT_EQ(error, "");

  EXPECT_EQ(resolve_process_executable("planted-tool", error), "");
  EXPECT_EQ(error, "process executable was not found on PATH: planted-tool");
  EXPECT_EQ(resolve_process_executable("", error), "");
  EXPECT_EQ(error, "process executable is empty");

  auto missing = run_process("planted-tool", {});
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(missing.error, "process executable was not found on PATH: planted-tool");
  EXPECT_EQ(missing.output, missing.error);

  auto absent = run_process("/no/such/tool", {});
  EXPECT_EQ(absent.error, "bounded process executable must name an existing regular file");
}

TEST(ProcessRun, WrappersRunWithTheirSettings) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  InFolder in_dir(dir.path());

  auto in_sub = run_process_in_directory(child_program(), {"cwd"}, kPlain, "sub");
  // The expected path is canonical because the child reports its real folder, while the temporary
  // path may contain links.
  EXPECT_EQ(in_sub.output, fs::canonical(dir / "sub").string() + "\n");
  EXPECT_TRUE(bounded_process_succeeded(in_sub)) << in_sub.error;

  auto no_folder = run_process_in_directory(child_program(), {"cwd"}, kPlain, "missing");
  EXPECT_EQ(no_folder.error, "bounded process working directory must name an existing directory");

  auto with_env =
      run_process_with_environment(child_program(), {"env:FROM_CALLER", "env:TAMREL_PROCESS_DEPTH"},
                                   {{"ASAN_OPTIONS", "detect_leaks=0"}, {"FROM_CALLER", "1"}});
  // The child is one level below this process, so the expected depth of 1 holds only when the test
  // itself starts with no depth set.
  EXPECT_EQ(with_env.output, "FROM_CALLER=1\nTAMREL_PROCESS_DEPTH=1\n");

  // An empty input still gives a pipe, closed at once, so the child sees the end of input.
  auto empty_input =
      run_process_with_input(child_program(), {"echo-stdin", "out:done"}, kPlain, {}, "", 5000);
  EXPECT_EQ(empty_input.output, "done");
  auto fed = run_process_with_input(child_program(), {"read-line"}, kPlain, {}, "hi\n", 5000);
  EXPECT_EQ(fed.output, "got:hi\n");

  auto slow = run_process_with_input(child_program(), {"sleep:60000"}, kPlain, {}, "", 300);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.error, "bounded process timed out");

  // The wrappers may start the running program itself, and nested runs go down to depth 16.
  ScopedEnv depth("TAMREL_PROCESS_DEPTH", "15");
  // The link is resolved here, in the parent, so that it names the test binary. The filter matches
  // no test, so the nested run lists nothing and ends with 0.
  auto self = run_process_with_environment(fs::canonical("/proc/self/exe").string(),
                                           {"--gtest_list_tests", "--gtest_filter=None"}, kPlain);
  EXPECT_EQ(self.exit_code, 0) << self.error;
}

TEST(ProcessRun, StopTokenRunLastsUntilStopped) {
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.request_stop();
  });
  auto result =
      run_process_with_stop_token(child_program(), {"sleep:60000"}, kPlain, {}, source.get_token());
  // A std::thread that is still joinable when destroyed ends the program, so the join comes before
  // the checks.
  stopper.join();
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.error, "bounded process cancelled");
  // The stopper starts its 200 ms sleep before the child is launched, so the run may measure
  // somewhat less than 200.
  EXPECT_GE(result.elapsed_ms, 150);
}

TEST(ProcessRun, ShellCommandRunsTheTextAsOneArgument) {
  auto result = run_shell_command("printf 'a b'; exit 3");
  EXPECT_EQ(result.output, "a b");
  EXPECT_EQ(result.exit_code, 3);
  // A nonzero exit is the command's own answer and not an error of the run, so the text stays
  // empty.
  EXPECT_EQ(result.error, "");
}

TEST(ReadinessGate, DeferredInputFollowsTheReadyMarker) {
  // The marker comes on standard error, after the warm-up line was read.
  auto result = run_process_with_readiness(
      child_program(), {"read-line", "sleep:200", "err:READY\n", "read-line"}, kPlain, {}, "warm\n",
      "real\n", [](const std::string& seen) { return seen.find("READY") != std::string::npos; },
      5000, 10000);
  EXPECT_EQ(result.output, "got:warm\nREADY\ngot:real\n");
  EXPECT_TRUE(result.gate_opened);
  EXPECT_TRUE(result.gate_input_written);
  EXPECT_FALSE(result.gate_timed_out);
  // The child sleeps 200 ms before writing the marker, so the gate cannot open much sooner.
  EXPECT_GE(result.gate_open_ms, 150);
  EXPECT_EQ(result.gate_detail, "");
  EXPECT_TRUE(bounded_process_succeeded(result)) << result.error;

  auto at_once = run_process_with_readiness(
      child_program(), {"echo-stdin"}, kPlain, {}, "one\n", "two\n",
      [](const std::string&) { return true; }, 5000, 10000);
  EXPECT_EQ(at_once.output, "one\ntwo\n");
  EXPECT_LT(at_once.gate_open_ms, 1000);  // the first pass, before the child has done anything
}

TEST(ReadinessGate, GateFailures) {
  // The child copies its input as it comes, so deferred input written early would show.
  auto never = run_process_with_readiness(
      child_program(), {"echo-stdin"}, kPlain, {}, "warm\n", "real\n",
      [](const std::string&) { return false; }, 300, 10000);
  // The gate limit of 300 ms runs out long before the run limit of 10000 ms, so the deferred line
  // is not sent and the output holds only the first one.
  EXPECT_TRUE(never.gate_timed_out);
  EXPECT_FALSE(never.gate_input_written);
  EXPECT_EQ(never.exit_code, 1460);
  EXPECT_EQ(never.output, "warm\n");
  EXPECT_EQ(never.gate_detail, "process readiness condition timed out");

  auto throws = run_process_with_readiness(
      child_program(), {"sleep:60000"}, kPlain, {}, "", "x",
      [](const std::string&) -> bool { throw std::runtime_error("bad marker"); }, 5000, 10000);
  // The exception does not reach the caller: its message ends up in the detail text, and the run
  // does not wait for the 60 second sleep.
  EXPECT_EQ(throws.exit_code, 13);
  EXPECT_EQ(throws.gate_detail, "process readiness predicate failed: bad marker");

  auto ended = run_process_with_readiness(
      child_program(), {"exit:4"}, kPlain, {}, "", "x", [](const std::string&) { return false; },
      5000, 10000);
  // A child that ends before the gate opens is not a gate failure: its exit code 4 is kept and no
  // error is set.
  EXPECT_FALSE(ended.gate_opened);
  EXPECT_EQ(ended.exit_code, 4);
  EXPECT_EQ(ended.error, "");

  auto refused = run_process_with_readiness(
      child_program(), {}, kPlain, {}, "", "x", [](const std::string&) { return true; }, 0, 1000);
  // A readiness timeout of 0 is refused even though this predicate would be true at once.
  EXPECT_EQ(refused.gate_detail, "bounded process readiness timeout must be positive");
  auto unresolved = run_process_with_readiness("", {}, kPlain, {}, "", "", {}, 1000, 1000);
  EXPECT_EQ(unresolved.gate_detail, "process executable is empty");
  EXPECT_EQ(unresolved.output, unresolved.gate_detail);
}

}  // namespace
}  // namespace tamrel
