#include "installer/providers/blocking_process_close.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "platform/process.h"
#include "platform/security.h"
#include "platform/testing/platform_overrides.h"
#include "support/installer_test_helpers.h"
#include "support/named_process.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using platform::ProcessTableEntry;
using platform::testing::ScopedProcessTable;
using testing::NamedProcess;
using testing::TempDir;

// Waits that a test can afford: the graceful phase is waited out only by a process that
// ignores the request to end.
constexpr ProcessCloseTimings kShort{std::chrono::milliseconds(300),
                                     std::chrono::milliseconds(2000),
                                     std::chrono::milliseconds(300), std::chrono::milliseconds(10)};

struct CloseLog {
  TempDir dir;
  testing::CapturedStdout capture;
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "close");
  std::vector<std::string> lines() {
    log.stream.flush();
    return testing::helper_log_texts(log.log_path);
  }
};

// The test's own processes are the installing account's.
std::string own_user() {
  return platform::user_name_of(::getuid());
}

std::string line_of(const NamedProcess& process, const std::string& reason) {
  const std::string name = process.program().filename().string();
  return "pid=" + std::to_string(process.pid()) + " name='" + name + "' reason='" + reason +
         "' path='" + process.program().string() + "' user='" + own_user() + "'";
}

std::string sigterm_line(const NamedProcess& process, bool sent = true) {
  return std::string(sent ? "Sent SIGTERM to process: "
                          : "SIGTERM could not be sent to process: ") +
         "pid=" + std::to_string(process.pid()) + " user='" + own_user() + "'";
}

TEST(BlockingProcessClose, ProcessThatEndsWhenAsked) {
  CloseLog close;
  ScopedProcessTable own_children;
  NamedProcess code(close.dir / "apps" / "Microsoft VS Code" / "code");
  close_scope_processes(ProviderProcessScope::vscode, close.log, "selected-provider-vscode",
                        kShort);
  EXPECT_EQ(close.lines(),
            (std::vector<std::string>{
                "selected-provider-vscode blocking process count before close: 1",
                "selected-provider-vscode graceful close requested: " + line_of(code, "vscode"),
                sigterm_line(code),
                "selected-provider-vscode all blocking processes closed gracefully.",
            }));
  EXPECT_EQ(code.wait_for_end(5000), 128 + 15);
}

TEST(BlockingProcessClose, ProcessThatIgnoresTheRequestIsEndedByForce) {
  CloseLog close;
  ScopedProcessTable own_children;
  const fs::path ready = close.dir / "ignoring";
  NamedProcess cursor(close.dir / "Programs" / "cursor" / "cursor",
                      {"ignore-term", "pid:" + ready.string(), "sleep:60000"});
  // Another program of the same folder that holds no target is left alone.
  NamedProcess helper(close.dir / "Programs" / "cursor" / "tools" / "helper");
  ASSERT_TRUE(testing::wait_for_file(ready, 10000));
  close_cursor_patch_blockers(close.log, {cursor.program(), close.dir / "elsewhere"}, kShort);
  const std::string targets =
      cursor.program().string() + " | " + (close.dir / "elsewhere").string();
  EXPECT_EQ(
      close.lines(),
      (std::vector<std::string>{
          "cursor-patch blocking process count before close: 1",
          "cursor-patch selected component target paths: " + targets,
          "cursor-patch skipped unrelated same-provider process: " + line_of(helper, "cursor"),
          "cursor-patch graceful close requested: " + line_of(cursor, "cursor"),
          sigterm_line(cursor),
          "cursor-patch force terminate requested: " + line_of(cursor, "cursor"),
          "cursor-patch all blocking processes force-closed.",
      }));
  EXPECT_EQ(cursor.wait_for_end(5000), 128 + 9);
  EXPECT_EQ(helper.wait_for_end(0), -1);
}

TEST(BlockingProcessClose, SurvivorsAreNamedInTheError) {
  CloseLog close;
  NamedProcess code(close.dir / "microsoft vs code" / "code");
  code.kill_without_collecting();
  {
    ScopedProcessTable only_children;
    std::vector<ProcessTableEntry> table;
    ASSERT_FALSE(platform::process_table(table));
    EXPECT_TRUE(std::none_of(table.begin(), table.end(), [&](const auto& e) {
      return e.pid == code.pid();
    })) << "an ended process is not listed";
  }
  // The table goes on listing the ended process, as it would one that cannot be ended.
  const ProcessTableEntry ghost{code.pid(), 0, 0, "code", code.program(), ::getuid()};
  ScopedProcessTable still_listed(
      [&](std::vector<ProcessTableEntry>) { return std::vector<ProcessTableEntry>{ghost}; });
  const std::string expected_line = line_of(code, "vscode");
  EXPECT_EQ(testing::message_of([&] {
              close_scope_processes(ProviderProcessScope::vscode, close.log, "local-exe", kShort);
            }),
            "local-exe blocked: processes still running after forced close: " + expected_line);
  EXPECT_EQ(testing::message_of([&] {
              close_blocking_processes(ProviderProcessScope::vscode, close.log, "relay-support",
                                       {close.dir / "microsoft vs code" / ""}, kShort);
            }),
            "relay-support blocked: processes still running after forced close: " + expected_line +
                " target_paths=" + (close.dir / "microsoft vs code" / "").string());
  const auto lines = close.lines();
  // Start time 0 names no running process: neither request reaches the pid.
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), sigterm_line(code, false)) != lines.end());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with("local-exe could not open process for termination: " + expected_line +
                            " error='");
  }));
}

// Another account's program that holds a target (a system-wide editor that root patches) is
// never signalled: the close refuses, naming it, its user and the target, before it asks anything
// of the processes it may end.
TEST(BlockingProcessClose, AnotherAccountsProcessOnATargetIsRefusedAndLeftRunning) {
  CloseLog close;
  const fs::path app = close.dir / "cursor";
  NamedProcess mine(app / "cursor");
  NamedProcess theirs(app / "resources" / "cursor-helper");
  const uid_t other = ::getuid() + 1000;
  ScopedProcessTable table([&](std::vector<ProcessTableEntry> entries) {
    std::erase_if(entries, [&](const ProcessTableEntry& entry) {
      return entry.pid != mine.pid() && entry.pid != theirs.pid();
    });
    for (ProcessTableEntry& entry : entries) {
      if (entry.pid == theirs.pid()) entry.uid = other;
    }
    return entries;
  });
  const std::string message = testing::message_of([&] {
    close_cursor_patch_blockers(close.log, {app / "resources", app / "x"}, kShort);
  });
  const std::string user = platform::user_name_of(other);
  EXPECT_EQ(message,
            "cursor-patch refused: another account's process holds a file this step "
            "must replace: " +
                (app / "resources").string() + " is in use by pid=" + std::to_string(theirs.pid()) +
                " name='cursor-helper' reason='cursor' path='" + theirs.program().string() +
                "' user='" + user +
                "'. The installer never closes another account's programs: ask " + user +
                " to close it, then run the installer again. Nothing was closed or "
                "changed.");
  for (const std::string& line : close.lines()) {
    EXPECT_EQ(line.find("close requested"), std::string::npos) << line;
    EXPECT_EQ(line.find("SIGTERM"), std::string::npos) << line;
  }
  EXPECT_EQ(theirs.wait_for_end(0), -1);
  EXPECT_EQ(mine.wait_for_end(0), -1);
  // Without targets the other account's process holds nothing of this step's: only the own one
  // is closed.
  close_scope_processes(ProviderProcessScope::cursor, close.log, "selected-provider-cursor",
                        kShort);
  EXPECT_EQ(mine.wait_for_end(5000), 128 + 15);
  EXPECT_EQ(theirs.wait_for_end(0), -1);
}

TEST(BlockingProcessClose, NothingToClose) {
  CloseLog close;
  ScopedProcessTable own_children;
  NamedProcess code(close.dir / "Microsoft VS Code" / "code");
  close_blocking_processes(ProviderProcessScope::vscode, close.log, "relay-support", {"", ""},
                           kShort);
  close_scope_processes(ProviderProcessScope::codex, close.log, "selected-provider-codex", kShort);
  EXPECT_EQ(close.lines(), (std::vector<std::string>{
                               "relay-support blocking process count before close: 0",
                               "selected-provider-codex blocking process count before close: 0",
                           }));
  EXPECT_EQ(code.wait_for_end(0), -1);
  EXPECT_TRUE(wait_for_blocking_processes_exit(ProviderProcessScope::cursor, {},
                                               std::chrono::milliseconds(0)));
  EXPECT_FALSE(wait_for_blocking_processes_exit(ProviderProcessScope::vscode, {},
                                                std::chrono::milliseconds(30),
                                                std::chrono::milliseconds(5)));
  EXPECT_EQ(format_target_paths({"", "/a", "", "/b c"}), "/a | /b c");
}

}  // namespace
}  // namespace tamrel
