/*
 * Runs the ownership resolver against real files in a temporary folder and checks status,
 * confidence, chosen bridge, scores and report text. The fixture writes session files and a bridge
 * registry, then hands their paths to the resolver, so each case covers lookup, loading, scoring
 * and decision together. Several tests rewrite the registry between calls, and the later
 * expectations depend on the latest write. Separate cases cover id parsing, ids that would leave
 * the storage folder, and the scanner that splits the registry into objects.
 */
#include "providers/vscode/native_bridge_ownership.h"

#include <gtest/gtest.h>

#include "providers/vscode/vscode_bridge_registry.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(VsCodeNativeSessionId, Prefix) {
  // Blanks around the id are dropped, and a prefix with nothing after it gives an empty id. Wrong
  // case or leading text means the id is not native.
  EXPECT_EQ(vscode_native_session_id(" vscode_native:session: abc "), "abc");
  EXPECT_EQ(vscode_native_session_id("vscode_native:session:  "), "");
  EXPECT_EQ(vscode_native_session_id("VSCODE_NATIVE:SESSION:abc"), "");
  EXPECT_EQ(vscode_native_session_id("x vscode_native:session:abc"), "");
}

class OwnershipTest : public ::testing::Test {
 protected:
  // LOCALAPPDATA is redirected into the temporary folder while the fixture exists.
  OwnershipTest() : root_("LOCALAPPDATA", (dir_ / "state").string()) {}

  VsCodeNativeStorageLocations locations(bool fallback = true) const {
    return {dir_ / "User", dir_ / "bridges.json", fallback};
  }
  void workspace_session(const std::string& folder, const std::string& id) {
    write_file(dir_ / "User" / "workspaceStorage" / folder / "chatSessions" / (id + ".jsonl"),
               "{}");
  }
  void empty_window_session(const std::string& id) {
    write_file(dir_ / "User" / "globalStorage" / "emptyWindowChatSessions" / (id + ".jsonl"), "{}");
  }
  // Each call writes a complete registry, so a test that calls it again describes a new set of
  // bridges, not an addition.
  void bridges(const std::string& objects) {
    write_file(dir_ / "bridges.json", "{\"schema_version\":1,\"bridges\":[" + objects + "]}");
  }
  // The extra text goes straight behind the capabilities array and therefore has to begin with a
  // comma, or be empty.
  static std::string bridge(const std::string& id, const std::string& extra) {
    return "{\"bridge_id\":\"" + id +
           "\",\"capabilities\":[\"can_send_to_native_existing_session\"]" + extra + "}";
  }

  // Must stay declared before root_: members are built in declaration order, and root_ takes its
  // value from this folder.
  TempDir dir_;
  ScopedEnv root_;
};

TEST_F(OwnershipTest, NotNativeAndMissingStorage) {
  // A foreign id returns before source_kind is set, hence "[missing]" in the report.
  BridgeOwnership other = resolve_vscode_native_session_owner("cursor:composer:x", locations());
  EXPECT_EQ(other.ownership_status, "unresolved");
  EXPECT_EQ(other.failure_reason, "provider_session_id is not a VS Code native session id");
  EXPECT_NE(other.report.find(" source_kind=[missing] "), std::string::npos);

  // No file exists for the session, yet the bridge is still listed with its 20 base points.
  bridges(bridge("b1", ""));
  BridgeOwnership missing =
      resolve_vscode_native_session_owner("vscode_native:session:nope", locations());
  EXPECT_EQ(missing.source_kind, "missing_session_storage");
  EXPECT_EQ(missing.ownership_status, "unresolved");
  ASSERT_EQ(missing.candidates.size(), 1u);
  EXPECT_EQ(missing.candidates[0].score, 20);
  EXPECT_NE(missing.report.find(" bridge_candidates=1 candidate_details={bridge_id=b1 "),
            std::string::npos);
}

TEST_F(OwnershipTest, WorkspaceKeyAndStorageUriScoring) {
  workspace_session("AbC123", "s1");
  // The first bridge has a matching URI but a different key, and the key rules, so it stays at 20.
  // The second reaches 20 + 80 = 100. The folder's mixed case shows that keys are compared
  // lower-cased.
  bridges(bridge("wrong",
                 ",\"workspace_storage_key\":\"zzz\",\"storage_uri\":\"file:///x/workspaceStorage/"
                 "abc123\"") +
          "," + bridge("exact", ",\"workspace_storage_key\":\"abc123\""));
  BridgeOwnership exact =
      resolve_vscode_native_session_owner("vscode_native:session:s1", locations());
  EXPECT_EQ(exact.workspace_storage_key, "abc123");
  EXPECT_EQ(exact.ownership_status, "resolved_exact");
  EXPECT_EQ(exact.ownership_confidence, "high");
  EXPECT_EQ(exact.selected_bridge_id, "exact");
  EXPECT_EQ(exact.candidates[0].score, 20);

  // Without a key the URI decides: mixed case, an encoded backslash and a query after the key
  // still match, giving 20 + 70 = 90, which is adaptive rather than exact.
  bridges(
      bridge("uri", ",\"storage_uri\":\"file:///C%3A/U/Code/User/WorkspaceStorage%5CABC123?x=1\""));
  BridgeOwnership by_uri =
      resolve_vscode_native_session_owner("vscode_native:session:s1", locations());
  EXPECT_EQ(by_uri.candidates[0].score, 90);
  EXPECT_EQ(by_uri.ownership_status, "resolved_adaptive");
  EXPECT_FALSE(storage_uri_matches_workspace_key("/workspaceStorage/abc1234", "abc123"));
}

TEST_F(OwnershipTest, NewestWinsAndTiesAreAmbiguous) {
  workspace_session("k", "s1");
  // Both bridges reach 100, so the later time decides. The two entries use different member names
  // for it, which also checks that either one is read.
  bridges(bridge("old", ",\"workspace_storage_key\":\"k\",\"registered_at\":\"2024-01-01\"") + "," +
          bridge("new", ",\"workspace_storage_key\":\"k\",\"last_registered_at\":\"2024-02-01\""));
  BridgeOwnership newest =
      resolve_vscode_native_session_owner("vscode_native:session:s1", locations());
  EXPECT_EQ(newest.ownership_status, "resolved_adaptive");
  EXPECT_EQ(newest.selected_bridge_id, "new");

  // Neither bridge has a time; two empty texts compare equal and count as a tie.
  bridges(bridge("a", ",\"workspace_storage_key\":\"k\"") + "," +
          bridge("b", ",\"workspace_storage_key\":\"k\""));
  BridgeOwnership tie =
      resolve_vscode_native_session_owner("vscode_native:session:s1", locations());
  EXPECT_EQ(tie.ownership_status, "ambiguous");
  EXPECT_EQ(tie.failure_reason,
            "multiple exact VS Code native bridge candidates matched the target session");
}

TEST_F(OwnershipTest, EmptyWindowFallbackAndWake) {
  empty_window_session("e1");
  bridges(bridge("explicit", ",\"window_kind\":\"empty_window\""));
  BridgeOwnership explicit_window =
      resolve_vscode_native_session_owner("vscode_native:session:e1", locations());
  EXPECT_EQ(explicit_window.ownership_status, "resolved_exact");
  EXPECT_EQ(explicit_window.ownership_confidence, "high");

  // Only the window's name identifies it, so the score is 100 but the confidence drops to medium.
  bridges(bridge("inferred", ",\"workspace_name\":\"VS Code Empty Window\""));
  BridgeOwnership inferred =
      resolve_vscode_native_session_owner("vscode_native:session:e1", locations());
  EXPECT_EQ(inferred.ownership_confidence, "medium");

  // A workspace URI rules out the empty window, leaving 20 points; the bridge is chosen only
  // because it is the sole eligible one.
  bridges(bridge("only", ",\"workspace_uri\":\"file:///w\""));
  BridgeOwnership fallback =
      resolve_vscode_native_session_owner("vscode_native:session:e1", locations());
  EXPECT_EQ(fallback.ownership_status, "resolved_adaptive");
  EXPECT_EQ(fallback.candidates[0].evidence.back(), "single_native_bridge_fallback");
  EXPECT_NE(fallback.report.find("single_native_bridge_fallback"), std::string::npos);

  // The fallback needs exactly one eligible bridge, so two of them at 20 points stay ambiguous.
  bridges(bridge("one", ",\"workspace_uri\":\"file:///w\"") + "," +
          bridge("two", ",\"workspace_uri\":\"file:///v\""));
  BridgeOwnership plural =
      resolve_vscode_native_session_owner("vscode_native:session:e1", locations());
  EXPECT_EQ(plural.failure_reason,
            "multiple VS Code native bridges are plausible and none owns the target exactly");

  // One bridge lacks the capability and the other lacks an id. Neither is eligible, but waking is
  // still refused because the registry is not empty.
  bridges("{\"bridge_id\":\"nocap\"},{\"capabilities\":[\"can_send_to_native_existing_session\"]}");
  BridgeOwnership ineligible =
      resolve_vscode_native_session_owner("vscode_native:session:e1", locations());
  EXPECT_EQ(ineligible.candidates[0].rejected,
            std::vector<std::string>{"missing_native_existing_session_capability"});
  EXPECT_EQ(ineligible.candidates[1].rejected, std::vector<std::string>{"missing_bridge_id"});
  EXPECT_FALSE(wake_unowned_native_bridge_allowed(ineligible));

  // With the registry gone the reason is the same as for ineligible bridges, but now the list is
  // empty and waking is allowed.
  fs::remove(dir_ / "bridges.json");
  BridgeOwnership none =
      resolve_vscode_native_session_owner("vscode_native:session:e1", locations());
  EXPECT_EQ(none.failure_reason, "no VS Code native bridge candidate can own the target session");
  EXPECT_TRUE(wake_unowned_native_bridge_allowed(none));
}

TEST_F(OwnershipTest, IdsThatLeaveTheFolderMatchNothing) {
  // This file lies exactly where "../x" would lead from the empty window's folder, so only the
  // check on the id can make the lookup miss.
  write_file(dir_ / "User" / "globalStorage" / "x.jsonl", "{}");
  EXPECT_FALSE(find_empty_window_chat_session(dir_ / "User", "../x"));
  EXPECT_FALSE(find_empty_window_chat_session(dir_ / "User", "a:b"));
  // A folder with the right name is not a session; only a regular file counts.
  fs::create_directories(dir_ / "User" / "workspaceStorage" / "w" / "chatSessions" / "d.jsonl");
  EXPECT_FALSE(find_workspace_chat_session(dir_ / "User", "d"));
}

TEST(ScanBridgesArrayObjects, StringsAndNesting) {
  // The first "bridges" is a value, not the array's name, and must be passed over. Braces inside
  // strings must not affect nesting, and the inner object stays part of its parent.
  EXPECT_EQ(scan_bridges_array_objects(
                R"({"note":"bridges","bridges":[{"a":"}{","n":{"x":1}}, {"b":2}]})", "\"bridges\""),
            (std::vector<std::string>{R"({"a":"}{","n":{"x":1}})", R"({"b":2})"}));
  EXPECT_TRUE(scan_bridges_array_objects("{}", "\"bridges\"").empty());
}

}  // namespace
}  // namespace tamrel
