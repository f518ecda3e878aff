/*
 * Checks the lifecycle file from both sides: the exact text the writer produces and the reader's
 * view of it, then the gate's answers over good, unfinished and damaged files. The last test
 * covers how an executable is picked from running processes and which scopes get a file. Each
 * fixture has its own temporary directory and log, so cases share no state. Log expectations look
 * at the newest line, so they must follow directly after the call they check.
 */
#include "installer/providers/app_lifecycle_state.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/process_id.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct LifecycleFixture {
  TempDir dir;
  InstallerLayout layout;
  testing::CapturedStdout capture;
  // Members are built in declaration order, so dir has to stay above log, whose initializer uses
  // it.
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "lifecycle");
  // Sets only the path and creates no directory, so the writer has to make root/status by itself.
  LifecycleFixture() { layout.install_root = dir / "root"; }
  fs::path state_file(const std::string& scope) const {
    return provider_app_lifecycle_state_path(layout, scope);
  }
  std::string last_line() {
    // The lines are read back from the file on disk, so text still buffered in the stream would be
    // missed without the flush.
    log.stream.flush();
    const auto lines = testing::helper_log_texts(log.log_path);
    // Calling back() on an empty vector is undefined, so an empty log gives empty text and the
    // comparison simply fails.
    return lines.empty() ? std::string() : lines.back();
  }
};

TEST(AppLifecycleState, WrittenTextAndItsReading) {
  LifecycleFixture f;
  ProviderAppLifecycleState state;
  state.scope = "vscode";
  state.detected_was_running = true;
  state.executable = "/opt/Microsoft VS Code/code";
  // closed_by_installer keeps its false default while close_attempted is true, so a mix-up of the
  // two flags would show in the text and after reading.
  state.close_attempted = true;
  state.close_status = "ready";
  state.restart_status = "not_required";
  write_provider_app_lifecycle_state(f.layout, state, f.log);

  EXPECT_EQ(f.state_file("vscode"), f.dir / "root/status/provider-app-lifecycle-vscode.json");
  const std::string text = read_file(f.state_file("vscode"));
  // Only the timestamp is a pattern. regex_match must cover the whole text, so member order,
  // indentation, the missing last comma and the final line break are all fixed.
  const std::regex golden(
      "\\{\n"
      "  \"scope\": \"vscode\",\n"
      "  \"detected_was_running\": \"true\",\n"
      "  \"executable\": \"/opt/Microsoft VS Code/code\",\n"
      "  \"application_user_model_id\": \"\",\n"
      "  \"package_family_name\": \"\",\n"
      "  \"close_attempted\": \"true\",\n"
      "  \"closed_by_installer\": \"false\",\n"
      "  \"close_status\": \"ready\",\n"
      "  \"restart_status\": \"not_required\",\n"
      "  \"updated_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n"
      "\\}\n");
  EXPECT_TRUE(std::regex_match(text, golden)) << text;
  // The two packaged-app members stand in the file as empty strings but are absent from this line,
  // because packaged_app_fields drops empty ones.
  EXPECT_EQ(f.last_line(),
            "PROVIDER_APP_LIFECYCLE_STATE_WRITTEN scope=vscode detected_was_running=true "
            "close_attempted=true closed_by_installer=false close_status=ready "
            "restart_status=not_required executable=/opt/Microsoft VS Code/code path=" +
                f.state_file("vscode").string());

  const auto read = read_provider_app_lifecycle_state(f.layout, "vscode");
  EXPECT_TRUE(read.detected_was_running);
  EXPECT_EQ(read.executable, fs::path("/opt/Microsoft VS Code/code"));
  EXPECT_TRUE(read.close_attempted);
  EXPECT_FALSE(read.closed_by_installer);
  EXPECT_EQ(read.close_status, "ready");
  EXPECT_EQ(read.restart_status, "not_required");
}

TEST(AppLifecycleState, MutationGate) {
  // Each row gives the file text, the gate's answer and the rest of its log line. Rows that pass
  // the scope check log the flag and status as read, so "no close_status" ends in a bare
  // "close_status=". Rows that fail it log the exception text instead: the cut-off JSON yields an
  // empty scope, hence "actual=" with nothing after it.
  const struct {
    const char* name;
    const char* file_text;  // nullptr: no file
    bool ready;
    const char* line_tail;  // after "PROVIDER_APP_MUTATION_GATE scope=cursor "
  } cases[] = {
      {"fresh", nullptr, false, "ready=false close_attempted=false close_status=pending"},
      {"nothing was running",
       R"({"scope":"cursor","close_attempted":"true","closed_by_installer":"false","close_status":"ready","restart_status":"not_required"})",
       true, "ready=true close_attempted=true close_status=ready"},
      {"blocked", R"({"scope":"cursor","close_attempted":"true","close_status":"blocked"})", false,
       "ready=false close_attempted=true close_status=blocked"},
      {"still closing", R"({"scope":"cursor","close_attempted":"true","close_status":"closing"})",
       false, "ready=false close_attempted=true close_status=closing"},
      {"literal true", R"({"scope":"cursor","close_attempted":true,"close_status":"ready"})", true,
       "ready=true close_attempted=true close_status=ready"},
      {"flag in another case",
       R"({"scope":"cursor","close_attempted":"True","close_status":"ready"})", false,
       "ready=false close_attempted=false close_status=ready"},
      {"no close_status", R"({"scope":"cursor","close_attempted":"true"})", false,
       "ready=false close_attempted=true close_status="},
      {"other scope", R"({"scope":"vscode","close_attempted":"true","close_status":"ready"})",
       false,
       "ready=false detail=provider app lifecycle state scope mismatch; expected=cursor "
       "actual=vscode"},
      {"not JSON", "{\"scope\":\"cursor\",", false,
       "ready=false detail=provider app lifecycle state scope mismatch; expected=cursor actual="},
  };
  for (const auto& c : cases) {
    LifecycleFixture f;
    if (c.file_text == nullptr) {
      // The "fresh" row uses the real recorder with no processes, so it checks that the default
      // record itself keeps the gate shut.
      record_detected_provider_app(f.layout, ProviderProcessScope::cursor, {}, f.log);
    } else {
      // Writing the text directly allows forms the writer does not produce, such as a literal
      // true, "True" or a missing member.
      write_file(f.state_file("cursor"), c.file_text);
    }
    EXPECT_EQ(check_provider_app_mutation_gate(f.layout, "cursor", f.log), c.ready) << c.name;
    EXPECT_EQ(f.last_line(), std::string("PROVIDER_APP_MUTATION_GATE scope=cursor ") + c.line_tail)
        << c.name;
  }

  // No file at all differs from a fresh record: the read throws, and the gate reports the message
  // as its detail.
  LifecycleFixture missing;
  const std::string message = "provider app lifecycle state is missing for scope=codex path=" +
                              missing.state_file("codex").string();
  EXPECT_FALSE(check_provider_app_mutation_gate(missing.layout, "codex", missing.log));
  EXPECT_EQ(missing.last_line(),
            "PROVIDER_APP_MUTATION_GATE scope=codex ready=false detail=" + message);
  // The direct read throws the same text, which shows that the gate passes the reader's message on
  // and that only the gate swallows the exception.
  EXPECT_EQ(
      testing::message_of([&] { read_provider_app_lifecycle_state(missing.layout, "codex"); }),
      message);
}

TEST(AppLifecycleState, ApplicationExecutableAndIdentity) {
  LifecycleFixture f;
  const fs::path code = f.dir / "Microsoft VS Code" / "Code";
  const fs::path insiders = f.dir / "Microsoft VS Code Insiders" / "code - insiders";
  // Empty files are enough, since the search checks only that a regular file exists.
  write_file(code, "");
  write_file(insiders, "");
  const std::vector<ProviderProcessRecord> vscode{
      {10, "code", "", "vscode"},                                      // no path
      {11, "code", (f.dir / "vanished" / "code").string(), "vscode"},  // file gone
      {12, "code - insiders", insiders.string(), "vscode"},
      {13, "Code", code.string(), "vscode"},
  };
  // The preferred program wins over a lower pid.
  EXPECT_EQ(find_provider_app_executable(ProviderProcessScope::vscode, vscode), code);
  // Without pid 13 no "code" record has a usable file, so the search falls through to the second
  // name and finds pid 12.
  EXPECT_EQ(
      find_provider_app_executable(ProviderProcessScope::vscode, {vscode[0], vscode[1], vscode[2]}),
      insiders);
  // Nothing in the list is named "cursor", while the runtime scope on the next line has no program
  // names to look for. Both end in an empty path.
  EXPECT_EQ(find_provider_app_executable(ProviderProcessScope::cursor, vscode), fs::path());
  EXPECT_EQ(find_provider_app_executable(ProviderProcessScope::tamrel_runtime, vscode), fs::path());

  // A running Codex is recorded with no identity and no warning line of its own.
  const auto self = static_cast<std::uint32_t>(platform::current_process_id());
  // The record has no path, so detected_was_running must come from the list being non-empty and
  // not from a found executable.
  record_detected_provider_app(f.layout, ProviderProcessScope::codex,
                               {{self, "codex", "", "codex"}}, f.log);
  f.log.stream.flush();
  for (const std::string& line : testing::helper_log_texts(f.log.log_path)) {
    EXPECT_FALSE(line.starts_with("PROVIDER_APP_IDENTITY")) << line;
  }
  const auto codex = read_provider_app_lifecycle_state(f.layout, "codex");
  EXPECT_TRUE(codex.detected_was_running);
  EXPECT_EQ(codex.application_user_model_id, "");
  EXPECT_EQ(codex.close_status, "pending");

  // No file for the scopes without an application.
  record_detected_provider_app(f.layout, ProviderProcessScope::tamrel_runtime, vscode, f.log);
  EXPECT_FALSE(fs::exists(f.state_file("tamrel-runtime")));
}

}  // namespace
}  // namespace tamrel
