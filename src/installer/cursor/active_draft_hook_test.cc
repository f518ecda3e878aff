/*
 * Runs the active draft patch on real files in a temporary folder and checks both the resulting
 * bytes and the log. The cases cover a first insertion, a repeated run, the replacement of the old
 * statement, and the texts that must be refused. The fixture bundle names its handler hS and its
 * prompt reference pR, and the expected statements depend on those names.
 */
#include "installer/cursor/active_draft_hook.h"

#include <gtest/gtest.h>

#include "support/cursor_bundle_fixtures.h"
#include "support/installer_test_helpers.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::helper_log_texts;
using testing::message_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Member order matters: the log is opened under dir, so dir has to be declared, and thus
// constructed, before it.
class ActiveDraftHook : public ::testing::Test {
 protected:
  ActiveDraftHook() : log(open_helper_log(dir.path() / "logs", {}, "test")) {}
  std::vector<std::string> texts() {
    // The log stream is still open while the file is read back, so buffered lines would otherwise
    // be missing.
    log.stream.flush();
    return helper_log_texts(log.log_path);
  }

  TempDir dir;
  InstallerHelperLog log;
  fs::path file = dir / "workbench.glass.main.js";
};

const std::string kStatement =
    std::string(kActiveDraftHookMarker) + "pR.current?.getSubmitData?.(),submit:()=>hS()};";

TEST_F(ActiveDraftHook, InsertsAfterTheCallbackThenLeavesItAlone) {
  const std::string original = testing::workbench_bundle();
  write_file(file, original);
  patch_active_draft_submit_hook(file, log);
  const std::string patched = read_file(file);
  // The end of the callback's dependency list in the fixture. The statement must follow this text
  // directly, and the logged offset is the position just past it.
  const std::string after = "[pR,sub]);";
  const std::size_t at = original.find(after) + after.size();
  EXPECT_EQ(patched, original.substr(0, at) + kStatement + original.substr(at));
  EXPECT_EQ(texts().back(), "PATCHED " + std::string(kActiveDraftHookLabel) +
                                " handler_token=hS prompt_ref_token=pR offset=" +
                                std::to_string(at) + " " + file.string());

  // Found again by its marker, even once the callback's shape is gone.
  std::string reshaped = patched;
  // The lengths 9 and 7 are those of "const hS=" and "if(busy". A run that searched for the
  // callback again, instead of stopping at the marker, would have to cope with this altered shape.
  reshaped.replace(reshaped.find("const hS="), 9, "let hS=");
  reshaped.replace(reshaped.find("if(busy"), 7, "if(!busy");
  write_file(file, reshaped);
  patch_active_draft_submit_hook(file, log);
  EXPECT_EQ(read_file(file), reshaped);
  EXPECT_EQ(texts().back(),
            "ALREADY PATCHED " + std::string(kActiveDraftHookLabel) + " " + file.string());
}

TEST_F(ActiveDraftHook, ReplacesTheFirstFormInOneWrite) {
  const std::string original = testing::workbench_bundle();
  const std::string legacy = std::string(kActiveDraftLegacyMarker) + "pR.current,submit:hS};";
  // The old statement sits at the very front while the new one belongs after the callback, so the
  // test also covers an insertion whose offset has moved because of the removal.
  std::string text = legacy + original;
  write_file(file, text);
  patch_active_draft_submit_hook(file, log);
  const std::string patched = read_file(file);
  EXPECT_EQ(patched.find(kActiveDraftLegacyMarker), std::string::npos);
  EXPECT_NE(patched.find(kStatement), std::string::npos);
  const auto lines = texts();
  // The removal is logged before the insertion, so it is the second line from the end.
  EXPECT_EQ(lines[lines.size() - 2],
            "REMOVED LEGACY PATCH " + std::string(kActiveDraftHookLabel) + " " + file.string());
  EXPECT_TRUE(lines.back().starts_with("PATCHED "));
}

TEST_F(ActiveDraftHook, RefusalsLeaveTheFileAsItWas) {
  const std::string original = testing::workbench_bundle();
  const std::string legacy = std::string(kActiveDraftLegacyMarker) + "pR.current,submit:hS};";
  // The 600 filler characters put the closing "};" beyond the 512-byte reach.
  const std::string unbounded =
      std::string(kActiveDraftLegacyMarker) + std::string(600, 'x') + "};";
  const std::string no_hook = "const a=1;";
  struct Case {
    std::string text;
    std::string message;
  };
  // In the last case the old statement is already gone from the text in memory when the search for
  // the callback fails; the file must still contain it.
  const std::vector<Case> cases = {
      {kStatement + kStatement + original, "refusing duplicate active draft submit hooks in "},
      {kStatement + legacy + original, "refusing duplicate active draft submit hooks in "},
      {legacy + legacy + original, "refusing duplicate active draft submit hooks in "},
      {unbounded + original, "could not bound legacy active draft submit hook in "},
      {legacy + no_hook, "could not find Cursor active draft triggerSubmit hook in "},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(message_of([&] { patch_active_draft_submit_hook(file, log); }),
              c.message + file.string());
    EXPECT_EQ(read_file(file), c.text);
  }
  // Requires at least one logged excerpt over all the cases together, not one for each.
  bool excerpts = false;
  for (const auto& line : texts()) excerpts = excerpts || line.starts_with("PATCH SNIPPET ");
  EXPECT_TRUE(excerpts);
}

}  // namespace
}  // namespace tamrel
