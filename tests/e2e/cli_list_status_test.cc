/*
 * Runs the list, doctor and status commands as a separate program and checks their exit codes and
 * printed text. Most tests prepare a throw-away state root first, writing agent rows through the
 * registry helpers or placing a program file and a manifest under it, and then compare the output
 * with golden files or single lines. The environment set by CliStateRoot ties both sides together,
 * so it has to exist before rows are written or the program is started. Exit codes differ by
 * command: a wrong word after list or doctor gives 1, while an inventory gap or an unknown status
 * option gives 2.
 */
#include <gtest/gtest.h>

#include "cli/status_command.h"
#include "cli_harness.h"
#include "foundation/digest.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/agent_identity.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

using testing::CliRun;
using testing::CliStateRoot;
using testing::golden;
using testing::run_cli;

// The provider keys the inventory check wants covered: one enabled, sendable row on the local node
// for each of them is enough to make it pass.
const std::vector<std::string> kTenKeys = {
    "codex",  "vscode_native", "vscode_copilot_backed", "antigravity", "antigravity_cli",
    "cursor", "cursor_cli",    "claude_code_cli",       "copilot_cli", "opencode_cli"};

// Builds a row with a session id derived from its name, so rows with different names never share a
// session.
AgentRecord agent(const std::string& name, const std::string& provider, const std::string& node,
                  bool enabled = true, bool sendable = true) {
  AgentRecord row = testing::sendable_agent(name, provider, name + "-session");
  row.node_id = node;
  row.enabled = enabled;
  row.sendable = sendable;
  return row;
}

TEST(CliListAgents, WrongSecondWordPrintsTheCommandsUsageAndFails) {
  CliStateRoot state;
  // Only the first element has to spell out its type; the other braces are then converted to it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"list", "Agents"}, {"doctor"}, {"doctor", "agents"}}) {
    CliRun run = run_cli(args);
    EXPECT_EQ(run.exit_code, 1) << args.back();
    // Usage goes to standard output even though the command fails. Standard error stays empty when
    // the second word is simply missing, because there is no word to name.
    EXPECT_EQ(run.out, args[0] == "list" ? "usage:\n  tamrel list agents\n"
                                         : "usage:\n  tamrel doctor inventory\n")
        << args.back();
    EXPECT_EQ(run.err, args.size() == 1
                           ? ""
                           : "tamrel " + args[0] + ": unknown subcommand: " + args[1] + "\n");
  }
}

TEST(CliListAgents, ShowsOnlyEnabledSendableRowsWithTheStoredProvider) {
  CliStateRoot state;
  // A fresh root already holds the built-in mailbox row.
  EXPECT_EQ(run_cli({"list", "agents"}).out, golden("list_agents_fresh.txt", state.root()));

  ensure_state_directories();
  AgentRecord dashed = agent("Dashed", "cursor-cli", "local");
  // Set again after the helper, so that the row surely holds the dashed spelling that the list
  // must print unchanged.
  dashed.provider = "cursor-cli";
  // Muted is sendable but not enabled, and Silent is enabled but not sendable: either flag alone
  // must keep a row off the list. Far shows how a row of another node is handled.
  testing::add_agents({agent("Builder", "codex", "local"),
                       agent("Muted", "cursor", "local", false, true),
                       agent("Silent", "cursor", "local", true, false),
                       agent("Far", "claude_code_cli", "node-7"), dashed});
  CliRun run = run_cli({"list", "agents"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, golden("list_agents.txt", state.root()));
}

TEST(CliDoctorInventory, EveryLocalProviderCoveredPassesAndAGapFails) {
  CliStateRoot state;
  ensure_state_directories();
  std::vector<AgentRecord> rows;
  for (const std::string& key : kTenKeys) rows.push_back(agent("A " + key, key, "local"));
  testing::add_agents(rows);
  CliRun all = run_cli({"doctor", "inventory"});
  EXPECT_EQ(all.exit_code, 0);
  // The word must not appear anywhere, so a failure of any single provider is noticed, not only
  // that of the summary.
  EXPECT_EQ(all.out.find("FAIL"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("opencode_cli: rows=1 local_sendable=1 status=OK\n"), std::string::npos);
}

TEST(CliDoctorInventory, CountsByCanonicalProviderAndLocalNode) {
  CliStateRoot state;
  ensure_state_directories();
  // The node name has blanks and capitals and must still count as the local node.
  AgentRecord alias_provider = agent("Copilot chat", "vscode-copilot", " LOCAL ");
  alias_provider.provider = "vscode-copilot";  // stored as written
  // Cursor has a row only on node-2, which does not cover it locally, and several other keys have
  // no row at all. These gaps lead to exit code 2.
  testing::add_agents({agent("Desk", "codex", "local"), agent("Muted", "codex", "local", false),
                       alias_provider, agent("Cli", "codex_cli", "local"),
                       agent("Far", "cursor", "node-2"), agent("R1", "remote", "node-2"),
                       agent("R2", "remote", "node-3")});
  CliRun run = run_cli({"doctor", "inventory"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, golden("doctor_inventory.txt", state.root()));
}

TEST(CliStatus, FreshStateRootReport) {
  CliStateRoot state;
  // No directories are prepared here, so the report has to cope with a state root that does not
  // exist yet.
  CliRun run = run_cli({"status"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, golden("status_fresh.txt", state.root()));
  EXPECT_EQ(run.err, "");
  // A word it does not take is named, and no report is printed.
  CliRun refused = run_cli({"status", "--json"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("tamrel status: unknown option: --json\nusage:\n"))
      << refused.err;
}

TEST(CliStatus, InstalledProgramIsComparedWithTheManifest) {
  CliStateRoot state;
  const auto root = state.root();
  // Any bytes will do, since the test needs only their SHA-256.
  testing::write_file(root / "bin" / "tamrel", "program bytes");
  const std::string hash = sha256_hex("program bytes");
  // The manifest gets the hash in capitals while the report prints it in small letters; the two
  // must still match.
  std::string upper = hash;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string manifest;
    std::vector<std::string> lines;
  };
  // The first manifest lists another artifact before the program, so the entry must be found by
  // its name and not by position. The second has a wrong hash and no product code, which prints as
  // empty. The third has no entry to compare, which is "unavailable" and not "no".
  const std::vector<Case> cases = {
      {R"({"product_code":"{P}","package_version":"1.2.3","source_git_head":"abc",)"
       R"("artifacts":[{"logical_name":"payload/other.exe","sha256":"00"},)"
       R"({"logical_name":"payload/tamrel.exe","sha256":")" +
           upper + R"("}]})",
       {"Artifact source commit: abc\n", "Artifact package version: 1.2.3\n",
        "Artifact product code: {P}\n", "Installed tamrel SHA256: " + hash + "\n",
        "Installed exe matches manifest: yes\n"}},
      {R"({"package_version":"1","artifacts":[{"logical_name":"payload/tamrel.exe","sha256":"ff"}]})",
       {"Artifact product code: \n", "Installed exe matches manifest: no\n"}},
      {R"({"artifacts":[]})",
       {"Installed exe matches manifest: unavailable\n",
        "Installed tamrel: " + (root / "bin" / "tamrel").string()}},
  };
  for (const Case& c : cases) {
    // Only the manifest changes between cases; the installed program stays the same.
    testing::write_file(root / "manifest.json", c.manifest);
    CliRun run = run_cli({"status"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("Artifact manifest: " + (root / "manifest.json").string() + "\n"),
              std::string::npos);
    for (const std::string& line : c.lines)
      EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
}

TEST(CliStatus, DirectoryInPlaceOfTheProgramCountsAsMissing) {
  CliStateRoot state;
  // A check for mere existence would accept this directory and then fail to hash it.
  std::filesystem::create_directories(state.root() / "bin" / "tamrel");
  CliRun run = run_cli({"status"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("Installed tamrel: missing\nInstalled tamrel SHA256: unknown\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tamrel
