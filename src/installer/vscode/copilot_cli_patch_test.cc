/*
 * Checks the interceptor replacement first on strings and then on files. The string tests splice a
 * Copilot CLI app.js fixture into shapes the patch must accept or refuse, and compare the analysis
 * with what applying does to the same text. The file tests run the commands in a temporary folder
 * with redirected environment variables, then compare the patched file, the snapshot, the status
 * document and the helper log. Both levels take the fixture with the canonical method spliced in
 * as the result of a successful patch.
 */
#include "installer/vscode/copilot_cli_patch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/digest.h"
#include "installer/core/installer_entry.h"
#include "providers/vscode/patch_status_gates.h"
#include "support/installer_test_helpers.h"
#include "support/vscode_bundle_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStdout;
using testing::helper_log_texts;
using testing::message_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kAnchor = "createMcpToolCallInterceptor(){";
// The hook call with the session id in its input, which makes an interceptor viable. It is an
// unclosed fragment; the refused shapes below use it to place the hook call inside or outside the
// searched range.
constexpr std::string_view kNative =
    "fat(this.getEffectiveHooks()?.preMcpToolCall,{sessionId:this.agentId??this.sessionId";

// The fixture with its interceptor method replaced by `method` (which runs up to the end
// anchor).
std::string app_js_with(const std::string& method) {
  // The end is searched from the anchor on, so an earlier sendTelemetry would not be taken. The
  // end anchor itself stays in the text, so `method` must not bring its own.
  std::string text = testing::copilot_cli_app_js();
  const std::size_t start = text.find(kAnchor);
  text.replace(start, text.find("sendTelemetry(e){") - start, method);
  return text;
}

std::string canonical_app_js() {
  return app_js_with(canonical_copilot_cli_interceptor());
}

TEST(CopilotCliInterceptor, CanonicalMethodKeepsItsContract) {
  const std::string& method = canonical_copilot_cli_interceptor();
  EXPECT_TRUE(method.starts_with(kAnchor));
  // This covers presence as well as position: for an absent marker find returns npos, the largest
  // size_t, which is not below 1200.
  EXPECT_LT(method.find("tamrelPatch:\"copilot-cli-metadata-v1\""), 1200u);
  EXPECT_NE(method.find("fat(this.getEffectiveHooks()?.preMcpToolCall,"), std::string::npos);
  EXPECT_NE(method.find(",x,this.hookEventEmitter)"), std::string::npos);
}

// Each case is analysed without apply and then applied to the same text, so the reported state and
// the outcome of applying cannot drift apart. A refused state must throw and leave the text as it
// was.
TEST(CopilotCliInterceptor, States) {
  const std::string native = testing::copilot_cli_app_js();
  const std::string no_hook = std::string(kAnchor) + "return null}";
  const std::string filler(1200, ' ');
  struct Case {
    const char* name;
    std::string text;
    const char* status;
    std::uint64_t anchors;
    std::uint64_t selected;  // kNoOffset: none
    // Empty means that the detail is not compared, as in the case with three anchors.
    std::string detail;
    // Otherwise a prefix of the message, so a case may leave out the variable tail.
    std::string apply_error;  // empty: apply succeeds
  };
  // The first anchor has an end but no hook call and the last has neither, so the middle one is
  // the single viable target although three are counted. Searching from no_hook.size() + 1 steps
  // over the first anchor, at 0, to find its offset.
  const std::string three = no_hook + "sendTelemetry(e){}" + native + no_hook;
  const std::string two_viable = native + native;
  // Some refusals depend on distance. With 1200 spaces after the anchor, the hook call lies
  // outside the range searched from it, so nothing is selected. With two adjoining anchors, the
  // first takes 31 characters and a brace follows, so the second starts at 32; the search for the
  // first stops there, and the second is selected before its end is found missing. A hook call
  // behind sendTelemetry still gets the anchor at 0 selected, but the bounds of the method then
  // rule it out.
  const Case cases[] = {
      {"no anchor", "var a=1;", "missing_target", 0, kNoOffset,
       "createMcpToolCallInterceptor anchor was not found",
       "Copilot CLI metadata patch target missing: createMcpToolCallInterceptor anchor was not "
       "found"},
      {"native", native, "needs_patch", 1, native.find(kAnchor),
       "native Copilot CLI interceptor has provider session metadata but does not forward it "
       "into MCP _meta",
       ""},
      {"three anchors, one viable", three, "needs_patch", 3,
       three.find(kAnchor, no_hook.size() + 1), "", ""},
      {"hook call past the window",
       app_js_with(std::string(kAnchor) + filler + std::string(kNative) + "}}"),
       "unsupported_target", 1, kNoOffset,
       "createMcpToolCallInterceptor anchors found=1 but none expose Copilot sessionId and "
       "preMcpToolCall hook input",
       "Copilot CLI metadata patch target unsupported: "},
      {"hook call past the next anchor",
       std::string(kAnchor) + "}" + std::string(kAnchor) + "}" + std::string(kNative),
       "missing_end", 2, kAnchor.size() + 1,
       "sendTelemetry method anchor was not found after createMcpToolCallInterceptor",
       "Copilot CLI metadata patch target end missing: "},
      {"two viable", two_viable, "ambiguous", 2, kNoOffset,
       "viable_session_interceptor_count=2 createMcpToolCallInterceptor anchor_count=2",
       "Copilot CLI metadata patch target ambiguous: viable_session_interceptor_count=2 "
       "createMcpToolCallInterceptor anchor_count=2"},
      {"no end", std::string(kAnchor) + std::string(kNative) + "})", "missing_end", 1, 0,
       "sendTelemetry method anchor was not found after createMcpToolCallInterceptor",
       "Copilot CLI metadata patch target end missing: sendTelemetry method anchor was not "
       "found after createMcpToolCallInterceptor"},
      {"hook call after the end",
       std::string(kAnchor) + "}sendTelemetry(e){" + std::string(kNative), "unsupported_target", 1,
       0,
       "interceptor does not expose Copilot sessionId and preMcpToolCall hook call in the "
       "expected method window",
       "Copilot CLI metadata patch target unsupported: interceptor does not expose"},
      {"older patch",
       app_js_with(std::string(kAnchor) + "tamrelPatch:\"copilot-cli-metadata-v1\";}"),
       "needs_refresh", 1, native.find(kAnchor),
       "existing Tamrel Copilot CLI metadata patch marker found; refreshing canonical body", ""},
      {"canonical", canonical_app_js(), "canonical", 1, native.find(kAnchor),
       "canonical interceptor already installed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because applying edits its argument in place and c.text is still needed for the
    // comparisons.
    std::string text = c.text;
    const CopilotCliInterceptorPatchResult analysis = patch_copilot_cli_interceptor(text, false);
    EXPECT_EQ(text, c.text);
    EXPECT_FALSE(analysis.changed);
    EXPECT_EQ(analysis.status, c.status);
    EXPECT_EQ(analysis.anchor_count, c.anchors);
    EXPECT_EQ(analysis.selected_offset, c.selected);
    EXPECT_EQ(analysis.file_size, c.text.size());
    if (!c.detail.empty()) {
      EXPECT_EQ(analysis.detail, c.detail);
    }

    const std::string error = message_of([&] { apply_copilot_cli_interceptor_patch(text); });
    if (c.apply_error.empty()) {
      EXPECT_EQ(error, "(nothing raised)");
      std::string expected = c.text;
      // The analysis changed nothing, so its offset still fits c.text and the expected text can be
      // built without the patch code. In the canonical case this replaces the method with itself,
      // so the text must come out equal.
      const std::size_t s = analysis.selected_offset;
      expected.replace(s, expected.find("sendTelemetry(e){", s) - s,
                       canonical_copilot_cli_interceptor());
      EXPECT_EQ(text, expected);
    } else {
      EXPECT_TRUE(error.starts_with(c.apply_error)) << error;
      // The throw has to come before the first edit; a caller may still hold and use the string.
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(CopilotCliInterceptor, ApplyVerifiesAndSecondApplyChangesNothing) {
  std::string text = testing::copilot_cli_app_js();
  const auto applied = apply_copilot_cli_interceptor_patch(text);
  EXPECT_TRUE(applied.changed);
  EXPECT_EQ(applied.status, "patched");
  EXPECT_TRUE(applied.detail.ends_with(" into MCP _meta; verification=canonical"));
  // After a change the size is that of the new text, while a mere analysis reports the size of the
  // text it was given.
  EXPECT_EQ(applied.file_size, text.size());
  EXPECT_EQ(text, canonical_app_js());
  const auto again = apply_copilot_cli_interceptor_patch(text);
  EXPECT_EQ(again.status, "canonical");
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(text, canonical_app_js());

  // An older body carries the marker but differs from the canonical one. Its refresh also ends as
  // "patched", so only the detail tells it from a first patch.
  std::string older =
      app_js_with(std::string(kAnchor) + "tamrelPatch:\"copilot-cli-metadata-v1\";}");
  const auto refreshed = apply_copilot_cli_interceptor_patch(older);
  EXPECT_EQ(refreshed.status, "patched");
  EXPECT_TRUE(refreshed.detail.ends_with("refreshing canonical body; verification=canonical"));
}

// Redirects the folders that the commands derive from the environment into `dir`. The order of the
// members matters: `dir` must be built before the ScopedEnv members, whose values are made from
// it, and it is destroyed after them.
class CopilotCliFilePatch : public ::testing::Test {
 protected:
  fs::path state_root() const { return dir / "state" / "Tamrel"; }
  fs::path status_folder() const { return state_root() / "status"; }
  fs::path status_file() const { return status_folder() / "copilot-cli-patch.json"; }
  // Parsed from disk at each call, so it shows the document of the latest run that wrote to the
  // default place.
  nlohmann::json status() const { return nlohmann::json::parse(read_file(status_file())); }
  // Goes through the command table as a command line would, whereas some tests call the command
  // function directly with their own log.
  int run(const Arguments& args) { return run_installer(args, installer_command_table()); }
  Arguments with_log(Arguments args) const {
    args.push_back("--log-dir");
    args.push_back((dir / "logs").string());
    return args;
  }

  CapturedStdout out;
  TempDir dir;
  ScopedEnv state{"LOCALAPPDATA", (dir / "state").string()};
  ScopedEnv roaming{"APPDATA", (dir / "roaming").string()};
  ScopedEnv path{"PATH", (dir / "bin").string()};
  ScopedEnv program_files{"ProgramFiles", std::nullopt};
  ScopedEnv program_files_x86{"ProgramFiles(x86)", std::nullopt};
};

TEST_F(CopilotCliFilePatch, PatchSnapshotStatusAndSecondRun) {
  const fs::path app = dir / "cli" / "app.js";
  const std::string original = testing::copilot_cli_app_js();
  write_file(app, original);
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "test");

  // The missing option is noticed before anything is written, so not even the status folder
  // appears.
  EXPECT_EQ(patch_copilot_cli_file({"--command=patch-copilot-cli-file"}, log), 2);
  EXPECT_FALSE(fs::exists(status_folder()));

  ASSERT_EQ(
      patch_copilot_cli_file({"--command=patch-copilot-cli-file", "--path", app.string()}, log), 0);
  // The snapshot name is built from the hash of the content before the patch, so the original must
  // be hashed here, not the file as it is afterwards.
  const std::string hash = sha256_hex(original);
  const fs::path snapshot =
      state_root() / "installer-snapshots" / "copilot-cli" / (hash.substr(0, 16) + "-app.js");
  EXPECT_EQ(copilot_cli_snapshot_path(app, hash), snapshot);
  EXPECT_EQ(read_file(snapshot), original);
  EXPECT_EQ(read_file(app), canonical_app_js());
  nlohmann::json doc = status();
  EXPECT_EQ(doc["patch_status"], "patched");
  EXPECT_EQ(doc["healthy"], true);
  EXPECT_EQ(doc["app_js"], app.string());
  EXPECT_EQ(doc["hash_before"], hash);
  EXPECT_EQ(doc["hash_after"], sha256_hex(canonical_app_js()));
  EXPECT_EQ(doc["interceptor_status"], "patched");
  EXPECT_EQ(doc["anchor_count"], "1");
  EXPECT_EQ(doc["file_size"], std::to_string(canonical_app_js().size()));
  EXPECT_FALSE(check_copilot_cli_patch_unhealthy());

  // Removed so that a snapshot taken by the second run would show; otherwise the one left by the
  // first run would hide it.
  fs::remove(snapshot);
  ASSERT_EQ(patch_copilot_cli_file({"--path=" + app.string()}, log), 0);
  EXPECT_FALSE(fs::exists(snapshot)) << "nothing changed, so no snapshot";
  doc = status();
  EXPECT_EQ(doc["patch_status"], "canonical");
  EXPECT_EQ(doc["hash_before"], doc["hash_after"]);
  const auto lines = helper_log_texts(log.log_path);
  // `patched` counts two different lines of the first run, the PATCHED line and the snapshot line,
  // hence 2. The second run adds to `already` alone, since its line begins with ALREADY and does
  // not match the PATCHED prefix.
  int patched = 0, already = 0;
  for (const auto& line : lines) {
    if (line.starts_with(
            "PATCHED copilot-cli.createMcpToolCallInterceptor status=patched anchors=1"))
      ++patched;
    if (line.starts_with(
            "ALREADY PATCHED copilot-cli.createMcpToolCallInterceptor status=canonical"))
      ++already;
    if (line.starts_with("COPILOT_CLI_PATCH_SNAPSHOT source=" + app.string() +
                         " snapshot=" + snapshot.string()))
      ++patched;
  }
  EXPECT_EQ(patched, 2);
  EXPECT_EQ(already, 1);
}

TEST_F(CopilotCliFilePatch, UnknownShapeFailsLoudlyAndLeavesTheFile) {
  const fs::path app = dir / "cli" / "app.js";
  // Has the anchor and the end but no hook call, so the method can be delimited and must still be
  // refused.
  const std::string foreign = std::string(kAnchor) + "return 1}sendTelemetry(e){}";
  write_file(app, foreign);
  const fs::path status_path = dir / "elsewhere" / "cli.json";
  ASSERT_EQ(run(with_log({"--command=patch-copilot-cli-file", "--path", app.string(),
                          "--status-path", status_path.string()})),
            1);
  EXPECT_EQ(read_file(app), foreign);
  // The refusal comes before the snapshot step, so a file that is not going to change leaves no
  // copy behind.
  EXPECT_FALSE(fs::exists(state_root() / "installer-snapshots"));
  const auto doc = nlohmann::json::parse(read_file(status_path));
  EXPECT_EQ(doc["patch_status"], "fatal");
  EXPECT_EQ(doc["healthy"], false);
  // Both hashes are those of the untouched file, which records that the failure changed nothing.
  EXPECT_EQ(doc["hash_before"], sha256_hex(foreign));
  EXPECT_EQ(doc["hash_after"], sha256_hex(foreign));
  // The refusal is thrown, so there is no patch result to take a status from.
  EXPECT_EQ(doc["interceptor_status"], "");
  EXPECT_TRUE(doc["fatal_reason"].get<std::string>().starts_with(
      "Copilot CLI metadata patch target unsupported: createMcpToolCallInterceptor anchors "
      "found=1"));

  // A missing file fails the same way, with empty hashes.
  ASSERT_EQ(run(with_log({"patch-copilot-cli-file", "--path", (dir / "none.js").string()})), 1);
  // This run had no --status-path, so its document is in the default place, where the gate checked
  // below looks as well.
  EXPECT_EQ(status()["patch_status"], "fatal");
  EXPECT_EQ(status()["hash_before"], "");
  EXPECT_TRUE(check_copilot_cli_patch_unhealthy());
  ASSERT_EQ(run(with_log({"patch-copilot-cli-file"})), 2);
}

TEST_F(CopilotCliFilePatch, StepOverDiscoveredTargets) {
  // Nothing installed: the error, and no status document that would refuse the CLI.
  fs::create_directories(status_folder());
  // Unlike the command for a single file, which leaves a "fatal" document, finding no target at
  // all leaves the folder empty.
  EXPECT_EQ(run(with_log({"patch-copilot-cli"})), 1);
  EXPECT_TRUE(fs::is_empty(status_folder()));
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "test");
  EXPECT_EQ(message_of([&] { install_copilot_cli_patch(log, {}); }),
            "Copilot CLI metadata patch failed: no Copilot CLI app.js target was discovered.");
  EXPECT_TRUE(fs::is_empty(status_folder()));

  // Discovery is led here through the redirected APPDATA: an npm package folder with its
  // package.json, and the app.js to patch in a platform package nested inside it.
  const fs::path package = dir / "roaming" / "npm" / "node_modules" / "@github" / "copilot";
  write_file(package / "package.json", R"({"name":"@github/copilot","version":"1.0.0"})");
  const fs::path app = package / "node_modules" / "@github" / "copilot-linux-x64" / "app.js";
  write_file(app, testing::copilot_cli_app_js());
  EXPECT_EQ(run(with_log({"patch-copilot-cli"})), 0);
  EXPECT_EQ(read_file(app), canonical_app_js());
  EXPECT_EQ(status()["patch_status"], "patched");

  write_file(app, std::string(kAnchor) + "}sendTelemetry(e){}");
  const fs::path custom = dir / "custom" / "status.json";
  // The exception names the target that failed; the "fatal" document has already been written to
  // the custom path when it is thrown.
  EXPECT_EQ(message_of([&] { install_copilot_cli_patch(log, custom); }),
            "Copilot CLI metadata patch failed for target: " + app.string());
  EXPECT_EQ(nlohmann::json::parse(read_file(custom))["patch_status"], "fatal");
}

}  // namespace
}  // namespace tamrel
