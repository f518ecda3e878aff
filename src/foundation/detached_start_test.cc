/*
 * Runs real processes to check the detached starts and the desktop opener. Nobody waits for a
 * detached child, so the helper program writes what it sees to files in a temporary folder and the
 * tests poll those files. Scoped environment variables set what the started programs inherit. The
 * opener is played by a small script found through PATH, and each failure is compared with its
 * exact text.
 */
#include "foundation/detached_start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "foundation/process_run.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

std::string child_program() {
  return testing::fixture_program("test_child").string();
}

// Waits until a detached child has written `lines` lines to `file`.
std::string wait_for_lines(const fs::path& file, size_t lines) {
  std::string text;
  // Up to 1000 polls of 10 ms, about ten seconds. On a timeout the text read so far comes back,
  // and the caller's comparison fails on it.
  for (int i = 0; i < 1000; ++i) {
    text = testing::read_file(file);
    // Line ends are counted rather than text, so a line that is only half written is not taken for
    // finished.
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

TEST(DetachedStart, ChildOutlivesItsParentAndHoldsNoneOfItsDescriptors) {
  TempDir dir;
  ScopedEnv plain("ASAN_OPTIONS", "detect_leaks=0");
  fs::path file = dir / "detached";
  // The parent exits at once; a detached child holding its output pipe would keep the run open
  // past the drain bound and the run would report an unconfirmed end.
  auto parent = run_process(child_program(), {"detach:" + file.string() + ":20000"});
  EXPECT_TRUE(bounded_process_succeeded(parent)) << parent.error;
  EXPECT_EQ(parent.output, "started\n");

  std::string pid_text = wait_for_lines(file, 1);
  ASSERT_FALSE(pid_text.empty());
  // The child's process id is the first line of the file; stoi stops at the line end.
  pid_t pid = std::stoi(pid_text);
  // Signal 0 delivers nothing and only tells whether the process still exists.
  EXPECT_EQ(kill(pid, 0), 0) << "the detached child ended with its parent";
  // The child lists its open descriptors in a second file. Only the three standard ones may
  // appear, so nothing else came over from the parent.
  EXPECT_EQ(wait_for_lines(file.string() + ".fds", 1), "0 1 2\n");
  // Nobody else ends this child, so the test does.
  kill(pid, SIGKILL);
}

TEST(DetachedStart, EnvironmentHasClearedNamesAndTheNextDepth) {
  TempDir dir;
  ScopedEnv depth("TAMREL_PROCESS_DEPTH", "3");
  ScopedEnv operation("TAMREL_AGY_OPERATION_ID", "op-1");
  ScopedEnv kept("KEPT_BY_DETACHED", "yes");
  fs::path file = dir / "env";
  // The clear list also holds an empty name, which must not spoil the start, and a name the caller
  // never set, which still reaches the child as a set but empty variable.
  auto started = start_detached_process(
      child_program(),
      {"env:TAMREL_AGY_OPERATION_ID:" + file.string(), "env:NEVER_SET_BEFORE:" + file.string(),
       "env:KEPT_BY_DETACHED:" + file.string(), "env:TAMREL_PROCESS_DEPTH:" + file.string()},
      {"TAMREL_AGY_OPERATION_ID", "", "NEVER_SET_BEFORE"});
  EXPECT_EQ(started.exit_code, 0);
  EXPECT_EQ(started.output, "started");
  EXPECT_EQ(started.error, "");
  // Each argument adds one line in argument order, and depth 3 has become 4.
  EXPECT_EQ(wait_for_lines(file, 4),
            "TAMREL_AGY_OPERATION_ID=\nNEVER_SET_BEFORE=\nKEPT_BY_DETACHED=yes\n"
            "TAMREL_PROCESS_DEPTH=4\n");

  fs::path ansi_file = dir / "ansi";
  // This start has no clear list, so the child sees op-1 and the unraised depth 3.
  auto ansi = start_detached_process_ansi(child_program(),
                                          {"env:TAMREL_AGY_OPERATION_ID:" + ansi_file.string(),
                                           "env:TAMREL_PROCESS_DEPTH:" + ansi_file.string()});
  EXPECT_EQ(ansi.output, "started");
  EXPECT_EQ(wait_for_lines(ansi_file, 2), "TAMREL_AGY_OPERATION_ID=op-1\nTAMREL_PROCESS_DEPTH=3\n");
}

TEST(DetachedStart, FailuresGoToTheOutput) {
  struct Case {
    const char* label;
    // 4294967295 is the largest 32-bit unsigned value, so the case holding it has no next depth,
    // while "x" already fails as a number.
    std::optional<std::string> depth;
    std::string executable;
    std::vector<std::string> clear;
    std::string output;
  } cases[] = {
      {"missing program",
       std::nullopt,
       "/no/such/program",
       {},
       "starting /no/such/program failed: no such file or directory (errno 2)"},
      {"depth cleared",
       std::nullopt,
       child_program(),
       {"TAMREL_PROCESS_DEPTH"},
       "TAMREL_PROCESS_DEPTH is reserved by bounded process supervision"},
      {"bad name",
       std::nullopt,
       child_program(),
       {"A=B"},
       "bounded process environment override is invalid"},
      {"depth at the top",
       "4294967295",
       child_program(),
       {},
       "detached process recursion depth overflow"},
      {"bad depth", "x", child_program(), {}, "TAMREL_PROCESS_DEPTH must be an unsigned integer"},
  };
  for (const auto& c : cases) {
    ScopedEnv depth("TAMREL_PROCESS_DEPTH", c.depth);
    auto result = start_detached_process(c.executable, {"exit:0"}, c.clear);
    // A missing program and a refused environment share the code -1; only the output tells them
    // apart.
    EXPECT_EQ(result.exit_code, -1) << c.label;
    EXPECT_EQ(result.output, c.output) << c.label;
    EXPECT_EQ(result.error, "") << c.label;
  }
  auto ansi = start_detached_process_ansi("/no/such/program", {});
  EXPECT_EQ(ansi.output, "starting /no/such/program failed: no such file or directory (errno 2)");
}

TEST(ShellOpen, ReportsWhatTheOpenerDid) {
  TempDir dir;
  // PATH names only the temporary folder, so an installed opener cannot be found and the first
  // call below meets none at all. The scripts therefore name /bin/sh and /bin/sleep by their full
  // paths.
  ScopedEnv path("PATH", dir.path().string());
  auto opener = [&](const std::string& body) {
    testing::write_file(dir / "xdg-open", "#!/bin/sh\n" + body + "\n");
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  };
  auto missing = shell_open("vscode://x");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.output, "opening with xdg-open failed: 2");

  // The target reaches the opener as one argument, never through a shell.
  opener("printf '%s|%s' \"$#\" \"$1\" > " + (dir / "seen").string());
  // A shell would split this target at the space and run the part after the semicolon, which would
  // create `ran`.
  auto opened = shell_open("vscode://a b;touch " + (dir / "ran").string());
  EXPECT_EQ(opened.exit_code, 0);
  EXPECT_EQ(opened.output, "started");
  EXPECT_EQ(testing::read_file(dir / "seen"), "1|vscode://a b;touch " + (dir / "ran").string());
  EXPECT_FALSE(fs::exists(dir / "ran"));

  // Exit code 2 comes back as 2 and exit code 4 as 31. The sleeping opener is still running when
  // the 200 ms wait ends, and that counts as started.
  struct Case {
    std::string body;
    int code;
  } cases[] = {{"exit 2", 2}, {"exit 4", 31}, {"exec /bin/sleep 2", 0}};
  for (const auto& c : cases) {
    opener(c.body);
    auto result = shell_open("codex://x", 200);
    EXPECT_EQ(result.exit_code, c.code) << c.body;
    EXPECT_EQ(result.output,
              c.code ? "opening with xdg-open failed: " + std::to_string(c.code) : "started");
  }
}

}  // namespace
}  // namespace tamrel
