/*
 * Drives the registry subcommands through the command line and checks exit code, printed text and
 * what ends up in the registry files. A test starts with its own CliStateRoot, runs commands with
 * run_cli or add_agent, then reads the stored rows back with rows_of or load_nodes. Printed text
 * is compared in full with golden files where the wording matters, and by fragment elsewhere. The
 * steps inside a test build on each other, since later commands act on rows left by earlier ones.
 */
#include <gtest/gtest.h>

#include "cli_harness.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/node_registry.h"
#include "registry/registry_transaction.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

using testing::CliRun;
using testing::CliStateRoot;
using testing::golden;
using testing::run_cli;

// Loads the registry afresh on each call, so a result shows what the commands run so far have
// stored. The session must match exactly, and no match gives an empty list.
std::vector<AgentRecord> rows_of(const std::string& session) {
  std::vector<AgentRecord> found;
  for (AgentRecord& row : load_agents(Registry(agents_registry_path())))
    if (row.provider_session_id == session) found.push_back(std::move(row));
  return found;
}

// Hands back the run unchecked, so the caller decides which exit code and output it expects.
CliRun add_agent(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"registry", "add-agent"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_cli(args);
}

// The registry's lines of the whole usage, and only those.
TEST(CliRegistry, MissingOrUnknownSubcommandPrintsTheRegistrysUsage) {
  CliStateRoot state;
  const std::string usage = golden("usage.txt", state.root());
  EXPECT_EQ(run_cli({"--help"}).out, usage);
  // The expected text is cut from the golden usage, so a registry line added there is expected
  // here too. The two leading spaces and the trailing space in the prefix keep out other commands.
  std::string own = "usage:\n";
  for (const std::string& line : split_string(usage, '\n'))
    if (line.starts_with("  tamrel registry ")) own += line + "\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"registry"}, {"registry", "list"}}) {
    CliRun run = run_cli(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, own);
    // The bare command is silent on standard error; only a wrong word is named there. Both print
    // the usage on standard output.
    EXPECT_EQ(run.err, args.size() == 1 ? "" : "tamrel registry: unknown subcommand: list\n");
  }
}

TEST(CliRegistry, AddAgentThenRemoveItRoundTrip) {
  CliStateRoot state;
  CliRun added = add_agent(
      {"--name", "Builder", "--provider", "cursor-cli", "--session", "cursor_cli:session:b1"});
  EXPECT_EQ(added.exit_code, 0);
  EXPECT_EQ(added.out, golden("registry_add_agent.txt", state.root()));
  std::vector<AgentRecord> rows = rows_of("cursor_cli:session:b1");
  ASSERT_EQ(rows.size(), 1u);
  // The provider was given as cursor-cli: the stored row carries the underscore spelling, and
  // without --node it belongs to "local".
  EXPECT_EQ(rows[0].provider, "cursor_cli");
  EXPECT_EQ(rows[0].node_id, "local");
  EXPECT_EQ(rows[0].source, "manual");
  EXPECT_TRUE(rows[0].enabled && rows[0].sendable);
  EXPECT_FALSE(rows[0].first_seen_at.empty());
  // A row that is new gets the same time for both stamps.
  EXPECT_EQ(rows[0].first_seen_at, rows[0].last_verified_at);
  EXPECT_NE(run_cli({"list", "agents"}).out.find("Builder | provider=cursor_cli | node=local\n"),
            std::string::npos);

  // Removal by the provider's alias spelling; only "local" rows without --node.
  CliRun elsewhere = run_cli({"registry", "remove-agent", "--name", "builder", "--provider",
                              "cursor_cli", "--node", "node-9"});
  // The only row sits on "local", so asking for node-9 matches nothing and exits with 1. The row
  // has to survive this, because the next command must still find it. Both removals say "builder"
  // for the stored "Builder", so case does not count.
  EXPECT_EQ(elsewhere.exit_code, 1);
  EXPECT_EQ(elsewhere.out, golden("registry_remove_none.txt", state.root()));
  CliRun removed =
      run_cli({"registry", "remove-agent", "--name", "builder", "--provider", "cursor-cli"});
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.out, golden("registry_remove_agent.txt", state.root()));
  EXPECT_TRUE(rows_of("cursor_cli:session:b1").empty());
}

TEST(CliRegistry, SameSessionMergesIntoOneRowAndPromoteNameSwapsNames) {
  CliStateRoot state;
  // The rows below are stored directly, before any command has run, so the folders are made here.
  ensure_state_directories();
  // Three stored rows of one session end as one.
  AgentRecord first = testing::sendable_agent("First", "codex_cli", "s-1");
  AgentRecord second = testing::sendable_agent("Second", "codex_cli", "s-1");
  AgentRecord third = testing::sendable_agent("Third", "codex-cli", "s-1");
  // Distinct ids make these separate rows, so the merge has to come from the shared provider and
  // session. The third row also spells its provider with a dash and must still join the others.
  second.agent_id = "agent-2";
  third.agent_id = "agent-3";
  testing::add_agents({first, second, third});

  EXPECT_EQ(
      add_agent({"--name", "Renamed", "--provider", "codex_cli", "--session", "s-1"}).exit_code, 0);
  std::vector<AgentRecord> rows = rows_of("s-1");
  ASSERT_EQ(rows.size(), 1u);
  // Without --promote-name the first stored row keeps its display name, and the new name joins the
  // names of the merged rows as an alias.
  EXPECT_EQ(rows[0].display_name, "First");
  for (const char* alias : {"Renamed", "Second", "Third"})
    EXPECT_NE(std::find(rows[0].aliases.begin(), rows[0].aliases.end(), alias),
              rows[0].aliases.end())
        << alias;

  CliRun promoted = add_agent(
      {"--name", "Promoted", "--provider", "codex_cli", "--session", "s-1", "--promote-name"});
  // With --promote-name the given name becomes the display name and the former one, First, moves
  // to the aliases, so the agent can still be found under it.
  EXPECT_NE(promoted.out.find("Agent updated.\nName: Promoted\n"), std::string::npos);
  rows = rows_of("s-1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].display_name, "Promoted");
  EXPECT_NE(std::find(rows[0].aliases.begin(), rows[0].aliases.end(), "First"),
            rows[0].aliases.end());
}

TEST(CliRegistry, SameNameOnAnotherSessionMarksBothAmbiguous) {
  CliStateRoot state;
  ASSERT_EQ(
      add_agent({"--name", "Helper", "--provider", "cursor_cli", "--session", "h-1"}).exit_code, 0);
  // "Helper" and "helper agent" differ in case and in the last word, yet must count as one name.
  // The sessions differ, so the rows stay apart and are marked instead of merged.
  ASSERT_EQ(add_agent({"--name", "helper agent", "--provider", "cursor_cli", "--session", "h-2"})
                .exit_code,
            0);
  // The earlier row h-1 must be marked as well, not just the one being added. Using at(0) turns a
  // missing row into a test failure by exception.
  EXPECT_EQ(rows_of("h-1").at(0).normalization_conflict_state, "ambiguous_display_name");
  EXPECT_EQ(rows_of("h-2").at(0).normalization_conflict_state, "ambiguous_display_name");

  // A name that matches two rows of the provider removes both.
  CliRun removed =
      run_cli({"registry", "remove-agent", "--name", "HELPER", "--provider", "cursor_cli"});
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_NE(removed.out.find("Rows removed: 2\n"), std::string::npos) << removed.out;
}

TEST(CliRegistry, RefusalsNameTheMissingPieceAndLeaveTheRegistryAlone) {
  CliStateRoot state;
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::string reserved_add =
      "Agent not added: Tamrel Mailbox is managed as one reserved built-in endpoint.\n";
  const std::string reserved_remove =
      "Agent not removed: Tamrel Mailbox is a reserved built-in endpoint.\n";
  // Some rows pin how input is cleaned before it is judged: a provider of two spaces counts as
  // missing, the spaces around the reserved session id do not hide it, and Pigeon is reported in
  // lower case.
  const std::vector<Case> cases = {
      {{"add-agent", "--provider", "codex", "--session", "x"},
       "Agent not added: --name is required.\n"},
      {{"add-agent", "--name", "A", "--provider", "  ", "--session", "x"},
       "Agent not added: --provider is required.\n"},
      {{"add-agent", "--name", "A", "--provider", "codex"},
       "Agent not added: --session is required.\n"},
      {{"add-agent", "--name", "A", "--provider", "tamrel_mailbox", "--session", "x"},
       reserved_add},
      {{"add-agent", "--name", "A", "--provider", "codex", "--session", " tamrel_mailbox:default "},
       reserved_add},
      {{"remove-agent", "--provider", "codex"}, "Agent not removed: --name is required.\n"},
      {{"remove-agent", "--name", "A"},
       "Agent not removed: require --provider or --session so the removal is not broad.\n"},
      {{"remove-agent", "--name", "A", "--provider", "tamrel_mailbox"}, reserved_remove},
      {{"add-node", "--host", "h", "--user", "u"}, "Node not added: --id is required.\n"},
      {{"add-node", "--id", "n1"}, "Node not added: --host or --api-url is required.\n"},
      {{"add-node", "--id", "n1", "--host", "h", "--user", "u", "--transport", "Pigeon"},
       "Node not added: unsupported remote transport: pigeon.\n"},
      {{"add-node", "--id", "n1", "--host", "h", "--transport", "ssh"},
       "Node not added: remote transport ssh requires host and ssh_user.\n"},
  };
  // A first harmless command makes sure the registry file exists before it is copied. Otherwise
  // its creation by a refused command would look like a change.
  ASSERT_EQ(run_cli({"list", "agents"}).exit_code, 0);
  const std::string before = testing::read_file(agents_registry_path());
  for (const Case& c : cases) {
    std::vector<std::string> args = {"registry"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun run = run_cli(args);
    EXPECT_EQ(run.exit_code, 1) << c.line;
    EXPECT_EQ(run.out, c.line);
  }
  // Compared once after all cases, byte for byte, so a single refused command that rewrote the
  // file would show.
  EXPECT_EQ(testing::read_file(agents_registry_path()), before);
  // Every add-node case is refused, so the node file must not even be created.
  EXPECT_FALSE(std::filesystem::exists(nodes_registry_path()));
}

TEST(CliRegistry, SenderMetadataIsRecordedOnlyWhenGiven) {
  CliStateRoot state;
  ensure_state_directories();
  // A sender address of blanks counts as not given: it must neither cause an event nor end up
  // among the aliases.
  ASSERT_EQ(add_agent({"--name", "Quiet", "--provider", "codex_cli", "--session", "q-1",
                       "--sender-address", "   "})
                .exit_code,
            0);
  // The log may be absent or present without the event; both are fine. The file is read only when
  // it exists.
  EXPECT_FALSE(std::filesystem::exists(events_log_path()) &&
               testing::read_file(events_log_path()).find("registry_sender_identity_metadata") !=
                   std::string::npos);
  const std::vector<std::string> aliases = rows_of("q-1").at(0).aliases;
  EXPECT_EQ(std::count(aliases.begin(), aliases.end(), "   "), 0);

  // Raw metadata alone is enough for the event; the sender address is then logged as an empty
  // string.
  ASSERT_EQ(add_agent({"--name", "Loud", "--provider", "codex_cli", "--session", "l-1",
                       "--raw-meta", "{\"k\":1}", "--node", "n2"})
                .exit_code,
            0);
  const std::string events = testing::read_file(events_log_path());
  EXPECT_NE(events.find(R"("event_type":"registry_sender_identity_metadata")"), std::string::npos);
  // The joined literals pin the order of the fields too. The metadata is logged as an escaped
  // string, not as a nested object, and name_promoted is the string "false".
  EXPECT_NE(
      events.find(R"("display_name":"Loud","provider":"codex_cli","provider_session_id":"l-1",)"
                  R"("node_id":"n2","source":"manual","sender_address":"",)"
                  R"("raw_meta":"{\"k\":1}","name_promoted":"false"})"),
      std::string::npos)
      << events;
}

TEST(CliRegistry, AddNodeDefaultsTheTransportAndReplacesBySameId) {
  CliStateRoot state;
  // The token is sealed with the user's key, in the configuration folder.
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (state.dir() / "config").string()};
  // No --transport is given in this test: an API address alone yields "api", a host with a user
  // yields "ssh".
  CliRun api = run_cli({"registry", "add-node", "--id", "Relay-1", "--api-url",
                        "https://relay.example", "--access-token", "secret-token"});
  EXPECT_EQ(api.exit_code, 0);
  EXPECT_EQ(api.out, golden("registry_add_node.txt", state.root()));
  ASSERT_EQ(run_cli({"registry", "add-node", "--id", "box", "--host", "box.lan", "--user", "me",
                     "--pairing-code", "legacy"})
                .exit_code,
            0);
  std::vector<NodeRecord> nodes = load_nodes(nodes_registry_path());
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].transport, "api");
  // Without --name the id serves as the display name.
  EXPECT_EQ(nodes[0].display_name, "Relay-1");
  // The access token comes back readable from load_nodes, in the same field that holds the pairing
  // code of the other node.
  EXPECT_EQ(nodes[0].pairing_code, "secret-token");
  EXPECT_EQ(nodes[1].transport, "ssh");
  EXPECT_EQ(nodes[1].pairing_code, "legacy");

  // The id matches Relay-1 despite its case and outer spaces, so the count stays at two and the
  // row keeps its place at index 0.
  ASSERT_EQ(run_cli({"registry", "add-node", "--id", "  relay-1 ", "--host", "r.lan", "--user", "u",
                     "--name", "Relay"})
                .exit_code,
            0);
  nodes = load_nodes(nodes_registry_path());
  ASSERT_EQ(nodes.size(), 2u);
  // The new row replaces the old one whole: the id is stored as typed, and the API address, not
  // given this time, is gone instead of carried over.
  EXPECT_EQ(nodes[0].node_id, "  relay-1 ");
  EXPECT_EQ(nodes[0].api_url, "");
  EXPECT_EQ(nodes[0].display_name, "Relay");
}

}  // namespace
}  // namespace tamrel
