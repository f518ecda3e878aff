/*
 * Writes status documents into a temporary folder and compares them with text spelled out by hand,
 * so member order, indent, commas and quoting are all pinned. LOCALAPPDATA points into that
 * folder, which sends the default status paths there, and the health checks called after a write
 * look at the same place. The time stamp is the one part that changes between runs, and it is
 * checked for its form and then replaced before comparing. Log lines are read back from the helper
 * log file after a flush.
 */
#include "installer/patching/patch_status.h"

#include <regex>

#include <gtest/gtest.h>

#include "providers/vscode/patch_status_gates.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::helper_log_texts;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class PatchStatus : public ::testing::Test {
 protected:
  PatchStatus()
      : state(dir / "state"),
        env("LOCALAPPDATA", (dir / "state").string()),
        log(open_helper_log(dir.path() / "logs", {}, "test")) {}

  // The document with its time stamp replaced by "T", after checking its form.
  static std::string stamped(const fs::path& path) {
    const std::string text = read_file(path);
    // A stamp in any other form is not matched, so the text stays as it was and the comparison
    // with "T" fails. That is how the form gets checked. The expression is static and so compiled
    // only once.
    static const std::regex stamp(R"("updated_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
    return std::regex_replace(text, stamp, "\"updated_at\": \"T\"");
  }
  // The expected head of a document. It ends in a comma and a line feed, so the caller has to go
  // on with at least one more member. The reason is pasted in without escaping, so pass only text
  // that JSON quoting leaves alone; the reason with a tab is searched for separately.
  std::string common(const std::string& provider, const std::string& component,
                     const std::string& status, bool healthy, const std::string& reason) {
    return "{\n  \"schema_version\": \"1\",\n  \"provider\": \"" + provider +
           "\",\n  \"component\": \"" + component + "\",\n  \"patch_status\": \"" + status +
           "\",\n  \"healthy\": " + (healthy ? "true" : "false") +
           ",\n  \"updated_at\": \"T\",\n  \"installer_version\": \"tamrel-installer 0.1.0\",\n"
           "  \"diagnostic_log_path\": \"" +
           log.log_path.string() + "\",\n  \"fatal_reason\": \"" + reason + "\",\n";
  }

  // Members are built in this order and destroyed in reverse. dir has to come first because the
  // others are made from its path, and the log is gone before dir is.
  TempDir dir;
  fs::path state;
  ScopedEnv env;
  InstallerHelperLog log;
};

TEST_F(PatchStatus, CursorDocumentByteForByteAndThroughTheGate) {
  // The values follow the field order of the struct: application root, then the mcp, exec and
  // workbench files. Each path and hash is different, so two swapped members would show up in the
  // comparison.
  const CursorPatchTargets target{"/c/app", "/c/mcp.js", "/c/exec.js", "/c/wb.js"};
  write_cursor_patch_status("patched", true, target, "m1", "m2", "a1", "a2", "w1", "w2", "", log);
  const fs::path path = state / "Tamrel" / "status" / "cursor-patch.json";
  EXPECT_EQ(
      stamped(path),
      common("cursor", "cursor_agent_window_patch", "patched", true, "") +
          "  \"app_root\": \"/c/app\",\n  \"mcp_process_main\": \"/c/mcp.js\",\n"
          "  \"agent_exec_main\": \"/c/exec.js\",\n  \"workbench_glass_main\": \"/c/wb.js\",\n"
          "  \"mcp_hash_before\": \"m1\",\n  \"mcp_hash_after\": \"m2\",\n"
          "  \"agent_exec_hash_before\": \"a1\",\n  \"agent_exec_hash_after\": \"a2\",\n"
          "  \"workbench_hash_before\": \"w1\",\n  \"workbench_hash_after\": \"w2\"\n}\n");
  EXPECT_FALSE(check_cursor_patch_unhealthy());

  // This second write replaces the first document at the same path. The reason holds a raw tab and
  // byte 1, and both must appear in the file as escapes.
  write_cursor_patch_status("fatal", false, {}, "", "", "", "", "", "", "tab\there\x01", log);
  EXPECT_NE(read_file(path).find("\"fatal_reason\": \"tab\\there\\u0001\""), std::string::npos);
  std::string detail;
  EXPECT_TRUE(check_cursor_patch_unhealthy(&detail));
  // The detail is compared only up to the word before the tab, so the check does not depend on how
  // the control characters are shown.
  EXPECT_TRUE(detail.starts_with("Cursor patch status is fatal: tab")) << detail;
  // The log is read back through its file, so lines still in the stream's buffer would be missed
  // without a flush.
  log.stream.flush();
  EXPECT_EQ(helper_log_texts(log.log_path).back(),
            "Cursor patch status written: " + path.string() + " status=fatal");
}

TEST_F(PatchStatus, CopilotCliDocumentWithAndWithoutResult) {
  const fs::path path = dir / "cli.json";
  // With no result, the four members taken from it must still be there, empty or "0".
  write_copilot_cli_patch_status(path, "missing_target", false, "", "", "", std::nullopt, "none",
                                 log);
  const std::string head =
      common("copilot_cli", "copilot_cli_mcp_metadata_patch", "missing_target", false, "none");
  EXPECT_EQ(stamped(path),
            head +
                "  \"app_js\": \"\",\n  \"hash_before\": \"\",\n  \"hash_after\": \"\",\n"
                "  \"interceptor_status\": \"\",\n  \"anchor_count\": \"0\",\n"
                "  \"selected_offset\": \"0\",\n  \"file_size\": \"0\",\n"
                "  \"detail\": \"\"\n}\n");
  // selected_offset is left unset on purpose: its default is the largest 64-bit value, and the
  // check below expects it in full rather than as the "0" of a missing result.
  CopilotCliInterceptorPatchResult result;
  result.status = "needs_patch";
  result.detail = "line\nbreak";
  result.anchor_count = 2;
  result.file_size = 77;
  write_copilot_cli_patch_status(path, "fatal", false, "/x/app.js", "h1", "h2", result, "r", log);
  const std::string text = read_file(path);
  EXPECT_NE(text.find("  \"selected_offset\": \"18446744073709551615\",\n"), std::string::npos);
  EXPECT_NE(text.find("  \"anchor_count\": \"2\",\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("  \"detail\": \"line\\nbreak\"\n}\n"));

  // The default place is the state root's status folder.
  write_copilot_cli_patch_status({}, "canonical", true, "", "", "", std::nullopt, "", log);
  // Nothing in this test creates the status folder, so finding the file also shows that the writer
  // made the folders above it.
  EXPECT_TRUE(fs::is_regular_file(state / "Tamrel" / "status" / "copilot-cli-patch.json"));
}

TEST_F(PatchStatus, VsCodeDocumentAndTheGate) {
  write_vscode_patch_status({}, "fatal", false, "/v/app", "/v/host.js", "/v/sdk.js", "h1", "h2",
                            "s1", "s2", std::nullopt, "broken", log);
  const fs::path path = state / "Tamrel" / "status" / "vscode-patch.json";
  // The seven shared members, with @ where the indent of each later line belongs. The last line
  // has no comma or line feed, because the flat copy goes on with a comma and the nested copy with
  // a closing brace.
  const std::string target =
      "\"app_root\": \"/v/app\",\n@\"agent_host_main\": \"/v/host.js\",\n"
      "@\"copilot_sdk\": \"/v/sdk.js\",\n@\"agent_host_hash_before\": \"h1\",\n"
      "@\"agent_host_hash_after\": \"h2\",\n@\"copilot_sdk_hash_before\": \"s1\",\n"
      "@\"copilot_sdk_hash_after\": \"s2\"";
  // Puts the indent before the first line and at each @, so one text serves for both depths, two
  // spaces and six.
  auto indented = [&](const std::string& spaces) {
    return spaces + std::regex_replace(target, std::regex("@"), spaces);
  };
  EXPECT_EQ(stamped(path),
            common("vscode_copilot_backed", "vscode_mcp_metadata_patch", "fatal", false, "broken") +
                indented("  ") +
                ",\n  \"normal_session_status\": \"\",\n  \"normal_session_anchor_count\": \"0\",\n"
                "  \"normal_session_selected_offset\": \"0\",\n"
                "  \"normal_session_file_size\": \"0\",\n"
                "  \"normal_session_attached_wrapper_count\": \"0\",\n"
                "  \"normal_session_current_wrapper_count\": \"0\",\n"
                "  \"normal_session_legacy_wrapper_count\": \"0\",\n"
                "  \"normal_session_wrappers_removed\": \"0\",\n"
                "  \"normal_session_detail\": \"\",\n  \"targets\": [\n    {\n" +
                indented("      ") + "\n    }\n  ]\n}\n");
  EXPECT_TRUE(check_vscode_copilot_patch_unhealthy());

  VsCodeStructuralPatchResult result;
  result.state = "canonical";
  result.match_count = 1;
  // The same default path is written again, now healthy, so the check that reported trouble above
  // must turn to false.
  write_vscode_patch_status({}, "canonical", true, "", "", "", "", "", "", "", result, "", log);
  EXPECT_NE(read_file(path).find("\"normal_session_selected_offset\": \"18446744073709551615\""),
            std::string::npos);
  EXPECT_FALSE(check_vscode_copilot_patch_unhealthy());
}

TEST_F(PatchStatus, UnwritableFolderLeavesOneWarningAndNoDocument) {
  // A regular file stands where a folder is needed, so creating the path below it fails without
  // relying on permissions.
  write_file(dir / "blocker", "file");
  const fs::path path = dir / "blocker" / "status" / "vscode-patch.json";
  write_vscode_patch_status(path, "fatal", false, "", "", "", "", "", "", "", std::nullopt, "",
                            log);
  EXPECT_FALSE(fs::exists(path));
  log.stream.flush();
  const auto texts = helper_log_texts(log.log_path);
  // Only the start is compared, because the rest is the system's own error text. Being the last
  // line, it also shows that no confirmation followed the warning.
  EXPECT_TRUE(texts.back().starts_with("WARNING could not create VS Code patch status directory: " +
                                       (dir / "blocker" / "status").string() + ": "))
      << texts.back();
}

}  // namespace
}  // namespace tamrel
