/*
 * Writes small JavaScript bundles into a temporary folder, diagnoses each one and compares the
 * returned record field by field. The unpatched texts come from shared fixtures, and the patched
 * text is made by running the patch function on such a fixture. File permissions then produce the
 * read-only and the unreadable case. The last test needs no files and checks how status words map
 * to states and how enum values map to names.
 */
#include "installer/vscode/target_diagnosis.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "support/temp_dir.h"
#include "support/vscode_bundle_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The patched text comes from the patch function and its exact wrapper, not from a stored copy, so
// "canonical" in these tests means whatever the patch step writes.
std::string patched_agent_host() {
  std::string text = testing::agent_host_bundle();
  apply_normal_session_patch(text, exact_session_wrapper());
  return text;
}

TEST(VsCodeTargetDiagnosis, StatesOfTheFiles) {
  TempDir dir;
  fs::create_directories(dir / "dir-named" / "agentHostMain.js");
  // The fixture alone is diagnosed as needs_patch. Appending a tool call that already forwards
  // `_meta` puts an unpatched and a patched call into one text, which must count as mixed and not
  // as current.
  const std::string mixed =
      testing::copilot_sdk_bundle() +
      "try{return q=await k.callTool({name:n,...b!==void 0?{arguments:b}:{},...(p&&p._meta!=="
      "void 0?{_meta:p._meta}:{})}),q}";
  struct Case {
    const char* name;
    VsCodeTargetRole role;
    std::optional<std::string> text;  // nullopt: nothing at the path
    VsCodePatchState state;
    const char* status;
  };
  // The word missing_target has two causes here: nothing at the path, and a file that exists but
  // holds no place to patch ("let x=1;"). Only `exists` tells the two apart.
  const Case cases[] = {
      {"absent", VsCodeTargetRole::agent_host_main, std::nullopt, VsCodePatchState::missing,
       "missing_target"},
      {"unpatched host", VsCodeTargetRole::agent_host_main, testing::agent_host_bundle(),
       VsCodePatchState::unmodified_known_shape, "needs_patch"},
      {"patched host", VsCodeTargetRole::agent_host_main, patched_agent_host(),
       VsCodePatchState::already_current, "canonical"},
      {"no send anchor", VsCodeTargetRole::agent_host_main, std::string("let x=1;"),
       VsCodePatchState::missing, "missing_target"},
      {"unpatched sdk", VsCodeTargetRole::copilot_sdk, testing::copilot_sdk_bundle(),
       VsCodePatchState::unmodified_known_shape, "needs_patch"},
      {"mixed sdk", VsCodeTargetRole::copilot_sdk, mixed, VsCodePatchState::partial_tamrel_patch,
       "mixed_state"},
      {"three-parameter sdk", VsCodeTargetRole::copilot_sdk, testing::copilot_sdk_bundle("e,t,a"),
       VsCodePatchState::unsupported, "unsupported"},
      {"unknown role", VsCodeTargetRole::unknown, std::string("x"), VsCodePatchState::unsupported,
       "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is named after the case, not after the real target, so the role passed in must be
    // what selects the analysis.
    const fs::path file = dir / (std::string(c.name) + ".js");
    if (c.text) write_file(file, *c.text);
    const VsCodePatchTarget target = diagnose_vscode_target(c.role, dir.path(), file);
    EXPECT_EQ(target.role, c.role);
    EXPECT_EQ(target.app_root, dir.path());
    EXPECT_EQ(target.path, file);
    EXPECT_EQ(target.patch_state, c.state);
    EXPECT_EQ(target.diagnosis_status, c.status);
    // Existence, size and hash do not depend on the shape: an unsupported text still gets them
    // filled in.
    EXPECT_EQ(target.exists, c.text.has_value());
    EXPECT_EQ(target.readable, c.text.has_value());
    if (c.text) {
      EXPECT_EQ(target.size, c.text->size());
      EXPECT_EQ(target.sha256, sha256_hex(*c.text));
      EXPECT_TRUE(target.writable);
    } else {
      EXPECT_EQ(target.diagnosis_detail, "target file was not found");
      EXPECT_TRUE(target.sha256.empty());
    }
  }
  // A folder that bears the target's name is reported as not existing, with the same status word
  // as an empty path, instead of as an unreadable file.
  const VsCodePatchTarget folder = diagnose_vscode_target(
      VsCodeTargetRole::agent_host_main, dir.path(), dir / "dir-named" / "agentHostMain.js");
  EXPECT_FALSE(folder.exists);
  EXPECT_EQ(folder.diagnosis_status, "missing_target");
  EXPECT_EQ(diagnose_vscode_target_shape(VsCodeTargetRole::unknown, "x"),
            std::make_pair(std::string("unsupported"), std::string("unknown VS Code target role")));
}

TEST(VsCodeTargetDiagnosis, ReadOnlyCurrentTargetAndMarkers) {
  TempDir dir;
  const fs::path file = dir / "agentHostMain.js";
  // The appended fragment adds a third marker without changing the recognised shape, so the state
  // stays already_current. The comparison below also fixes the order of the markers.
  write_file(file, patched_agent_host() + "x._meta!==void 0?{_meta:1}:{}");
  // This replaces the whole mode and leaves no write bit, which is what makes `writable` false
  // while the content can still be read.
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read);
  const VsCodePatchTarget target =
      diagnose_vscode_target(VsCodeTargetRole::agent_host_main, dir.path(), file);
  EXPECT_EQ(target.patch_state, VsCodePatchState::already_current);
  EXPECT_FALSE(target.writable);
  EXPECT_EQ(target.markers,
            (std::vector<std::string>{"tamrelMeta", "setHostContext", "._meta!==void 0?{_meta:"}));
  EXPECT_TRUE(target.issues.empty());
}

TEST(VsCodeTargetDiagnosis, UnreadableFileKeepsItsPathInTheDetail) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  const fs::path file = dir / "index.js";
  write_file(file, testing::copilot_sdk_bundle());
  fs::permissions(file, fs::perms::none);
  const VsCodePatchTarget target =
      diagnose_vscode_target(VsCodeTargetRole::copilot_sdk, dir.path(), file);
  // Looking up the status needs no permission on the file itself, but reading its content does.
  // That is why the file exists and is unreadable at once.
  EXPECT_TRUE(target.exists);
  EXPECT_FALSE(target.readable);
  EXPECT_EQ(target.patch_state, VsCodePatchState::unreadable);
  EXPECT_EQ(target.diagnosis_status, "unreadable");
  EXPECT_EQ(target.diagnosis_detail,
            "could not read file: " + file.string() + ": Permission denied");
}

TEST(VsCodeTargetDiagnosis, StatusWordsAndNames) {
  // The match is exact and case-sensitive. An empty word means no diagnosis yet, while "patched"
  // and "Canonical" fall to unsupported, so a misspelt word cannot pass for a current target.
  const std::pair<const char*, VsCodePatchState> words[] = {
      {"", VsCodePatchState::unknown},
      {"canonical", VsCodePatchState::already_current},
      {"needs_patch", VsCodePatchState::unmodified_known_shape},
      {"missing_target", VsCodePatchState::missing},
      {"ambiguous", VsCodePatchState::ambiguous},
      {"mixed_state", VsCodePatchState::partial_tamrel_patch},
      {"unsupported", VsCodePatchState::unsupported},
      {"unreadable", VsCodePatchState::unreadable},
      {"legacy", VsCodePatchState::legacy_tamrel_patch},
      {"legacy_patch", VsCodePatchState::legacy_tamrel_patch},
      {"patched", VsCodePatchState::unsupported},
      {"Canonical", VsCodePatchState::unsupported},
  };
  for (const auto& [word, state] : words) {
    EXPECT_EQ(vscode_patch_state_from_status(word), state) << word;
  }
  EXPECT_EQ(vscode_patch_state_name(VsCodePatchState::partial_tamrel_patch),
            "partial_tamrel_patch");
  // Values outside the enumerators must still give a name, so both name functions are called with
  // a cast number.
  EXPECT_EQ(vscode_patch_state_name(static_cast<VsCodePatchState>(42)), "unknown");
  EXPECT_EQ(vscode_target_role_name(VsCodeTargetRole::copilot_sdk), "copilot_sdk");
  EXPECT_EQ(vscode_target_role_name(static_cast<VsCodeTargetRole>(7)), "unknown");
}

}  // namespace
}  // namespace tamrel
