/*
 * Exercises a runner that starts a child program under limits on time, input, output, process
 * count and nesting depth. The child's argument list is a small script of steps such as
 * "out:hello" or "exit:7", so a test decides what the child does and then compares the fields of
 * the result. The tests up to the result check call the option, environment and outcome functions
 * directly; the BoundedProcessRun tests go through a whole run. The nesting depth is read from
 * this process's own environment, so tests that depend on it set the variable through ScopedEnv
 * first.
 */
#include "foundation/bounded_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

fs::path child_program() {
  return testing::fixture_program("test_child");
}

// Builds the baseline that the tests vary: it passes validation as it stands, so a test that
// changes one field can put a refusal down to that field. Both executable fields name the same
// file, because a run is refused when they differ in identity.
BoundedProcessOptions child_options(std::vector<std::string> steps) {
  BoundedProcessOptions options;
  options.executable = child_program();
  options.expected_executable = child_program();
  options.arguments = std::move(steps);
  options.timeout_ms = 20000;  // a bound for broken runs only; no test waits for it
  // The leak checker of a sanitized build forks a helper at exit, which the budget would count.
  options.environment_overrides = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  return options;
}

// A process counts as gone when it has no /proc entry or is a zombie.
bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that has been reaped has no stat file, so the stream fails to open and the read
  // fails with it; that counts as gone.
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  // The command name stands in parentheses and may itself hold spaces or a ')', so the state
  // letter is located from the last ')'. In "12 (a) b) Z 1" it is two places further on, the Z of
  // a zombie. The size test keeps that index inside a cut-off line.
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Reads whitespace-separated numbers until the first thing that isn't one. A missing file gives an
// empty list and no error, so a caller that needs an entry has to check the size itself.
std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

TEST(ChildDepth, ReadsTheDepthVariable) {
  // The cases mark the edges of the parser: unset means depth 0 but an empty value is an error,
  // 4294967295 is the largest 32-bit value and one more is refused, and a trailing space isn't
  // skipped. Thirty-two zeros would be worth 0, yet they are refused for their length.
  struct Case {
    std::optional<std::string> value;
    bool ok;
    uint32_t depth;
    std::string error;
  } cases[] = {
      {std::nullopt, true, 0, ""},
      {"007", true, 7, ""},
      {"4294967295", true, 4294967295u, ""},
      {"", false, 0, "TAMREL_PROCESS_DEPTH must be a non-empty unsigned integer"},
      {"-1", false, 0, "TAMREL_PROCESS_DEPTH must be an unsigned integer"},
      {"1 ", false, 0, "TAMREL_PROCESS_DEPTH must be an unsigned integer"},
      {"4294967296", false, 0, "TAMREL_PROCESS_DEPTH exceeds the supported range"},
      {std::string(32, '0'), false, 0, "TAMREL_PROCESS_DEPTH is too long"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TAMREL_PROCESS_DEPTH", c.value);
    // None of the cases expects 99, so an accepted case passes only if the call really wrote the
    // depth. After a refusal the depth isn't compared.
    uint32_t depth = 99;
    std::string error;
    EXPECT_EQ(read_child_depth(depth, error), c.ok) << c.value.value_or("(unset)");
    if (c.ok) {
      EXPECT_EQ(depth, c.depth);
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST(BoundedProcessOptionsCheck, RefusesEachBadOptionWithItsText) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  struct Case {
    const char* label;
    std::function<void(BoundedProcessOptions&)> change;
    std::string error;  // empty = accepted
  } cases[] = {
      {"defaults", [](auto&) {}, ""},
      {"relative executable", [](auto& o) { o.executable = "test_child"; },
       "bounded process executable must be an absolute path"},
      {"no expected executable", [](auto& o) { o.expected_executable.clear(); },
       "bounded process expected executable must be an absolute path"},
      {"minimum depth at the limit", [](auto& o) { o.minimum_depth = 1; },
       "bounded process recursion depth limit reached"},
      {"no launch budget", [](auto& o) { o.launch_budget = 0; },
       "bounded process launch budget is exhausted"},
      {"no active processes", [](auto& o) { o.active_process_limit = 0; },
       "bounded process active process limit must be positive"},
      {"zero time-out", [](auto& o) { o.timeout_ms = 0; },
       "bounded process timeout must be positive"},
      {"zero time-out without a limit",
       [](auto& o) {
         // The case above shows a zero time-out being refused; with has_timeout off the same zero
         // is accepted, so the value counts only while the flag is on.
         o.timeout_ms = 0;
         o.has_timeout = false;
       },
       ""},
      {"deferred input without predicate", [](auto& o) { o.deferred_input = "x"; },
       "bounded process deferred input requires a readiness predicate"},
      {"predicate without deferred input",
       [](auto& o) { o.readiness_predicate = [](const std::string&) { return true; }; }, ""},
      {"zero readiness time-out",
       [](auto& o) {
         // A predicate alone is accepted by the case above, which leaves the zero time-out as the
         // reason for this refusal.
         o.readiness_predicate = [](const std::string&) { return true; };
         o.readiness_timeout_ms = 0;
       },
       "bounded process readiness timeout must be positive"},
      {"input at the cap", [](auto& o) { o.initial_input.assign(1048576, 'x'); }, ""},
      {"input over a raised limit",
       [](auto& o) {
         // One byte over the 1048576 that the previous case accepts. Raising input_limit to four
         // times that size doesn't help, so the cap holds whatever the option says.
         o.input_limit = 4 * 1048576;
         o.initial_input.assign(1048577, 'x');
       },
       "bounded process input limit exceeded"},
      {"deferred input on a full initial input",
       [](auto& o) {
         // Both inputs count toward one cap: 1048576 + 1 = 1048577 is too much, though each part
         // would fit alone. The predicate has to be set, or the missing predicate would be a
         // second reason to refuse.
         o.initial_input.assign(1048576, 'x');
         o.deferred_input = "y";
         o.readiness_predicate = [](const std::string&) { return true; };
       },
       "bounded process input limit exceeded"},
      {"missing executable",
       [&](auto& o) { o.executable = o.expected_executable = dir / "missing"; },
       "bounded process executable must name an existing regular file"},
      {"folder as expected executable", [&](auto& o) { o.expected_executable = dir.path(); },
       "bounded process expected executable must name an existing regular file"},
      {"relative folder", [](auto& o) { o.working_directory = "sub"; },
       "bounded process working directory must be an absolute path"},
      {"missing folder", [&](auto& o) { o.working_directory = dir / "missing"; },
       "bounded process working directory must name an existing directory"},
      {"file as folder", [&](auto& o) { o.working_directory = dir / "file"; },
       "bounded process working directory must name an existing directory"},
  };
  for (const auto& c : cases) {
    // Fresh options for each case keep one change from leaking into the next.
    BoundedProcessOptions options = child_options({});
    c.change(options);
    fs::path executable, expected, folder;
    uint32_t depth = 0;
    std::string error;
    bool ok = validate_bounded_process_options(options, executable, expected, folder, depth, error);
    // An empty expected text stands for acceptance, so the return value and the text must agree: a
    // refusal without a text fails the case, and so does a success that leaves one behind.
    EXPECT_EQ(ok, c.error.empty()) << c.label;
    EXPECT_EQ(error, c.error) << c.label;
  }
}

TEST(BoundedProcessOptionsCheck, HandsBackCanonicalPathsAndDepth) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  fs::create_symlink(child_program(), dir / "link");
  BoundedProcessOptions options = child_options({});
  // Only the executable goes through the link; the expected executable keeps its direct path.
  // Acceptance therefore shows that a link to the right program isn't taken for a different one.
  options.executable = dir / "link";
  options.working_directory = dir / "sub" / ".." / "sub";
  // The minimum lifts the depth to 5 although the environment gives none, and the limit of 16
  // makes room for it. Under the default limit even a minimum of 1 is refused.
  options.minimum_depth = 5;
  options.depth_limit = 16;
  fs::path executable, expected, folder;
  uint32_t depth = 0;
  std::string error;
  ASSERT_TRUE(validate_bounded_process_options(options, executable, expected, folder, depth, error))
      << error;
  EXPECT_EQ(executable, fs::canonical(child_program()));
  EXPECT_EQ(folder, fs::canonical(dir / "sub"));
  EXPECT_EQ(depth, 5u);
}

TEST(ChildEnvironment, OverridesReplaceByExactNameAndTheDepthIsReserved) {
  // The parent's own depth of 3 must give way to the 4 passed to the builder, and the lower-case
  // spelling set next must vanish too, since the reserved name is matched without regard to case.
  ScopedEnv depth("TAMREL_PROCESS_DEPTH", "3");
  ScopedEnv lower_depth("tamrel_process_depth", "9");
  ScopedEnv path("Path", "parent-path");
  ScopedEnv kept("KEPT_BY_CHILD", "1");
  ScopedEnv replaced("REPLACED_VAR", "parent");
  // Ordinary names are matched exactly, so "PATH" is added beside the parent's "Path" and "a"
  // beside "A". When a name is given twice the later value wins, which is why "A=2" is expected
  // and "A=1" is not.
  auto block = build_child_environment_block(4, {{"PATH", "/x"},
                                                 {"A", "1"},
                                                 {"a", "3"},
                                                 {"A", "2"},
                                                 {"EMPTY", ""},
                                                 {"REPLACED_VAR", "child"}});
  auto count = [&](const std::string& entry) {
    return std::count(block.begin(), block.end(), entry);
  };
  EXPECT_EQ(count("TAMREL_PROCESS_DEPTH=4"), 1);
  EXPECT_EQ(count("Path=parent-path"), 1);
  EXPECT_EQ(count("PATH=/x"), 1);
  EXPECT_EQ(count("A=2"), 1);
  EXPECT_EQ(count("A=1"), 0);
  EXPECT_EQ(count("a=3"), 1);
  EXPECT_EQ(count("EMPTY="), 1);
  EXPECT_EQ(count("KEPT_BY_CHILD=1"), 1);
  EXPECT_EQ(count("REPLACED_VAR=child"), 1);
  EXPECT_EQ(count("REPLACED_VAR=parent"), 0);
  for (const auto& entry : block) {
    // Searching backwards from position 0 can match only at the start of the entry, so a result of
    // 0 means the entry begins with that text.
    EXPECT_NE(entry.rfind("TAMREL_PROCESS_DEPTH=3", 0), 0u);
    EXPECT_NE(entry.rfind("tamrel_process_depth=", 0), 0u);
  }
  // Sorted ignoring case; names that differ only in case keep upper case first.
  auto upper = std::find(block.begin(), block.end(), "A=2");
  ASSERT_NE(upper, block.end());
  EXPECT_EQ(*(upper + 1), "a=3");
}

TEST(ChildEnvironment, RefusesBadOverrides) {
  // The strings with a zero byte are built with an explicit length, because a plain literal would
  // end at that byte and the case would test a harmless "A" or "v". The mixed-case depth name
  // shows that the reservation ignores case.
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"", "v", "bounded process environment override is invalid"},
      {"A=B", "v", "bounded process environment override is invalid"},
      {std::string("A\0B", 3), "v", "bounded process environment override is invalid"},
      {"A", std::string("v\0w", 3), "bounded process environment override is invalid"},
      {"Tamrel_Process_Depth", "1",
       "TAMREL_PROCESS_DEPTH is reserved by bounded process supervision"},
      {"A", "\xff", "invalid UTF-8 process argument"},
  };
  for (const auto& c : cases) {
    try {
      build_child_environment_block(1, {{c.name, c.value}});
      // Reached only when the call didn't throw. It records the failure and lets the loop go on to
      // the remaining cases.
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error) << c.name;
    }
  }
}

TEST(BoundedProcessResultCheck, SucceedsOnlyOnACleanZeroExit) {
  BoundedProcessResult ok;
  ok.exit_code = 0;
  EXPECT_TRUE(bounded_process_succeeded(ok));
  BoundedProcessResult truncated = ok;
  // Cut output, a killed tree and a readiness signal are facts about the run, not failures, so all
  // three together still leave it a success.
  truncated.output_truncated = truncated.tree_terminated = truncated.ready = true;
  EXPECT_TRUE(bounded_process_succeeded(truncated));
  std::vector<std::function<void(BoundedProcessResult&)>> failures = {
      [](auto& r) { r.exit_code = 1; },
      [](auto& r) { r.error = "x"; },
      [](auto& r) { r.timed_out = true; },
      [](auto& r) { r.cancelled = true; },
      [](auto& r) { r.output_limit_exceeded = true; },
      [](auto& r) { r.launch_budget_exceeded = true; },
      [](auto& r) { r.active_process_limit_exceeded = true; },
      [](auto& r) { r.input_limit_exceeded = true; },
      [](auto& r) { r.readiness_timed_out = true; },
      [](auto& r) { r.tree_termination_confirmed = false; },
  };
  for (const auto& change : failures) {
    // Each change is applied to a fresh copy of the successful result, so every listed field has
    // to be enough to spoil success by itself. That includes the termination confirmation, which
    // must therefore start out true.
    BoundedProcessResult r = ok;
    change(r);
    EXPECT_FALSE(bounded_process_succeeded(r));
  }
  BoundedProcessResult failed;
  fail_bounded_process_result(failed, "broken");
  EXPECT_EQ(failed.error, "broken");
  // The reason goes into the output as well, so a caller that shows only the output still shows
  // why the run failed.
  EXPECT_EQ(failed.output, "broken");
}

TEST(BoundedProcessRun, CompletedRunKeepsExitCodeAndBothStreams) {
  auto result = run_bounded_process_timed(child_options({"out:hello", "err:oops", "exit:7"}));
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(result.error, "");
  // "hello" and "oops" make 5 + 4 = 9 bytes. Only the size of the combined output is compared,
  // because the two streams may arrive in either order; the separate fields are compared exactly.
  EXPECT_EQ(result.output.size(), 9u);
  EXPECT_EQ(result.standard_output, "hello");
  EXPECT_EQ(result.standard_error, "oops");
  EXPECT_FALSE(result.tree_terminated);
  EXPECT_TRUE(result.tree_termination_confirmed);
  // The child itself counts as a launch, so a run that spawns nothing reports 1, and a launch
  // budget has to leave room for it.
  EXPECT_EQ(result.processes_launched, 1u);
  EXPECT_FALSE(bounded_process_succeeded(result));
  EXPECT_GE(result.elapsed_ms, 0);

  auto clean = run_bounded_process_timed(child_options({"out:fine"}));
  EXPECT_TRUE(bounded_process_succeeded(clean)) << clean.error;
  EXPECT_EQ(clean.output, "fine");
}

TEST(BoundedProcessRun, ProviderProgramsGetNoDepth) {
  ScopedEnv depth("TAMREL_PROCESS_DEPTH", "3");
  BoundedProcessOptions options = child_options({"env:TAMREL_PROCESS_DEPTH"});
  options.depth_limit = 8;
  EXPECT_EQ(run_bounded_process(options).output, "TAMREL_PROCESS_DEPTH=4\n");
  // Without pass_depth the variable is removed from the child's environment altogether; the child
  // doesn't inherit the 3 of this process.
  options.pass_depth = false;
  EXPECT_EQ(run_bounded_process(options).output, "TAMREL_PROCESS_DEPTH unset\n");
  // The run itself is still bounded by the depth of the process that starts it.
  options.depth_limit = 3;
  EXPECT_EQ(run_bounded_process(options).error, "bounded process recursion depth limit reached");
}

TEST(BoundedProcessRun, StandardOutputToAFileIsReadWholeAfterTheExit) {
  // A child whose non-blocking output would find a pipe full writes it all to the file.
  BoundedProcessOptions options = child_options({"nonblock", "err:note", "bytes:300000"});
  options.standard_output_to_file = true;
  auto result = run_bounded_process_timed(options);
  EXPECT_TRUE(bounded_process_succeeded(result)) << result.error << " " << result.exit_code;
  EXPECT_EQ(result.standard_output, std::string(300000, 'x'));
  EXPECT_EQ(result.standard_error, "note");
  // The error text comes first whatever order the child wrote in, because the file is added to the
  // output only once the child has ended.
  EXPECT_EQ(result.output, "note" + std::string(300000, 'x'));

  // The file counts toward the output limit.
  options = child_options({"err:abc", "bytes:5000"});
  options.standard_output_to_file = true;
  // The limit covers both streams together: the 3 bytes of "abc" leave 1000 - 3 = 997 for the
  // file's content.
  options.output_limit = 1000;
  auto over = run_bounded_process_timed(options);
  EXPECT_TRUE(over.output_limit_exceeded);
  EXPECT_TRUE(over.output_truncated);
  EXPECT_EQ(over.error, "bounded process output limit exceeded");
  EXPECT_EQ(over.output.size(), 1000u);
  EXPECT_EQ(over.standard_output.size(), 997u);
  EXPECT_FALSE(bounded_process_succeeded(over));
}

TEST(BoundedProcessRun, StoppedRunsKillTheWholeTree) {
  TempDir dir;
  // Each case starts a child that would sleep for a minute and trips one limit. "PIDS" in a step
  // is a placeholder for the case's own pid file, and flag checks the result fields peculiar to
  // that stop. The closed-input case sends a whole megabyte, more than a pipe normally holds, so
  // the runner is still writing when the child closes its end.
  struct Case {
    const char* label;
    std::vector<std::string> steps;
    std::function<void(BoundedProcessOptions&)> change;
    int exit_code;
    std::string error;
    std::function<bool(const BoundedProcessResult&)> flag;
  } cases[] = {
      {"time-out",
       {"spawn:2:60000:PIDS", "sleep:60000"},
       [](auto& o) {
         // The launch and process limits are raised so that the clock is what stops the run; with
         // the default launch budget a single spawned process already ends it, as the next case
         // shows. The expected count of 3 is the child plus its two spawned processes.
         o.timeout_ms = 1500;
         o.launch_budget = 64;
         o.active_process_limit = 16;
       },
       1460,
       "bounded process timed out",
       [](const auto& r) { return r.timed_out && r.processes_launched >= 3; }},
      {"default launch budget",
       {"spawn:1:60000:PIDS", "sleep:60000"},
       [](auto&) {},
       1816,
       "bounded process launch budget exceeded",
       [](const auto& r) { return r.launch_budget_exceeded && r.processes_launched >= 2; }},
      {"active process limit",
       {"spawn:3:60000:PIDS", "sleep:60000"},
       [](auto& o) {
         // A launch budget of 64 stays out of the way, so the three spawned processes run into the
         // limit of 2 active ones instead.
         o.launch_budget = 64;
         o.active_process_limit = 2;
       },
       56,
       "bounded process active process limit exceeded",
       [](const auto& r) { return r.active_process_limit_exceeded; }},
      {"output limit",
       {"bytes:5000", "sleep:60000"},
       [](auto& o) { o.output_limit = 1000; },
       111,
       "bounded process output limit exceeded",
       [](const auto& r) {
         return r.output_limit_exceeded && r.output_truncated && r.output.size() == 1000;
       }},
      {"child closes its input",
       {"close-stdin", "sleep:60000"},
       [](auto& o) { o.initial_input.assign(1048576, 'x'); },
       29,
       "failed to write initial process input: 32",
       [](const auto&) { return true; }},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Separate files for each case keep the pids of an earlier tree out of the later checks.
    fs::path pid_file = dir / ("pids" + std::to_string(index));
    fs::path leader_file = dir / ("leader" + std::to_string(index++));
    // The child records its own pid as its first step, before any step that gets the run stopped;
    // otherwise the leader file could be empty when it is read below.
    std::vector<std::string> steps{"pid:" + leader_file.string()};
    for (auto step : c.steps) {
      // The loop works on a copy of each step, so the table keeps its placeholder. Steps without
      // the placeholder pass through unchanged.
      if (auto at = step.find("PIDS"); at != std::string::npos) {
        step.replace(at, 4, pid_file.string());
      }
      steps.push_back(step);
    }
    BoundedProcessOptions options = child_options(steps);
    c.change(options);
    auto result = run_bounded_process_timed(options);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.label;
    EXPECT_EQ(result.error, c.error) << c.label;
    EXPECT_TRUE(c.flag(result)) << c.label;
    EXPECT_TRUE(result.tree_terminated) << c.label;
    EXPECT_TRUE(result.tree_termination_confirmed) << c.label;
    // Well below both the 20000 ms fallback time-out and the 60000 ms sleeps, so a run that ended
    // for either of those reasons fails here.
    EXPECT_LT(result.elapsed_ms, 10000) << c.label;
    // The list may be empty, since some cases spawn nothing and a tree may be killed before it has
    // recorded its pids. The check through the leader's pid further down doesn't depend on this
    // file.
    auto pids = read_pids(pid_file);
    for (pid_t pid : pids) EXPECT_FALSE(process_alive(pid)) << c.label << " left " << pid;
    auto leader = read_pids(leader_file);
    // Has to stop the test rather than just record a failure, because leader[0] is read next.
    ASSERT_EQ(leader.size(), 1u) << c.label;
    for (const auto& member : platform::tree_status(leader[0])) {
      EXPECT_FALSE(member.alive) << c.label << " left " << member.pid;
    }
  }
}

TEST(BoundedProcessRun, CancelsFromAnotherThreadAndBeforeLaunch) {
  std::stop_source source;
  BoundedProcessOptions options = child_options({"sleep:60000"});
  // With the time-out off, the stop request is the only thing meant to end the minute-long sleep.
  options.has_timeout = false;
  options.stop_token = source.get_token();
  std::thread stopper([&] {
    // The pause lets the child start. A stop that came sooner would give the "before launch"
    // result, which the second half of the test covers.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.request_stop();
  });
  auto result = run_bounded_process_timed(options);
  stopper.join();
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(result.exit_code, 1223);
  EXPECT_EQ(result.error, "bounded process cancelled");
  EXPECT_LT(result.elapsed_ms, 10000);

  // A stop request can't be withdrawn, so the same options now carry a token that is already
  // stopped. The run ends before any launch: no process is counted and the exit code is -1, not
  // the 1223 of a child that was cancelled while running.
  auto before = run_bounded_process(options);
  EXPECT_TRUE(before.cancelled);
  EXPECT_EQ(before.error, "bounded process cancelled before launch");
  EXPECT_EQ(before.output, before.error);
  EXPECT_EQ(before.processes_launched, 0u);
  EXPECT_EQ(before.exit_code, -1);
}

TEST(BoundedProcessRun, FeedsInputOrTheNullDevice) {
  BoundedProcessOptions fed = child_options({"echo-stdin"});
  fed.initial_input = "abc\ndef";
  // The child has to see the end of its input to finish, so the runner must close the pipe after
  // writing. The text has no final newline, which shows that nothing is added to it.
  EXPECT_EQ(run_bounded_process(fed).output, "abc\ndef");

  // Without input the child reads the null device, not the caller's standard input.
  auto nothing = run_bounded_process(child_options({"echo-stdin", "out:end"}));
  EXPECT_EQ(nothing.output, "end");
  EXPECT_EQ(nothing.exit_code, 0);
}

TEST(BoundedProcessRun, ChildSeesOnlyItsStandardStreamsAndItsDepth) {
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);  // inheritable on purpose
  BoundedProcessOptions options =
      child_options({"fds:-", "env:TAMREL_PROCESS_DEPTH", "env:SET_BY_TEST", "env:CLEARED"});
  options.environment_overrides.push_back({"SET_BY_TEST", "yes"});
  options.environment_overrides.push_back({"CLEARED", ""});
  auto result = run_bounded_process(options);
  // Both ends must stay open until the run is over: had the child inherited them, they would show
  // up as extra numbers after "0 1 2".
  close(leaked[0]);
  close(leaked[1]);
  // The override with an empty value reaches the child as a variable that is set but empty, not as
  // one that is removed.
  EXPECT_EQ(result.output, "0 1 2\nTAMREL_PROCESS_DEPTH=1\nSET_BY_TEST=yes\nCLEARED=\n");

  BoundedProcessOptions deeper = child_options({"env:TAMREL_PROCESS_DEPTH"});
  deeper.minimum_depth = 5;
  deeper.depth_limit = 16;
  // The child is told one more than the depth its parent runs at: 5 + 1 = 6.
  EXPECT_EQ(run_bounded_process(deeper).output, "TAMREL_PROCESS_DEPTH=6\n");

  // A run inside that child, with the same defaults, is refused.
  ScopedEnv inside("TAMREL_PROCESS_DEPTH", "1");
  auto nested = run_bounded_process(child_options({"out:x"}));
  EXPECT_EQ(nested.error, "bounded process recursion depth limit reached");
}

TEST(BoundedProcessRun, RefusesBeforeLaunch) {
  TempDir dir;
  // The copy has the same bytes but is another file, so the identity check must compare files and
  // not their content.
  fs::copy_file(child_program(), dir / "copy");
  testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    const char* label;
    std::function<void(BoundedProcessOptions&)> change;
    std::string error;
  } cases[] = {
      {"two copies of one program", [&](auto& o) { o.expected_executable = dir / "copy"; },
       "bounded process executable identity does not match the expected executable"},
      {"the running program",
       [](auto& o) { o.executable = o.expected_executable = fs::canonical("/proc/self/exe"); },
       "bounded process must not launch the current executable"},
      {"exec refused",
       [&](auto& o) { o.executable = o.expected_executable = dir / "not-executable"; },
       "starting " + (dir / "not-executable").string() + " failed: permission denied (errno 13)"},
      {"reserved override",
       [](auto& o) {
         // Assigning replaces the baseline's overrides, so the reserved name is the only entry
         // left.
         o.environment_overrides = {{"TAMREL_PROCESS_DEPTH", "0"}};
       },
       "TAMREL_PROCESS_DEPTH is reserved by bounded process supervision"},
      {"input over the cap", [](auto& o) { o.initial_input.assign(1048577, 'x'); },
       "bounded process input limit exceeded"},
  };
  for (const auto& c : cases) {
    BoundedProcessOptions options = child_options({"out:ran"});
    c.change(options);
    auto result = run_bounded_process(options);
    EXPECT_EQ(result.error, c.error) << c.label;
    // A child that ran would have written "ran", so an output equal to the error text shows that
    // none did.
    EXPECT_EQ(result.output, c.error) << c.label;
    EXPECT_EQ(result.exit_code, -1) << c.label;
  }
  BoundedProcessOptions big = child_options({});
  big.initial_input.assign(1048577, 'x');
  // The table compares texts only; this extra run checks that the input cap also sets its own
  // flag.
  EXPECT_TRUE(run_bounded_process(big).input_limit_exceeded);
}

}  // namespace
}  // namespace tamrel
