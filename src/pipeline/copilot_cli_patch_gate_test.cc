/*
 * Writes status documents into a temporary state root and checks both the verdict and the exact
 * message, from no file at all to text that is not JSON.
 */
#include "pipeline/copilot_cli_patch_gate.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(CopilotCliPatchGate, ReadsTheInstallerStatusDocument) {
  TempDir dir;
  ScopedEnv root("LOCALAPPDATA", dir.path().string());
  const auto status_file = dir.path() / "Tamrel" / "status" / "copilot-cli-patch.json";

  // No document exists yet, so this also shows that a healthy verdict leaves the caller's string
  // alone.
  std::string message = "untouched";
  EXPECT_FALSE(check_copilot_cli_patch_unhealthy(&message));
  EXPECT_EQ(message, "untouched");

  struct Case {
    const char* document;
    bool unhealthy;
    const char* message;
  };
  // The first message has two blanks before "Failed" and one after: the word is trimmed for the
  // comparison only and quoted as the document has it. The array case holds the right words but no
  // members, and so counts as healthy.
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
    testing::write_file(status_file, c.document);
    // Emptied each time, so that a message from the case before cannot pass for this one's.
    message.clear();
    EXPECT_EQ(check_copilot_cli_patch_unhealthy(&message), c.unhealthy) << c.document;
    EXPECT_EQ(message, c.message) << c.document;
  }
  testing::write_file(status_file, R"({"patch_status":"ambiguous"})");
  // An unhealthy verdict must also work for a caller that wants no message.
  EXPECT_TRUE(check_copilot_cli_patch_unhealthy(nullptr));
}

}  // namespace
}  // namespace tamrel
