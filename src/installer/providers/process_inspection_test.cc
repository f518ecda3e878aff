/*
 * Checks how a process is matched to a scope and what each inspection returns. The first four
 * tests pass literal names, paths and records, so no process has to run. The next two install a
 * ScopedProcessTable whose callback supplies the table the inspections read, which fixes pids,
 * owners and duplicates exactly. The last test reads the real table, where the test process and
 * its parent are the known points.
 */
#include "installer/providers/process_inspection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/env_paths.h"
#include "platform/process.h"
#include "platform/process_id.h"
#include "platform/testing/platform_overrides.h"
#include "support/installer_test_helpers.h"

namespace tamrel {
namespace {

using platform::ProcessTableEntry;
using platform::testing::ScopedProcessTable;

constexpr auto kCodex = ProviderProcessScope::codex;
constexpr auto kVsCode = ProviderProcessScope::vscode;
constexpr auto kCursor = ProviderProcessScope::cursor;
constexpr auto kRuntime = ProviderProcessScope::tamrel_runtime;
constexpr auto kRelay = ProviderProcessScope::tamrel_relay;

// An empty label means the process is not in the scope. Names match without regard to case or
// outer blanks (" CODE "), and folders match as whole components, so ".codex-old" is not ".codex".
// A plugin cache folder outranks the name: "codex" under .codex/plugins gets the plugin label.
TEST(ProcessInspection, ClassificationByScope) {
  const struct {
    const char* name;
    const char* path;
    ProviderProcessScope scope;
    const char* label;
  } cases[] = {
      {"Codex.exe", "/opt/tools/Codex.exe", kCodex, "codex"},
      {"codex", "", kCodex, "codex"},
      {"node", "/home/u/.codex/plugins/cache/tamrel/node", kCodex, "codex-plugin-cache-process"},
      {"codex", "/home/u/.codex/plugins/tamrel/codex", kCodex, "codex-plugin-cache-process"},
      {"node", "/home/u/.local/share/OpenAI/Codex/bin/node", kCodex, "codex"},
      {"code", "/home/u/.codex-old/code", kCodex, ""},
      {"Code - Insiders.exe", "", kVsCode, "vscode"},
      {" CODE ", "", kVsCode, "vscode"},
      {"electron", "/home/u/.local/share/Programs/Microsoft VS Code/electron", kVsCode, "vscode"},
      {"codium", "/opt/VSCodium/codium", kVsCode, "vscode"},
      // The Linux packages' own names, from folders whose names tell nothing.
      {"code-insiders", "/usr/share/code-insiders/code-insiders", kVsCode, "vscode"},
      {"codium", "/usr/share/codium/codium", kVsCode, "vscode"},
      {"codium", "", kVsCode, "vscode"},
      {"code-insider", "/usr/share/code-insider/code-insider", kVsCode, ""},
      {"codex.exe", "", kVsCode, ""},
      {"Cursor.exe", "/opt/x/Cursor.exe", kCursor, "cursor"},
      {"helper", "/home/u/.local/share/Programs/cursor/helper", kCursor, "cursor"},
      {"CursorUpdater.exe", "/home/u/.local/share/Programs/cursor/CursorUpdater.exe", kCursor, ""},
      {"Update.exe", "/home/u/.local/share/Programs/cursor/Update.exe", kCursor, ""},
      {"cursorx", "/opt/cursorx/cursorx", kCursor, ""},
      {"tamrel-relay.exe", "/var/lib/Tamrel/Relay/bin/tamrel-relay.exe", kRelay, "tamrel-relay"},
      {"tamrel-relay", "/var/lib/Tamrel/Relay/bin/tamrel-relay", kRuntime, ""},
      {"tamrel.exe", "/home/u/bin/tamrel.exe", kRuntime, "tamrel-runtime"},
      {"tamrel", "/home/u/bin/tamrel", kRelay, ""},
      {"tamrel-quarn-send-proxy.exe", "", kRuntime, "tamrel-runtime"},
      {"tamrel-send-proxy", "", kRuntime, "tamrel-runtime"},
      // Past its scope's gate a process gets the general label.
      {"tamrel", "/home/u/tools/cursor/tamrel", kRuntime, "cursor"},
      {"code", "/home/u/antigravity/code", kVsCode, "vscode"},
      {"antigravity", "/opt/Antigravity/antigravity", kVsCode, ""},
      {"antigravity", "/opt/Antigravity/antigravity", static_cast<ProviderProcessScope>(7),
       "antigravity"},
      {"bash", "/usr/bin/bash", static_cast<ProviderProcessScope>(7), ""},
  };
  // One assertion serves all rows, so the streamed name, path and scope are what identify a
  // failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_provider_process(c.name, c.path, c.scope), c.label)
        << c.name << " " << c.path << " " << process_scope_name(c.scope);
  }
  EXPECT_EQ(process_scope_name(kRuntime), "tamrel-runtime");
  // The enum has a fixed underlying type, so casting 7 is well defined; a value without an
  // enumerator yields "unknown" and does not throw.
  EXPECT_EQ(process_scope_name(static_cast<ProviderProcessScope>(7)), "unknown");
}

// An updater needs both an updater's name and a Cursor folder: update.exe in /opt/tools fails on
// the folder, Cursor in its own folder fails on the name, and an unknown path fails too.
TEST(ProcessInspection, CursorUpdaters) {
  const struct {
    const char* name;
    const char* path;
    bool updater;
  } cases[] = {
      {"inno_updater.exe", "/home/u/.local/share/Programs/Cursor/tools/inno_updater.exe", true},
      {"cursorupdater", "/opt/apps/cursor/cursorupdater", true},
      {"update.exe", "/opt/tools/update.exe", false},
      {"Cursor", "/opt/apps/cursor/Cursor", false},
      {"update.exe", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_cursor_updater_process(c.name, c.path), c.updater) << c.name << " " << c.path;
  }
}

// Matching ignores case and a trailing slash but respects component ends, so /Apps/CursorX is not
// under /Apps/Cursor/. No targets at all means everything blocks, even a process with an unknown
// path. A list holding just "" and "/" blocks nothing, since the root would otherwise take in
// every image.
TEST(ProcessInspection, TargetPaths) {
  auto record = [](const char* path) { return ProviderProcessRecord{7, "Cursor", path, "cursor"}; };
  const struct {
    const char* image;
    PathList targets;
    bool blocks;
  } cases[] = {
      {"/apps/cursor/Cursor", {"/Apps/Cursor/"}, true},
      {"/Apps/CursorX/Cursor", {"/Apps/Cursor/"}, false},
      {"/Apps/Cursor", {"/Apps/Cursor"}, true},
      {"/Apps/Cursor/Cursor", {"/Apps/Cursor/Cursor"}, true},
      {"/Apps/Cursor/Cursor2", {"/Apps/Cursor/Cursor"}, false},
      {"/Apps/Cursor/Cursor", {"/Other", "/apps/"}, true},
      {"", {"/Apps/Cursor"}, false},
      {"", {}, true},
      {"/Apps/Cursor/Cursor", {}, true},
      {"/Apps/Cursor/Cursor", {"", "/"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_blocks_targets(record(c.image), c.targets), c.blocks) << c.image;
  }
}

// An unknown path drops the whole path field instead of printing empty quotes. The id 4000000000
// is above the signed 32-bit maximum of 2147483647, so a signed conversion would show up as
// -294967296.
TEST(ProcessInspection, ProcessLines) {
  EXPECT_EQ(format_process_line({42, "code", "/opt/vs code/code", "vscode", 5, 0}),
            "pid=42 name='code' reason='vscode' path='/opt/vs code/code' user='root'");
  EXPECT_EQ(format_process_line({42, "code", "", "vscode", 5, 0}),
            "pid=42 name='code' reason='vscode' user='root'");
  // An account without a name is named by its id.
  EXPECT_EQ(format_process_line({42, "code", "", "vscode", 5, 4000000000u}),
            "pid=42 name='code' reason='vscode' user='uid 4000000000'");
}

TEST(ProcessInspection, OneRecordPerPidInPidOrder) {
  // The entries must carry the test's own real user id, or the inspections would filter them all
  // out.
  const uid_t me = ::getuid();
  ScopedProcessTable table([me](std::vector<ProcessTableEntry>) {
    return std::vector<ProcessTableEntry>{
        {900, 1, 5, "cursor", "/opt/cursor/cursor", me},
        {30, 1, 5, "code", "/opt/code/code", me},
        {900, 1, 5, "cursor", "/opt/cursor/cursor", me},
        {31, 1, 5, "update", "/opt/cursor/update", me},
        {12, 1, 5, "bash", "/usr/bin/bash", me},
    };
  });
  const auto cursor = inspect_provider_processes(kCursor);
  ASSERT_EQ(cursor.size(), 1u);
  EXPECT_EQ(cursor[0].pid, 900u);
  const auto updaters = find_cursor_updater_processes();
  ASSERT_EQ(updaters.size(), 1u);
  EXPECT_EQ(updaters[0].reason, "cursor-updater");
  // Cursor is running as pid 900, but its image is not under /opt/other, so the target filter
  // removes it.
  const auto blocking = inspect_blocking_processes(kCursor, {"/opt/other"});
  EXPECT_TRUE(blocking.empty());
  EXPECT_EQ(inspect_provider_processes(kVsCode).size(), 1u);
}

// Another account's processes are in no list, whatever their names: only named, as blockers of
// given targets.
TEST(ProcessInspection, OnlyTheInstallingAccountsProcessesAreListed) {
  const uid_t me = ::getuid();
  // Any id different from the caller's will do here.
  const uid_t other = me + 1000;
  ScopedProcessTable table([&](std::vector<ProcessTableEntry>) {
    return std::vector<ProcessTableEntry>{
        {40, 1, 5, "codex", "/opt/codex/codex", other},
        {41, 1, 5, "code", "/usr/share/code/code", other},
        {42, 1, 5, "cursorupdater", "/opt/cursor/cursorupdater", other},
        {43, 1, 5, "tamrel", "/home/u/.tamrel/bin/tamrel", other},
        {44, 1, 5, "code", "/home/me/code/code", me},
    };
  });
  // Pids 40, 43 and 42 would each match by name, so the owner alone keeps these three lists empty.
  EXPECT_TRUE(inspect_provider_processes(kCodex).empty());
  EXPECT_TRUE(inspect_provider_processes(kRuntime).empty());
  EXPECT_TRUE(find_cursor_updater_processes().empty());
  const auto code = inspect_provider_processes(kVsCode);
  ASSERT_EQ(code.size(), 1u);
  EXPECT_EQ(code[0].pid, 44u);
  EXPECT_EQ(code[0].uid, me);
  // Pid 41 lies under the target but has another owner; pid 44 has the right owner but lies
  // elsewhere.
  EXPECT_TRUE(inspect_blocking_processes(kVsCode, {"/usr/share/code"}).empty());

  const auto others = inspect_other_accounts_blocking_processes(kVsCode, {"/usr/share/code"});
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].pid, 41u);
  EXPECT_EQ(others[0].uid, other);
  // An empty target list means none here, the reverse of inspect_blocking_processes, where it
  // means all.
  EXPECT_TRUE(inspect_other_accounts_blocking_processes(kVsCode, {}).empty());
  EXPECT_TRUE(inspect_other_accounts_blocking_processes(kVsCode, {"/usr/share/codium"}).empty());
}

TEST(ProcessInspection, TheRealTableLeavesOutTheCaller) {
  std::vector<ProcessTableEntry> entries;
  // A true result signals failure, and the checks below need a filled table.
  ASSERT_FALSE(platform::process_table(entries));
  const auto self = static_cast<pid_t>(platform::current_process_id());
  bool parent_listed = false;
  for (const auto& entry : entries) {
    EXPECT_NE(entry.pid, self);
    // The parent is a process known without starting one. Finding it shows that the table has real
    // entries; the check against self would also pass on an empty table.
    if (entry.pid == getppid()) {
      parent_listed = true;
      EXPECT_EQ(entry.uid, ::getuid()) << "the parent runs as the test does";
    }
  }
  EXPECT_TRUE(parent_listed);
  // A path query by pid still works for the caller, although the table omits it.
  EXPECT_EQ(query_process_image_path(static_cast<std::uint32_t>(self)),
            platform::current_executable_path().string());
}

}  // namespace
}  // namespace tamrel
