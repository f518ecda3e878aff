// The close step, the restart step and running-app detection against processes of the test.
#include <gtest/gtest.h>

#include <regex>

#include "foundation/digest.h"
#include "installer/providers/app_lifecycle_state.h"
#include "installer/providers/provider_app_close.h"
#include "installer/providers/provider_app_restart.h"
#include "installer/providers/running_app_detection.h"
#include "platform/process.h"
#include "platform/process_id.h"
#include "platform/security.h"
#include "platform/testing/platform_overrides.h"
#include "support/installer_test_helpers.h"
#include "support/named_process.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using platform::ProcessTableEntry;
using platform::testing::ScopedElevation;
using platform::testing::ScopedProcessTable;
using testing::NamedProcess;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Short waits for the tests that reach a real close; the unknown scope test can use the defaults
// because it throws before any process is touched.
constexpr ProcessCloseTimings kShort{std::chrono::milliseconds(300),
                                     std::chrono::milliseconds(2000),
                                     std::chrono::milliseconds(300), std::chrono::milliseconds(10)};

// One installer run in a folder of its own, with the layout and log its steps share. Member order
// matters: dir comes first because the initialiser of log uses it, and since members are destroyed
// in reverse, the folder object also outlives the log.
struct Sequence {
  TempDir dir;
  // The tests may run as root; the elevated restart has a test of its own.
  ScopedElevation not_elevated{false};
  InstallerLayout layout;
  testing::CapturedStdout capture;
  InstallerHelperLog log =
      open_helper_log(dir / "logs", dir / "logs" / "installer-warnings.log", "sequence");
  Sequence() { layout.install_root = dir / "root"; }
  std::vector<std::string> lines() {
    // The log stream is still open, so without the flush its last lines could be missing from the
    // file read back.
    log.stream.flush();
    return testing::helper_log_texts(log.log_path);
  }
  // Keeps log order, so a test can compare the whole result and catch extra or reordered lines
  // under the prefix.
  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines()) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }
  // Reads the stored state anew on each call, so a test sees what a step really saved; it throws
  // when the scope has no state.
  ProviderAppLifecycleState state(const std::string& scope) const {
    return read_provider_app_lifecycle_state(layout, scope);
  }
  void write_state(const ProviderAppLifecycleState& state) {
    write_provider_app_lifecycle_state(layout, state, log);
  }
};

// The state a successful close leaves for the restart step, built without closing anything.
// restart_status keeps its default, because setting it is the job of the step under test.
ProviderAppLifecycleState closed_state(const std::string& scope, const fs::path& executable) {
  ProviderAppLifecycleState state;
  state.scope = scope;
  state.detected_was_running = true;
  state.executable = executable;
  state.close_attempted = true;
  state.closed_by_installer = true;
  state.close_status = "ready";
  return state;
}

TEST(ProviderAppClose, NothingRunning) {
  Sequence s;
  ScopedProcessTable own_children;
  // Detection has to run first: it writes the state that the close reads, and without it the close
  // would throw.
  detect_running_apps(s.layout, s.log);
  close_provider_app(s.layout, "cursor", s.log, kShort);
  const auto cursor = s.state("cursor");
  EXPECT_TRUE(cursor.close_attempted);
  EXPECT_FALSE(cursor.closed_by_installer);
  EXPECT_EQ(cursor.close_status, "ready");
  EXPECT_EQ(cursor.restart_status, "not_required");
  EXPECT_EQ(
      s.lines_starting("PROVIDER_APP_CLOSE_"),
      (std::vector<std::string>{"PROVIDER_APP_CLOSE_BEGIN scope=cursor selected_by_feature=true "
                                "current_process_count=0 log_flushed_before_close=true",
                                "PROVIDER_APP_CLOSE_END scope=cursor result=already_stopped"}));
  EXPECT_TRUE(check_provider_app_mutation_gate(s.layout, "cursor", s.log));
  // Another scope that was only detected stays closed to changes.
  EXPECT_FALSE(check_provider_app_mutation_gate(s.layout, "vscode", s.log));
}

TEST(ProviderAppClose, RunningApplicationIsClosedAndRecorded) {
  Sequence s;
  ScopedProcessTable own_children;
  // Detection runs before the two programs start, so the executable checked below can come from
  // nowhere but the close's own inspection.
  detect_running_apps(s.layout, s.log);
  NamedProcess code(s.dir / "apps" / "Microsoft VS Code" / "code");
  // The name "helper" says nothing; its "Microsoft VS Code" folder puts it in the scope. It is
  // counted and closed with the rest, yet the recorded executable must be "code".
  NamedProcess helper(s.dir / "apps" / "Microsoft VS Code" / "helper");
  close_provider_app(s.layout, "vscode", s.log, kShort);
  const auto vscode = s.state("vscode");
  EXPECT_TRUE(vscode.closed_by_installer);
  EXPECT_EQ(vscode.close_status, "ready");
  EXPECT_EQ(vscode.restart_status, "pending");
  // Detection saw nothing; the close records the running program.
  EXPECT_EQ(vscode.executable, code.program());
  EXPECT_EQ(
      s.lines_starting("PROVIDER_APP_CLOSE_END"),
      std::vector<std::string>{
          "PROVIDER_APP_CLOSE_END scope=vscode result=closed_by_installer restart_required=true"});
  // at(0) throws when the line is missing, which fails the test, where an index on an empty vector
  // would be undefined.
  EXPECT_NE(s.lines_starting("PROVIDER_APP_CLOSE_BEGIN").at(0).find("current_process_count=2"),
            std::string::npos);
  // 128 + 15 = 143 stands for an end by signal 15, SIGTERM. Both programs went at the polite
  // request; a forced SIGKILL would give 128 + 9 = 137.
  EXPECT_EQ(code.wait_for_end(5000), 128 + 15);
  EXPECT_EQ(helper.wait_for_end(5000), 128 + 15);

  // A second run finds nothing and keeps the flag, so the application still comes back.
  close_provider_app(s.layout, "vscode", s.log, kShort);
  EXPECT_TRUE(s.state("vscode").closed_by_installer);
  // The second run takes the branch for an empty process list, which overwrites restart_status but
  // leaves the flag as it was read.
  EXPECT_EQ(s.state("vscode").restart_status, "not_required");
}

TEST(ProviderAppClose, FailedCloseBlocksTheScope) {
  Sequence s;
  NamedProcess cursor(s.dir / "Programs" / "cursor" / "cursor");
  // A killed child that has not been waited for keeps its pid, so the number cannot pass to an
  // unrelated process while the close sends signals to it.
  cursor.kill_without_collecting();
  ScopedProcessTable none(
      [](std::vector<ProcessTableEntry>) { return std::vector<ProcessTableEntry>{}; });
  detect_running_apps(s.layout, s.log);
  // The entry needs the current user's id, or the inspection would drop it as another account's
  // process and the close would report success.
  const ProcessTableEntry ghost{
      cursor.pid(), 0, 0, "cursor", cursor.program(), platform::current_user_id()};
  // Declared after the empty table, so this one is in force during the close. It lists the dead
  // process on every read, and no signal can make it go away.
  ScopedProcessTable still_listed(
      [&](std::vector<ProcessTableEntry>) { return std::vector<ProcessTableEntry>{ghost}; });
  // The message starts with the label that close_provider_app hands to close_scope_processes. That
  // shows the error came from there and not from the later recount, whose text begins "provider
  // processes remain after close".
  const std::string message =
      testing::message_of([&] { close_provider_app(s.layout, "cursor", s.log, kShort); });
  EXPECT_TRUE(message.starts_with(
      "selected-provider-cursor blocked: processes still running after forced close: pid=" +
      std::to_string(cursor.pid())))
      << message;
  // The call threw, yet its outcome can be read back, because the state is written before the
  // exception is passed on. The gate below depends on that.
  EXPECT_EQ(s.state("cursor").close_status, "blocked");
  EXPECT_EQ(s.state("cursor").restart_status, "not_safe");
  EXPECT_FALSE(check_provider_app_mutation_gate(s.layout, "cursor", s.log));
  const std::string warnings = read_file(s.log.warnings_path);
  EXPECT_NE(warnings.find("provider-app-close-cursor"), std::string::npos) << warnings;
  // One newline means one warning: the error is caught and rethrown on its way out but reported
  // once.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
}

TEST(ProviderAppClose, UnknownScopes) {
  Sequence s;
  ScopedProcessTable own_children;
  // Two refusals in a fixed order: with no state file the read fails first, and the scope name is
  // not yet looked at.
  EXPECT_EQ(testing::message_of([&] { close_provider_app(s.layout, "antigravity", s.log); }),
            "provider app lifecycle state is missing for scope=antigravity path=" +
                provider_app_lifecycle_state_path(s.layout, "antigravity").string());
  // With a state in place the call gets as far as the scope check. The read accepts a file holding
  // nothing but the scope.
  write_file(provider_app_lifecycle_state_path(s.layout, "antigravity"),
             R"({"scope":"antigravity"})");
  EXPECT_EQ(testing::message_of([&] { close_provider_app(s.layout, "antigravity", s.log); }),
            "unsupported provider app lifecycle scope: antigravity");
}

TEST(ProviderAppRestart, EachScopeOnItsOwn) {
  Sequence s;
  ScopedProcessTable own_children;
  // VS Code comes back from its recorded program.
  const fs::path code = s.dir / "apps" / "Microsoft VS Code" / "code";
  // copy_file does not create folders, so the parent must exist first. The copy gives the state a
  // real program to start, under the path recorded for VS Code.
  fs::create_directories(code.parent_path());
  fs::copy_file(testing::fixture_program("fake_provider_cli"), code);
  s.write_state(closed_state("vscode", code));
  // Codex closed without a packaged identity is never started by its program.
  s.write_state(closed_state("codex", s.dir / "codex"));
  // Cursor's state is missing: a warning, and the others still run.
  restart_provider_apps(s.layout, s.log);

  // The started program runs on its own and may still be working when the restart returns, hence
  // the wait of up to 10 seconds. The file proves that the program ran, which a stored "restarted"
  // alone would not.
  EXPECT_TRUE(testing::wait_for_file(code.string() + ".runs", 10000));
  EXPECT_EQ(s.state("vscode").restart_status, "restarted");
  EXPECT_EQ(s.state("codex").restart_status, "missing_application_user_model_id");
  // The full list fixes the order codex, vscode, cursor. Codex is skipped before VS Code starts,
  // and Cursor's missing state ends in a warning instead of an exception.
  EXPECT_EQ(s.lines_starting("PROVIDER_APP_RESTART_"),
            (std::vector<std::string>{
                "PROVIDER_APP_RESTART_SKIPPED scope=codex reason=missing_application_user_model_id",
                "PROVIDER_APP_RESTART_BEGIN scope=vscode executable=" + code.string(),
                "PROVIDER_APP_RESTART_END scope=vscode result=restarted exit_code=0 detail=started",
                "PROVIDER_APP_RESTART_WARNING scope=cursor detail=provider app lifecycle state is "
                "missing for scope=cursor path=" +
                    provider_app_lifecycle_state_path(s.layout, "cursor").string(),
            }));
}

TEST(ProviderAppRestart, SkippedAndFailedStarts) {
  Sequence s;
  ScopedProcessTable own_children;
  // A stored identity starts nothing either: Codex stays closed.
  auto codex = closed_state("codex", s.dir / "codex");
  codex.application_user_model_id = "OpenAI.Codex!App";
  s.write_state(codex);
  // This path is never created, so the recorded program is missing when the restart looks for it.
  s.write_state(closed_state("vscode", s.dir / "removed" / "code"));
  auto cursor = closed_state("cursor", s.dir / "cursor");
  // All other fields still describe a closed application, so this flag alone decides that Cursor
  // is left alone.
  cursor.closed_by_installer = false;
  s.write_state(cursor);
  // Kept as text to show that this skip leaves the state file unchanged, while the other two skips
  // store their reason in restart_status.
  const std::string cursor_file = read_file(provider_app_lifecycle_state_path(s.layout, "cursor"));
  restart_provider_apps(s.layout, s.log);

  EXPECT_EQ(s.state("codex").restart_status, "missing_application_user_model_id");
  EXPECT_EQ(s.state("vscode").restart_status, "missing_executable");
  EXPECT_EQ(read_file(provider_app_lifecycle_state_path(s.layout, "cursor")), cursor_file);
  const auto lines = s.lines_starting("PROVIDER_APP_RESTART_");
  // An assertion that stops the test, because the lines below index up to lines[2].
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "PROVIDER_APP_RESTART_SKIPPED scope=codex reason=missing_application_user_model_id");
  EXPECT_EQ(lines[1],
            "PROVIDER_APP_RESTART_SKIPPED scope=vscode reason=missing_executable executable=" +
                (s.dir / "removed" / "code").string());
  EXPECT_EQ(lines[2], "PROVIDER_APP_RESTART_SKIPPED scope=cursor reason=not_closed_by_installer");
}

TEST(ProviderAppRestart, ElevatedInstallerStartsNoEditor) {
  Sequence s;
  ScopedProcessTable own_children;
  const fs::path cursor = s.dir / "Programs" / "cursor" / "cursor";
  fs::create_directories(cursor.parent_path());
  // The program exists and could be started, so a skip can only come from the elevation and not
  // from a missing executable.
  fs::copy_file(testing::fixture_program("fake_provider_cli"), cursor);
  s.write_state(closed_state("cursor", cursor));
  {
    // Overrides the not_elevated member of Sequence, and covers the restart alone.
    ScopedElevation elevated(true);
    restart_provider_apps(s.layout, s.log);
  }
  EXPECT_EQ(s.state("cursor").restart_status, "not_safe");
  EXPECT_EQ(s.lines_starting("PROVIDER_APP_RESTART_SKIPPED scope=cursor"),
            std::vector<std::string>{
                "PROVIDER_APP_RESTART_SKIPPED scope=cursor reason=installer_runs_as_root"});
  EXPECT_FALSE(fs::exists(cursor.string() + ".runs"));
}

TEST(RunningAppDetection, InventorySnapshotAndFreshStates) {
  Sequence s;
  ScopedProcessTable own_children;
  // An old helper log goes before the inventory; the run's own log stays.
  const fs::path old_log = s.dir / "logs" / "installer-helper-old.log";
  write_file(old_log, "old");
  // The file was written just now, so its time is set back by 24 * 40 = 960 hours, or 40 days, to
  // make it old.
  fs::last_write_time(old_log, fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
  // What an earlier sequence left behind is reset.
  s.write_state(closed_state("vscode", "/earlier/code"));
  NamedProcess code_a(s.dir / "apps" / "Microsoft VS Code" / "code");
  NamedProcess code_b(s.dir / "apps" / "Microsoft VS Code" / "1.9" / "code");
  NamedProcess runtime(s.dir / "bin" / "tamrel");

  detect_running_apps(s.layout, s.log);

  EXPECT_FALSE(fs::exists(old_log));
  EXPECT_TRUE(fs::exists(s.log.log_path));
  const fs::path snapshot_path = s.dir / "root" / "status" / "running-app-detection.txt";
  const std::string snapshot = read_file(snapshot_path);
  // Builds the expected line by hand instead of calling format_process_line, so a change to that
  // format fails here too.
  auto process_line = [](const NamedProcess& p, const char* reason) {
    return "pid=" + std::to_string(p.pid()) + " name='" + p.program().filename().string() +
           "' reason='" + reason + "' path='" + p.program().string() + "' user='" +
           platform::user_name_of(platform::current_user_id()) + "'";
  };
  // Pids need not rise in the order the programs were started, because the system may wrap around
  // to low numbers. The expected order is therefore worked out from the pids themselves.
  const NamedProcess& first = code_a.pid() < code_b.pid() ? code_a : code_b;
  const NamedProcess& second = code_a.pid() < code_b.pid() ? code_b : code_a;
  // The time is the one part not known in advance, so it is matched by shape and everything after
  // it is compared exactly.
  const std::regex header("timestamp=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n");
  // Scopes come in a fixed order, the runtime first, and one without processes still gets its line
  // with count=0.
  const std::string expected_tail = "log_path=" + s.log.log_path.string() + "\n" +
                                    "mode=first-installer-helper-action\n"
                                    "scope=tamrel-runtime count=1\n"
                                    "process scope=tamrel-runtime " +
                                    process_line(runtime, "tamrel-runtime") + "\n" +
                                    "scope=codex count=0\n"
                                    "scope=vscode count=2\n"
                                    "process scope=vscode " +
                                    process_line(first, "vscode") + "\n" + "process scope=vscode " +
                                    process_line(second, "vscode") + "\n" +
                                    "scope=cursor count=0\n";
  // The + 1 keeps the newline in the header, as the pattern expects. Without any newline, npos + 1
  // wraps to 0, the header is empty and the match fails.
  const auto header_end = snapshot.find('\n') + 1;
  EXPECT_TRUE(std::regex_match(snapshot.substr(0, header_end), header)) << snapshot;
  EXPECT_EQ(snapshot.substr(header_end), expected_tail);

  const auto lines = s.lines();
  // The digest is computed from the file as read back, so the log line must describe the exact
  // bytes on disk.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "RUNNING_APP_DETECTION_SNAPSHOT_WRITTEN path=" + snapshot_path.string() +
                          " sha256=" + sha256_hex(snapshot)),
            lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "RUNNING_APP_DETECTION_PROCESS scope=vscode " + process_line(first, "vscode")),
      lines.end());
  EXPECT_EQ(lines.back(),
            "RUNNING_APP_DETECTION_END log_flushed_before_next_installer_action=true");
  EXPECT_EQ(s.lines_starting("RUNNING_APP_LOG_RETENTION_COMPLETE").size(), 1u);

  // The state written before detection had closed_by_installer set and /earlier/code as its
  // program. Both must be gone, or the restart could act on an earlier run's close.
  const auto vscode = s.state("vscode");
  EXPECT_TRUE(vscode.detected_was_running);
  // Both copies are named "code"; the one with the lower pid is recorded.
  EXPECT_EQ(vscode.executable, first.program());
  EXPECT_FALSE(vscode.closed_by_installer);
  EXPECT_EQ(vscode.restart_status, "pending");
  // A scope with nothing running still gets a state, with an empty path, so a later close has
  // something to read.
  EXPECT_FALSE(s.state("cursor").detected_was_running);
  EXPECT_EQ(s.state("cursor").executable, fs::path());
  EXPECT_FALSE(s.state("codex").detected_was_running);
  // The runtime appears in the snapshot but gets no lifecycle state: close_provider_app does not
  // accept it as a scope.
  EXPECT_FALSE(fs::exists(provider_app_lifecycle_state_path(s.layout, "tamrel-runtime")));
}

}  // namespace
}  // namespace tamrel
