/*
 * Checks the patch status gates against small documents written to temporary folders. Where a gate
 * resolves its own default path, the test first points LOCALAPPDATA at a fresh folder, so it
 * starts without documents and leaves the real state root alone. The document tables overwrite one
 * status file row by row and compare the verdict together with the exact detail text. The install
 * root test hands its paths in directly and needs no environment.
 */
#include "providers/vscode/patch_status_gates.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(PatchStatusGates, CursorAndVsCodeReadTheirDocuments) {
  TempDir dir;
  ScopedEnv root("LOCALAPPDATA", dir.path().string());
  std::string detail = "untouched";
  // No document has been written yet, which counts as healthy, and a healthy answer must leave the
  // caller's text as it was.
  EXPECT_FALSE(check_cursor_patch_unhealthy(&detail));
  EXPECT_EQ(detail, "untouched");

  struct Case {
    const char* document;
    bool unhealthy;
    const char* detail;
  };
  // In row order: another provider's document is ignored; case and padding do not matter for the
  // verdict but stay in the text, hence the double space; an empty patch_status still takes
  // precedence over the failing status beside it; healthy set to false does not count by itself;
  // an empty check list is left out of the text; without patch_status the status member decides,
  // and a list of checks is appended as compact JSON.
  const Case cursor_cases[] = {
      {R"({"provider":"cursor_cli","patch_status":"fatal"})", false, ""},
      {R"({"patch_status":" FATAL "})", true, "Cursor patch status is  FATAL "},
      {R"({"patch_status":"","status":"failed"})", false, ""},
      {R"({"patch_status":"patched","healthy":false})", false, ""},
      {R"({"provider":"cursor","patch_status":"verification_failed","fatal_reason":"r","failing_required_checks":"","diagnostic_log_path":"/l"})",
       true, "Cursor patch status is verification_failed: r log=/l"},
      {R"({"status":"failed","failing_required_checks":["a","b"]})", true,
       R"(Cursor patch status is failed failing_required_checks=["a","b"])"},
  };
  for (const Case& c : cursor_cases) {
    write_file(cursor_patch_status_path(), c.document);
    // Starts empty for each row because a healthy document writes nothing; a shared string would
    // carry over the text of the row before.
    std::string text;
    EXPECT_EQ(check_cursor_patch_unhealthy(&text), c.unhealthy) << c.document;
    EXPECT_EQ(text, c.detail) << c.document;
  }
  write_file(
      vscode_patch_status_path(),
      R"({"provider":"vscode_copilot_backed","patch_status":"ambiguous","failing_required_checks":"x"})");
  // The string still holds "untouched", so the comparison below also shows that the text is
  // replaced and not appended to. The plain string "x" given as failing checks does not appear in
  // it.
  EXPECT_TRUE(check_vscode_copilot_patch_unhealthy(&detail));
  EXPECT_EQ(detail, "VS Code Copilot-backed patch status is ambiguous");
}

TEST(PatchStatusGates, OneWordListForEveryProvider) {
  struct Case {
    const char* word;
    bool unhealthy;
  };
  // The Copilot CLI patcher's refusals count for every provider; near spellings do not.
  const Case cases[] = {
      {"fatal", true},          {"failed", true},
      {"ambiguous", true},      {"missing_target", true},
      {"missing_end", true},    {"unsupported_target", true},
      {"patch_failed", true},   {"verification_failed", true},
      {" Missing_End\t", true}, {"missing-end", false},
      {"missing_ends", false},  {"unsupported", false},
      {"patched", false},       {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(patch_status_is_unhealthy(c.word), c.unhealthy) << c.word;
  }
  // The same words must also count when they arrive through a document and its gate. Here the
  // gates run without a detail string.
  TempDir dir;
  ScopedEnv root("LOCALAPPDATA", dir.path().string());
  write_file(cursor_patch_status_path(), R"({"patch_status":"unsupported_target"})");
  write_file(vscode_patch_status_path(), R"({"patch_status":"missing_end"})");
  EXPECT_TRUE(check_cursor_patch_unhealthy());
  EXPECT_TRUE(check_vscode_copilot_patch_unhealthy());
}

// With `--install-root` the installer writes its documents below that root, where the
// installed program sits in "bin".
TEST(PatchStatusGates, InstalledProgramReadsItsInstallRoot) {
  TempDir dir;
  const fs::path fallback = dir / "state" / "status" / "copilot-cli-patch.json";
  const fs::path installed = dir / "root" / "status" / "copilot-cli-patch.json";
  write_file(installed, "{}");
  // This root has a status folder but only a document of another name, so a program in its bin
  // folder must still get the fallback.
  write_file(dir / "other" / "status" / "cursor-patch.json", "{}");
  struct Case {
    fs::path program;
    fs::path expected;
  };
  // Only a parent folder named exactly "bin" leads to the install root: "binx" and a program
  // directly in the root do not, and neither does an empty program path. The program's own name
  // plays no part.
  const Case cases[] = {
      {dir / "root" / "bin" / "tamrel", installed},
      {dir / "root" / "bin" / "tamrel-api-service", installed},
      {dir / "root" / "tamrel", fallback},
      {dir / "root" / "binx" / "tamrel", fallback},
      {dir / "other" / "bin" / "tamrel", fallback},
      {fs::path(), fallback},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(patch_status_path_for(c.program, fallback), c.expected) << c.program;
  }
  // A folder in the document's place is no document.
  fs::remove(installed);
  fs::create_directories(installed);
  EXPECT_EQ(patch_status_path_for(dir / "root" / "bin" / "tamrel", fallback), fallback);
}

TEST(PatchStatusGates, CopilotCliReadsTheInstallerStatusDocument) {
  TempDir dir;
  ScopedEnv root("LOCALAPPDATA", dir.path().string());
  // Spelled out instead of taken from copilot_cli_patch_status_path(), so the test also pins the
  // place on disk.
  const auto status_file = dir.path() / "Tamrel" / "status" / "copilot-cli-patch.json";

  std::string message = "untouched";
  EXPECT_FALSE(check_copilot_cli_patch_unhealthy(&message));
  EXPECT_EQ(message, "untouched");

  struct Case {
    const char* document;
    bool unhealthy;
    const char* message;
  };
  // Beyond the rules shared with the other gates, the rows show that an empty fatal_reason drops
  // its colon while the log path stays, and that an array or text that is not JSON counts as
  // healthy.
  const Case cases[] = {
      {R"({"patch_status":" Failed "})", true, "Copilot CLI metadata patch status is  Failed "},
      {R"({"patch_status":"ok","status":"failed"})", false, ""},
      {R"({"status":"missing_end"})", true, "Copilot CLI metadata patch status is missing_end"},
      {R"({"provider":"vscode_copilot_backed","patch_status":"fatal"})", false, ""},
      {R"({"patch_status":"verification_failed"})", true,
       "Copilot CLI metadata patch status is verification_failed"},
      {R"({"provider":"copilot_cli","patch_status":"fatal","fatal_reason":"no anchor",)"
       R"("diagnostic_log_path":"/tmp/p.log"})",
       true, "Copilot CLI metadata patch status is fatal: no anchor log=/tmp/p.log"},
      {R"({"patch_status":"patch_failed","fatal_reason":"","diagnostic_log_path":"/l"})", true,
       "Copilot CLI metadata patch status is patch_failed log=/l"},
      {R"({"patch_status":""})", false, ""},
      {R"(["patch_status","fatal"])", false, ""},
      {"not json", false, ""},
  };
  for (const Case& c : cases) {
    write_file(status_file, c.document);
    // A healthy row leaves the string alone, so the message of the row before has to be cleared
    // first.
    message.clear();
    EXPECT_EQ(check_copilot_cli_patch_unhealthy(&message), c.unhealthy) << c.document;
    EXPECT_EQ(message, c.message) << c.document;
  }
  // An unhealthy document with a null detail pointer must still give the verdict.
  write_file(status_file, R"({"patch_status":"ambiguous"})");
  EXPECT_TRUE(check_copilot_cli_patch_unhealthy(nullptr));
}

}  // namespace
}  // namespace tamrel
