/*
 * Exercises the node commands: listing, adding, and above all verifying a node over HTTPS, through
 * a relay or by ssh. Tests write node rows straight into the registry file, run the program, and
 * read the file back to see which fields changed. A loopback TLS server plays the remote node, and
 * a fake ssh found through PATH logs its arguments, so a test can show what was run or that
 * nothing was. The environment is set by the fixture before any command starts. The time-out test
 * alone calls the command inside the test process.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "cli/node_command.h"
#include "cli_harness.h"
#include "foundation/state_paths.h"
#include "registry/node_registry.h"
#include "support/loopback_server.h"
#include "support/test_pki.h"

namespace tamrel {
namespace {

using testing::CliRun;
using testing::CliStateRoot;
using testing::golden;
using testing::http_response;
using testing::LoopbackServer;
using testing::run_cli;

// A state root with the fake ssh first on PATH and a trusted test CA for HTTPS probes.
class CliNodeTest : public ::testing::Test {
 protected:
  // The order of these members matters. The state comes first because the paths below are built
  // from it, and destruction in reverse order restores the environment before the temp folder
  // goes.
  CliStateRoot state;
  std::filesystem::path bin = state.dir() / "bin";
  std::filesystem::path ssh_args = state.dir() / "ssh-args.txt";
  // The user's certificate store is looked up below this folder, so the test CA is trusted only by
  // programs the test starts and the real store is not touched.
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (state.dir() / "config").string()};
  // The first match on PATH wins, so the fake takes the place of a system ssh while other tools
  // are still found.
  testing::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  testing::ScopedEnv args_log{"FAKE_SSH_ARGS", ssh_args.string()};
  testing::TestCertificate ca = testing::make_test_ca();
  // Declared after the CA because its initialiser issues the certificate from it.
  testing::TestCertificate server_certificate = issue_server_certificate();

  void SetUp() override {
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(testing::fixture_program("fake_ssh"), bin / "ssh");
    // The folder is the same one that XDG_CONFIG_HOME names above; otherwise the HTTPS probes
    // would reject the loopback server's certificate.
    testing::install_certificate(testing::user_store_dir(state.dir() / "config", "ROOT"), "ca", ca,
                                 false);
    ensure_state_directories();
  }

  testing::TestCertificate issue_server_certificate() {
    testing::CertificateSpec spec;
    spec.common_name = "node";
    spec.extended_key_usage = std::vector<std::string>{"serverAuth"};
    spec.ip_addresses = {"127.0.0.1"};
    return ca.issue(spec);
  }

  // Bypasses "node add", so a test can start from rows with blank or malformed fields whatever
  // that command would say to them.
  static void store(const std::vector<NodeRecord>& nodes) {
    write_nodes(nodes_registry_path(), nodes);
  }

  // The old times and the old error are there to be replaced: after a run they show which fields
  // verify wrote and which it left alone.
  static NodeRecord node(const std::string& id, const std::string& api_url, const std::string& host,
                         const std::string& user) {
    NodeRecord record;
    record.node_id = id;
    record.display_name = id;
    record.api_url = api_url;
    record.host = host;
    record.ssh_user = user;
    record.transport = "auto";
    record.last_seen_at = "2020-01-01T00:00:00Z";
    record.last_verified_at = "2020-01-01T00:00:00Z";
    record.last_error = "old error";
    return record;
  }

  // Compares the id exactly, unlike the command. If the node is gone the test is marked as failed,
  // but an empty record is returned so the caller can go on.
  static NodeRecord stored(const std::string& id) {
    for (const NodeRecord& n : load_nodes(nodes_registry_path()))
      if (n.node_id == id) return n;
    ADD_FAILURE() << "node " << id << " is gone";
    return {};
  }

  // Returns one element for each logged argument, not for each call. The log is created by the
  // fake ssh, so a missing file means that ssh was never started.
  std::vector<std::string> ssh_calls() const {
    if (!std::filesystem::exists(ssh_args)) return {};
    std::vector<std::string> lines;
    std::string text = testing::read_file(ssh_args);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
};

TEST_F(CliNodeTest, ListShowsEveryNodeButNeverItsToken) {
  CliRun empty = run_cli({"node", "list"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, golden("node_list_empty.txt", state.root()));

  // The pairing code is the secret here. The whole output is compared below, so it could not
  // appear in any column unnoticed.
  NodeRecord verified = node("n1", "https://n1.example", "", "");
  verified.pairing_code = "top-secret";
  NodeRecord quiet = node("n2", "", "h2", "u2");
  quiet.enabled = false;
  // Blank counts as empty: the columns for the last check and the last error are then left out
  // altogether.
  quiet.last_verified_at = "  ";
  quiet.last_error = "";
  store({verified, quiet});
  CliRun run = run_cli({"node", "list"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out,
            "n1 | host= | api_url=https://n1.example | transport=auto | ssh_user= | enabled=true"
            " | last_verified_at=2020-01-01T00:00:00Z | last_error=old error\n"
            "n2 | host=h2 | api_url= | transport=auto | ssh_user=u2 | enabled=false\n");
}

TEST_F(CliNodeTest, AddReadsUserFallbackAndAliasAndUsesSavedVerb) {
  // "--user" stands in for the missing "--ssh-user", and a blank alias is dropped instead of being
  // stored as an empty entry.
  CliRun run =
      run_cli({"node", "add", "--id", "box", "--host", "box.lan", "--user", "me", "--alias", "  "});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Node saved.\nID: box\nHost: box.lan\nRegistry: " +
                         nodes_registry_path().string() + "\n");
  EXPECT_EQ(stored("box").ssh_user, "me");
  EXPECT_TRUE(stored("box").aliases.empty());

  // The same id again changes the existing node. With both user options present "--ssh-user" wins,
  // so "first" is stored.
  ASSERT_EQ(run_cli({"node", "add", "--id", "box", "--host", "box.lan", "--ssh-user", "first",
                     "--user", "second", "--alias", "Cellar"})
                .exit_code,
            0);
  EXPECT_EQ(stored("box").ssh_user, "first");
  EXPECT_EQ(stored("box").aliases, std::vector<std::string>{"Cellar"});

  CliRun refused =
      run_cli({"node", "add", "--id", "x", "--api-url", "https://x", "--transport", "ssh"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "Node not added: remote transport ssh requires host and ssh_user.\n");
  // The word error goes to standard error, the usage text to standard output.
  CliRun usage = run_cli({"node", "remove"});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_EQ(usage.err, "tamrel node: unknown subcommand: remove\n");
  EXPECT_TRUE(usage.out.starts_with("usage:\n  tamrel node list\n")) << usage.out;
}

TEST_F(CliNodeTest, VerifyNeedsAKnownId) {
  store({node("Known", "", "h", "u")});
  // A blank id is treated like a missing one.
  CliRun missing = run_cli({"node", "verify", "--id", "  "});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "Node verify failed: --id is required.\n");
  // The id is echoed as typed, which explains the two spaces before "other" and the one after it.
  CliRun unknown = run_cli({"node", "verify", "--id", " other "});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "Node verify failed: node is not in registry:  other \n");
}

TEST_F(CliNodeTest, AgentCardOverHttpsVerifiesTheNode) {
  LoopbackServer server([](const std::string&) { return http_response(200, "{}"); },
                        testing::LoopbackTls{&server_certificate, nullptr});
  // The card address is derived from the API address: the closing "a2a/" is dropped and the
  // well-known path added, so "/base/a2a/" leads to "/base/.well-known/agent-card.json".
  NodeRecord n = node("Card", server.url("/base/a2a/"), "", "");
  n.pairing_code = "keep-me";
  store({n});
  // Another letter case and blanks find the node.
  CliRun run = run_cli({"node", "verify", "--id", " card "});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string card = server.url("/base/.well-known/agent-card.json");
  EXPECT_EQ(run.out, "Node verified.\nID: Card\nTransport: a2a_https\nAgent Card: " + card + "\n");
  // at() throws when no connection was made, so the test fails here instead of reading past the
  // end.
  const std::string request = server.connections().at(0).request;
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // beginning of the request.
  EXPECT_EQ(request.rfind("GET /base/.well-known/agent-card.json HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Accept: application/json, application/a2a+json\r\n"), std::string::npos);
  NodeRecord after = stored("Card");
  EXPECT_EQ(after.last_error, "");
  // A success writes the same time into both fields and clears the error.
  EXPECT_EQ(after.last_verified_at, after.last_seen_at);
  EXPECT_GT(after.last_seen_at, "2020");
  // Verify rewrites the registry, and fields it does not own, such as this one, have to survive
  // that.
  EXPECT_EQ(after.pairing_code, "keep-me");
  EXPECT_TRUE(ssh_calls().empty());
}

TEST_F(CliNodeTest, RelayTransportProbesHealth) {
  LoopbackServer server([](const std::string&) { return http_response(200, "{}"); },
                        testing::LoopbackTls{&server_certificate, nullptr});
  NodeRecord n = node("relay", server.url("/r/"), "", "");
  // Blanks, capitals and the dash are all accepted; the report prints the transport in its own
  // form, a2a_relay.
  n.transport = " A2A-RELAY ";
  store({n});
  CliRun run = run_cli({"node", "verify", "--id", "relay"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "Node verified.\nID: relay\nTransport: a2a_relay\nRelay health: " +
                         server.url("/r/v1/health") + "\n");
}

TEST_F(CliNodeTest, FailuresWithoutSshAddressRecordTheReason) {
  LoopbackServer missing([](const std::string&) { return http_response(404, "no"); },
                         testing::LoopbackTls{&server_certificate, nullptr});
  // A relay address also has to be HTTPS, but the refusal is worded differently from that for a
  // direct node.
  NodeRecord relay = node("relay", "http://relay.example", "", "");
  relay.transport = "a2a-relay";
  // None of these nodes can fall back to ssh. The last one has a host, but its user is blank, and
  // an ssh address needs both.
  store({node("plain", "http://plain.example", "", ""), relay,
         node("gone", missing.url("/"), "", ""), node("bare", "  ", "host-only", " ")});
  struct Case {
    std::string id;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "direct inter-node A2A requires an HTTPS api_url"},
           {"relay", "hosted A2A relay requires an HTTPS api_url"},
           {"gone", "A2A Agent Card returned HTTP 404"},
           {"bare", "node has neither a usable A2A HTTPS endpoint nor SSH address"}}) {
    CliRun run = run_cli({"node", "verify", "--id", c.id});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "Node verify failed.\nID: " + c.id + "\nReason: " + c.reason + "\n");
    NodeRecord after = stored(c.id);
    EXPECT_EQ(after.last_error, c.reason);
    // A failed attempt still moves the time last seen, while the time last verified keeps its old
    // value. The times are ISO 8601 text of one layout, so comparing strings compares times.
    EXPECT_GT(after.last_seen_at, "2020-01-01T00:00:00Z");
    EXPECT_EQ(after.last_verified_at, "2020-01-01T00:00:00Z");
  }
  EXPECT_TRUE(ssh_calls().empty());
}

TEST_F(CliNodeTest, SshRunsFromAnArgumentListAfterAFailedCard) {
  LoopbackServer missing([](const std::string&) { return http_response(404, "no"); },
                         testing::LoopbackTls{&server_certificate, nullptr});
  // This node has both an HTTPS address and an ssh address. The 404 makes the first attempt fail,
  // and the success by ssh still reports that failure as a preflight line.
  NodeRecord n = node("box", missing.url("/"), "box.lan", "alice");
  n.ssh_key_path = "/keys/id with space";
  store({n, node("plain", "", "plain.lan", "bob")});

  CliRun run = run_cli({"node", "verify", "--id", "box"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out,
            "Node verified.\nID: box\nTransport: ssh_connectivity\nHost: box.lan\n"
            "A2A HTTPS preflight: A2A Agent Card returned HTTP 404\n"
            "Output:\nnode-one\nalice\n/home/alice\n10.0.0.5 \n");
  // The key path with blanks arrives as one argument, so no shell has split it. The "--" ends the
  // options, which keeps the destination from being read as one. The remote command is a single
  // argument that the far side interprets.
  EXPECT_EQ(ssh_calls(),
            (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=100", "-i",
                                      "/keys/id with space", "--", "alice@box.lan",
                                      "hostname; whoami; pwd; hostname -I"}));
  EXPECT_EQ(stored("box").last_error, "");

  // A blank key path adds no "-i".
  std::filesystem::remove(ssh_args);
  // Adding the node again with a blank key must not bring an empty "-i" into the next call.
  ASSERT_EQ(run_cli({"node", "add", "--id", "plain", "--host", "plain.lan", "--user", "bob",
                     "--key", "  "})
                .exit_code,
            0);
  CliRun plain = run_cli({"node", "verify", "--id", "plain"});
  EXPECT_EQ(plain.exit_code, 0);
  // Two "-o" pairs fill positions 0 to 3, so without a key the "--" follows at position 4.
  EXPECT_EQ(ssh_calls().at(4), "--");
}

TEST_F(CliNodeTest, SshFailureRecordsBothReasons) {
  LoopbackServer missing([](const std::string&) { return http_response(404, "no"); },
                         testing::LoopbackTls{&server_certificate, nullptr});
  store({node("box", missing.url("/"), "box.lan", "alice"), node("ssh-only", "", "s.lan", "u")});
  // Makes the fake print a connection error and exit with 255.
  testing::ScopedEnv mode("FAKE_SSH_MODE", "fail");

  CliRun both = run_cli({"node", "verify", "--id", "box"});
  EXPECT_EQ(both.exit_code, 1);
  // When both ways fail, both reasons are kept in the order they were tried, so the stored error
  // also explains why ssh was used.
  const std::string reason =
      "A2A HTTPS preflight failed: A2A Agent Card returned HTTP 404; "
      "ssh verify failed with exit code 255";
  EXPECT_EQ(both.out, "Node verify failed.\nID: box\nHost: box.lan\nReason: " + reason +
                          "\nOutput:\nssh: connect to host port 22: Connection refused\n");
  EXPECT_EQ(stored("box").last_error, reason);
  EXPECT_EQ(stored("box").last_verified_at, "2020-01-01T00:00:00Z");

  // Without an API address no HTTPS attempt is made, so the reason has only the ssh part.
  CliRun ssh_only = run_cli({"node", "verify", "--id", "ssh-only"});
  EXPECT_EQ(ssh_only.exit_code, 1);
  EXPECT_EQ(stored("ssh-only").last_error, "ssh verify failed with exit code 255");
}

TEST_F(CliNodeTest, HostileHostOrUserNeverReachesSsh) {
  // Pairs of host and user. A leading dash could be taken for an option by ssh; the others contain
  // a blank, a tab, a line break or a control character. In the last one the escape ends before
  // the "l", which is no hexadecimal digit.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"-oProxyCommand=touch /tmp/x", "u"},
      {"box.lan", "-F/tmp/cfg"},
      {"box lan", "u"},
      {"box.lan", "al ice"},
      {"box\tlan", "u"},
      {"box.lan\n", "u"},
      {"box\x01lan", "u"}};
  std::vector<NodeRecord> nodes;
  for (size_t i = 0; i < hostile.size(); ++i)
    nodes.push_back(node("h" + std::to_string(i), "", hostile[i].first, hostile[i].second));
  store(nodes);
  for (size_t i = 0; i < hostile.size(); ++i) {
    const std::string id = "h" + std::to_string(i);
    CliRun run = run_cli({"node", "verify", "--id", id});
    EXPECT_EQ(run.exit_code, 1) << id;
    // The refusal is recorded like any other failure, but it comes before a process is started.
    EXPECT_NE(run.out.find("Reason: ssh verify refused: "), std::string::npos) << run.out;
    EXPECT_EQ(stored(id).last_error.rfind("ssh verify refused: ", 0), 0u);
  }
  EXPECT_TRUE(ssh_calls().empty());
}

TEST_F(CliNodeTest, SshTimeOutEndsTheRunAsAFailure) {
  store({node("slow", "", "slow.lan", "u")});
  testing::ScopedEnv mode("FAKE_SSH_MODE", "hang");
  // The time limit is passed through this structure, so the command is called in the test process
  // and not by run_cli.
  NodeVerifyOptions options;
  options.ssh_timeout_ms = 300;
  const auto started = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStdout();
  // The command prints to the test's own standard output here, which is why it is captured around
  // the call.
  const int code = run_node_with_options({"node", "verify", "--id", "slow"}, options);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 1);
  // The bound is far above the 300 ms limit, so a slow machine does not fail the test, while a
  // wait without end would.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Only the beginning is compared, because the exit code of a process that was stopped is not
  // what this test settles.
  EXPECT_NE(out.find("Reason: ssh verify failed with exit code "), std::string::npos) << out;
  EXPECT_EQ(stored("slow").last_error.rfind("ssh verify failed with exit code ", 0), 0u);
}

TEST_F(CliNodeTest, VerifyChangesOnlyItsOwnFieldsOfTheCurrentFile) {
  // While ssh runs another writer changes the node and adds one; verify keeps both changes.
  NodeRecord box = node("box", "", "box.lan", "alice");
  store({box});
  NodeRecord changed = box;
  changed.display_name = "Renamed meanwhile";
  NodeRecord added = node("new", "", "n.lan", "u");
  const auto other = state.dir() / "other-nodes.tsv";
  write_nodes(other, {changed, added});
  // The value names a source and a destination. The fake copies the prepared file over the
  // registry while it runs, which places the other writer's change between verify's first read and
  // its final write.
  testing::ScopedEnv copy("FAKE_SSH_COPY", other.string() + ">" + nodes_registry_path().string());
  ASSERT_EQ(run_cli({"node", "verify", "--id", "box"}).exit_code, 0);
  std::vector<NodeRecord> nodes = load_nodes(nodes_registry_path());
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].display_name, "Renamed meanwhile");
  EXPECT_EQ(nodes[0].last_error, "");
  EXPECT_GT(nodes[0].last_verified_at, "2020-01-01T00:00:00Z");
  // The whole record is compared: the added node must come through with even its old times and
  // error untouched.
  EXPECT_EQ(nodes[1], added);

  // A node removed meanwhile stays removed.
  write_nodes(other, {added});
  // The probe itself succeeds, so the exit code is 0 although there is no longer a row to update.
  ASSERT_EQ(run_cli({"node", "verify", "--id", "box"}).exit_code, 0);
  EXPECT_EQ(load_nodes(nodes_registry_path()), std::vector<NodeRecord>{added});
}

}  // namespace
}  // namespace tamrel
