// Bundles are minified to one line of many megabytes: every matcher and both file-level
// patches must get through one in a single linear pass on the default stack.
#include <gtest/gtest.h>

#include "installer/cursor/active_draft_hook.h"
#include "installer/cursor/bridge_loader.h"
#include "installer/cursor/mcp_structural_patch.h"
#include "installer/cursor/workbench_commands.h"
#include "installer/cursor/workbench_parsers.h"
#include "installer/patching/bundle_expressions.h"
#include "installer/patching/text_patching.h"
#include "support/cursor_bundle_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 32u << 20 is 33,554,432 bytes, for each of the two bundles.
constexpr std::size_t kBundleBytes = 32u << 20;

// Pads two small fixtures to full size, runs each listed expression over both, derives the tokens
// from the padded workbench, then applies the file-level patches on disk. No time is measured: a
// matcher that recurses too deeply or backtracks heavily shows up as a crash or a hang.
TEST(LargeBundleStress, EveryMatcherAndBothPatchesOverA32MegabyteLine) {
  const std::string workbench = testing::padded_bundle(testing::workbench_bundle(), kBundleBytes);
  const std::string mcp = testing::padded_bundle(testing::mcp_process_bundle(), kBundleBytes);
  // Leaves up to 1024 bytes of slack for the padding. Together with the check for line feeds it
  // makes sure the input really is one huge line.
  ASSERT_GE(workbench.size(), kBundleBytes - 1024);
  ASSERT_EQ(workbench.find('\n'), std::string::npos);

  // This expression is built for a given parameter name and returned by value, so it needs a named
  // local whose address can go into the list below.
  const BundleExpression mapped = mapped_tool_name_expression("e");
  for (const auto* expression :
       {&active_agent_expression(), &event_emitter_expression_1(), &event_emitter_expression_2(),
        &agent_repository_expression(), &submit_hook_expression(),
        &tool_service_forwarding_expression(), &tool_service_forwarding_check_expression(),
        &call_tool_for_ui_definition_expression(), &call_tool_for_ui_caller_expression(), &mapped,
        &progress_token_meta_expression(), &client_call_unpatched_expression(),
        &client_call_patched_expression()}) {
    // The matches are dropped, since only getting through the text counts here. Each expression
    // also scans the bundle that it was not written for, which covers long searches that may find
    // nothing.
    all_matches(*expression, workbench);
    all_matches(*expression, mcp);
  }
  // The short tokens come from the fixture, so the padding must neither hide them nor add a rival.
  EXPECT_EQ(derive_active_agent_service_token(workbench), "Act");
  EXPECT_EQ(derive_event_emitter_token(workbench), "Em");
  EXPECT_EQ(derive_agent_repository_token(workbench), "Rp");
  ASSERT_TRUE(find_command_registration(workbench, "openAgentById"));
  ASSERT_TRUE(find_active_draft_submit_hook(workbench));

  TempDir dir;
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "test");
  const fs::path workbench_file = dir / "workbench.glass.main.js";
  const fs::path mcp_file = dir / "mcpProcessMain.js";
  write_file(workbench_file, workbench);
  write_file(mcp_file, mcp);
  patch_cursor_structural_metadata(mcp_file, log);
  // This patch and the four commands after it go one by one into the same workbench file, so each
  // must still find its place beside the earlier insertions.
  patch_active_draft_submit_hook(workbench_file, log);
  patch_submit_to_agent_command(workbench_file, "", "", "", log);
  patch_get_active_agent_id_command(workbench_file, log);
  patch_get_agent_metadata_command(workbench_file, log);
  patch_submit_active_draft_command(workbench_file, log);
  const std::string patched = read_file(workbench_file);
  for (const char* id : {"tamrelSubmitToAgent", "tamrelGetActiveAgentId", "tamrelGetAgentMetadata",
                         "tamrelSubmitActiveDraft"}) {
    // Exactly one occurrence of each id shows that no command was left out or registered twice.
    EXPECT_EQ(count_occurrences(patched, id), 1u) << id;
  }
  // This text comes from the metadata step, the last edit of the structural patch. The file is
  // written only after all the edits and their verification have succeeded.
  EXPECT_NE(read_file(mcp_file).find("senderName:tamrelSenderName"), std::string::npos);
}

}  // namespace
}  // namespace tamrel
