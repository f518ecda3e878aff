/*
 * Runs the bundle rewrite on a fixture bundle and on altered copies of it, comparing flags, whole
 * texts and exact error messages. The copies are made by swapping one fragment for another, so a
 * fragment that is gone from the fixture fails at the swap itself. Two builders supply the
 * finished form and the earlier form, which serve both as starting points and as expected results.
 * The last test goes through the file form, with a bundle and a log in a temporary folder.
 */
#include "installer/cursor/mcp_structural_patch.h"

#include <gtest/gtest.h>

#include "installer/patching/text_patching.h"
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

// Swaps the first occurrence only. A missing fragment is recorded as a non-fatal failure that
// names it, and the text comes back unchanged, so the calling case still runs to its end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Without this guard, replace would get npos as its position and throw out_of_range on top of
  // the failure already recorded.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One digit per piece, in the order forwarding, signature, title lookup, metadata, caller:
// "changed:01111" means all but the forwarding were rewritten. The word in front comes from its
// own field, so a result whose summary disagrees with its pieces shows up in the string.
std::string flags(const CursorStructuralPatchResult& r) {
  std::string out;
  for (bool f : {r.tool_service_changed, r.signature_changed, r.title_lookup_changed,
                 r.metadata_changed, r.caller_changed}) {
    out += f ? '1' : '0';
  }
  return (r.changed ? "changed:" : "same:") + out;
}

// Starts with a comma because it is appended after an existing property of the object. The current
// form differs from it by one added key, senderName.
const std::string kEarlier =
    ",...(tamrelComposerId?{\"cursor.composerId\":tamrelComposerId,composerId:tamrelComposerId,"
    "provider:\"cursor\",hostKind:\"cursor\"}:{})";

// The original bundle after one pass, and the same bundle in the earlier (uuid only) form.
std::string patched_bundle() {
  std::string text = testing::mcp_process_bundle();
  patch_cursor_structural_metadata_text(text);
  return text;
}
// Puts in three pieces by hand: the fifth parameter, the spread in _meta and the fifth call
// argument. The forwarding stays as in the original, so an upgrade has that piece to add too.
std::string uuid_only_bundle() {
  std::string text = testing::mcp_process_bundle();
  text = replaced(text, "callToolForUI(e,t,n,i){", "callToolForUI(e,t,n,i,tamrelComposerId){");
  text = replaced(text, "_meta:{progressToken:n}", "_meta:{progressToken:n" + kEarlier + "}");
  text = replaced(text, "r.toolCallId,o)", "r.toolCallId,o,r.composerId)");
  return text;
}

TEST(CursorStructuralPatch, OriginalBundleGetsEveryPieceOnceAndThenNothing) {
  std::string text = testing::mcp_process_bundle();
  const auto first = patch_cursor_structural_metadata_text(text);
  EXPECT_EQ(flags(first), "changed:11111");
  EXPECT_EQ(first.state_before, "original");
  EXPECT_EQ(first.composer_parameter, "tamrelComposerId");
  EXPECT_EQ(first.mapped_tool_variable, "m");
  EXPECT_EQ(first.tool_service_request, "r");
  EXPECT_EQ(first.caller_receiver, "tools");
  EXPECT_EQ(first.caller_request, "r");
  // Both offsets are compared with positions in the rewritten text, so they have to account for
  // the insertions made in front of them.
  EXPECT_EQ(first.definition_offset, text.find("async callToolForUI"));
  EXPECT_EQ(first.caller_offset, text.find("tools.callToolForUI"));
  EXPECT_NE(text.find("callerWorkspaceId:r.callerWorkspaceId,composerId:r.composerId})"),
            std::string::npos);
  EXPECT_NE(text.find("r.toolCallId,o,r.composerId)"), std::string::npos);
  // The variable is declared ahead of the if and the try because let is block scoped: the metadata
  // object further down reads it even when no composer id was passed, and then gets the empty
  // string.
  EXPECT_NE(text.find("callToolForUI(e,t,n,i,tamrelComposerId){let tamrelSenderName=\"\";"
                      "if(tamrelComposerId)try{"),
            std::string::npos);
  // With a falsy composer id the spread is of an empty object, so _meta keeps just its
  // progressToken.
  EXPECT_NE(text.find("_meta:{progressToken:n,...(tamrelComposerId?{\"cursor.composerId\":"
                      "tamrelComposerId,composerId:tamrelComposerId,senderName:tamrelSenderName,"
                      "provider:\"cursor\",hostKind:\"cursor\"}:{})}"),
            std::string::npos);

  // Comparing the whole text also catches an edit that the flags fail to report.
  const std::string once = text;
  const auto second = patch_cursor_structural_metadata_text(text);
  EXPECT_EQ(flags(second), "same:00000");
  EXPECT_EQ(second.state_before, "title_aware");
  EXPECT_EQ(text, once);

  // With the forwarding already in place only four flags are set.
  std::string forwarded =
      replaced(testing::mcp_process_bundle(), "callerWorkspaceId:r.callerWorkspaceId}",
               "callerWorkspaceId:r.callerWorkspaceId,composerId:r.composerId}");
  EXPECT_EQ(flags(patch_cursor_structural_metadata_text(forwarded)), "changed:01111");
}

// "10110" reads as forwarding added, title lookup added and metadata replaced, while the parameter
// and the call argument are already there and stay.
TEST(CursorStructuralPatch, UuidOnlyIsUpgradedInPlace) {
  std::string text = uuid_only_bundle();
  const auto result = patch_cursor_structural_metadata_text(text);
  EXPECT_EQ(result.state_before, "uuid_only");
  EXPECT_EQ(flags(result), "changed:10110");
  EXPECT_EQ(text.find(kEarlier), std::string::npos);
  // Both routes have to end in the same bytes, so that an upgraded bundle is recognised later just
  // like a freshly patched one.
  EXPECT_EQ(text, patched_bundle());
}

// A name is ruled out by a plain substring hit, even inside a comment: tamrelComposerIdx contains
// tamrelComposerId, so the suffix 2 is tried next, and when that is present as well, 3.
TEST(CursorStructuralPatch, ParameterNameAvoidsWhatTheDefinitionHolds) {
  for (const auto& [extra, name] : std::vector<std::pair<std::string, std::string>>{
           {"/* tamrelComposerIdx */", "tamrelComposerId2"},
           {"/* tamrelComposerId tamrelComposerId2 */", "tamrelComposerId3"}}) {
    std::string text = replaced(testing::mcp_process_bundle(), "callToolForUI(e,t,n,i){",
                                "callToolForUI(e,t,n,i){" + extra);
    EXPECT_EQ(patch_cursor_structural_metadata_text(text).composer_parameter, name);
  }
}

// The messages are compared in full, so the table also fixes which check speaks when a bundle
// could be refused for more than one reason.
TEST(CursorStructuralPatch, RefusedStates) {
  const std::string original = testing::mcp_process_bundle();
  const std::string patched = patched_bundle();
  const std::string p = "Cursor structural patch ";
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // The less obvious cases: the fixture's definition takes four parameters, so a fifth argument at
  // the call alone gives definition=4 with caller_has_composer=true. With a fifth parameter c as
  // well, the arity agrees, but no known metadata goes with it. Putting the earlier spread in
  // front of the current one leaves one of each, hence uuid_only=1 title_aware=1.
  const std::vector<Case> cases = {
      {"no forwarding",
       replaced(original, "this.connectionManager.callTool", "this.manager.callTool"),
       p + "found no tool-service connectionManager.callTool forwarding surface"},
      {"blank before the colon",
       replaced(original, "callerWorkspaceId:r.callerWorkspaceId}",
                "callerWorkspaceId :r.callerWorkspaceId}"),
       p + "could not locate the callerWorkspaceId insertion boundary"},
      {"two definitions", original + "class B{async callToolForUI(a,b,c,d){}}",
       p + "found multiple callToolForUI definitions"},
      {"two callers", original + "x.callToolForUI(a,b,r.toolCallId,o);",
       p + "found multiple callToolForUI callers"},
      {"no caller", replaced(original, "r.toolCallId,o)", "r.id,o)"),
       p + "found no callToolForUI caller"},
      {"caller passes a composer to four parameters",
       replaced(original, "r.toolCallId,o)", "r.toolCallId,o,r.composerId)"),
       p + "found inconsistent callToolForUI definition/caller arity definition=4 "
           "caller_has_composer=true"},
      {"mismatched composer source",
       replaced(uuid_only_bundle(), "o,r.composerId)", "o,x.composerId)"),
       p + "found a mismatched composerId caller source"},
      {"unknown five-parameter",
       replaced(replaced(original, "callToolForUI(e,t,n,i){", "callToolForUI(e,t,n,i,c){"),
                "r.toolCallId,o)", "r.toolCallId,o,r.composerId)"),
       p + "refused an unknown five-parameter callToolForUI state"},
      {"lookup with the earlier metadata form",
       replaced(patched, "senderName:tamrelSenderName,", ""),
       p + "found partial title lookup state lookup=1 sender_name=2"},
      {"lookup bound to another name", replaced(patched, "if(tamrelComposerId)try{", "if(e)try{"),
       p + "found title lookup bound to the wrong composer parameter"},
      {"both metadata forms", replaced(patched, "_meta:{", "_meta:{x:1" + kEarlier + ","),
       p + "found ambiguous MCP metadata state uuid_only=1 title_aware=1"},
      {"foreign metadata keys",
       replaced(uuid_only_bundle(), "provider:\"cursor\",hostKind", "provider:\"x\",hostKind"),
       p + "found partial or foreign Tamrel metadata state"},
      {"no progress token", replaced(original, "progressToken:n", "token:n"),
       p + "found no progressToken metadata object in callToolForUI"},
      {"two progress tokens",
       replaced(original, "const m=", "const q={_meta:{progressToken:1}};const m="),
       p + "found multiple progressToken metadata objects in callToolForUI"},
      {"no mapped tool name", replaced(original, "toolNameMap.get(e)||e", "toolNameMap.get(e)||t"),
       p + "could not locate the mapped tool-name assignment"},
      {"unterminated definition", original.substr(0, original.find("return this.client")),
       p + "could not find a matching closing brace"},
  };
  for (const auto& c : cases) {
    // The cases are const and the rewrite works in place, so each one is run on a copy.
    std::string text = c.text;
    EXPECT_EQ(message_of([&] { patch_cursor_structural_metadata_text(text); }), c.message)
        << c.name;
  }
}

TEST(CursorStructuralPatch, BraceScanSkipsStringsTemplatesAndComments) {
  struct Case {
    std::string text;
    std::size_t close;
  };
  // In the first case the quote at index 11 is escaped and does not end the string, so the brace
  // at 12 is skipped and the one at 15 closes. In the second, the braces of the template, its ${ }
  // included, leave the depth alone and index 9 closes.
  const std::vector<Case> cases = {
      {"{a='}';b=\"\\\"}\";}", 15},
      {"{`${ } }`}", 9},
      {"{// }\n}", 6},
      {"{/* } */}", 8},
      {"{{}}", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(find_matching_js_brace(c.text, 0), c.close) << c.text;
  // The position must be on the brace itself: the scan raises an error for the x at 0 and does not
  // look ahead to index 1.
  EXPECT_EQ(message_of([] { find_matching_js_brace("x{", 0); }),
            "Cursor structural patch expected an opening brace");
}

TEST(CursorStructuralPatch, FileLevelWritesOnceAndLogsTheOutcome) {
  TempDir dir;
  InstallerHelperLog log = open_helper_log(dir.path() / "logs", {}, "test");
  const fs::path file = dir / "mcpProcessMain.js";
  write_file(file, testing::mcp_process_bundle());
  const auto result = patch_cursor_structural_metadata(file, log);
  EXPECT_TRUE(result.changed);
  const std::string patched = read_file(file);
  EXPECT_EQ(patched, patched_bundle());
  // The log is read back through its path while the stream is still open, so buffered lines have
  // to reach the file first.
  log.stream.flush();
  const std::string tail =
      " strategy=derived-identifiers state_before=original tool_service_changed=true "
      "signature_changed=true title_lookup_changed=true metadata_changed=true "
      "caller_changed=true tool_service_request=r composer_parameter=tamrelComposerId "
      "mapped_tool_variable=m caller_receiver=tools caller_request=r definition_offset=" +
      std::to_string(patched.find("async callToolForUI")) +
      " caller_offset=" + std::to_string(patched.find("tools.callToolForUI")) + " " + file.string();
  EXPECT_EQ(helper_log_texts(log.log_path).back(),
            "PATCHED cursor.mcpProcess.structuralMetadata" + tail);

  // The second run must leave the file as it is and say so in its log line, with title_aware as
  // the state it met.
  patch_cursor_structural_metadata(file, log);
  EXPECT_EQ(read_file(file), patched);
  log.stream.flush();
  EXPECT_TRUE(helper_log_texts(log.log_path)
                  .back()
                  .starts_with("ALREADY PATCHED cursor.mcpProcess.structuralMetadata strategy="
                               "derived-identifiers state_before=title_aware tool_service_"
                               "changed=false"));

  // A refused first pass writes nothing.
  const std::string foreign = replaced(testing::mcp_process_bundle(), "progressToken", "token");
  write_file(file, foreign);
  EXPECT_NE(message_of([&] { patch_cursor_structural_metadata(file, log); }), "(nothing raised)");
  // By the time of the refusal the text in memory may be partly rewritten, so the file is what
  // shows that nothing was written back.
  EXPECT_EQ(read_file(file), foreign);
}

}  // namespace
}  // namespace tamrel
