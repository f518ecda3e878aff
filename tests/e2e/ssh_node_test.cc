// A node reached over SSH: the fake ssh that runs the remote command itself, and OpenSSH's
// real sshd on loopback where it can run. The node has its own state root and finds the built
// `tamrel` (and a fake `claude`) on its PATH.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "registry/registry_transaction.h"
#include "remote/relay_frames.h"
#include "support/json_lines.h"
#include "support/mcp_process.h"
#include "support/send_fixtures.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

namespace tamrel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Checks a node reached through an `ssh` program, with the same three checks run against two such
// programs. The base fixture builds the client and node directories and holds the check bodies;
// the derived fixtures supply the user, the host and the `ssh` placed in the client's bin
// directory, which must be there before a check runs. Client and node share one machine and one
// `tamrel` binary and differ only in their environment. A command started on the client goes
// through that `ssh` to the node, and the checks read its effects back from output, event logs,
// mailbox and registry files.
constexpr char kClaudeSession[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens it again. For example, it's becomes 'it'\''s'. Empty
// text gives '', which still counts as an argument.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Returns the first row with this display name. If there is none, the caller gets a default
// record, so a missing row shows up as failed field comparisons rather than as an error here.
AgentRecord agent_named(const fs::path& registry, const std::string& name) {
  for (const AgentRecord& row : load_agents(Registry(registry))) {
    if (row.display_name == name) return row;
  }
  return {};
}

// The client is this test's own state root (`client_`); the node lives in `node_dir()`.
class SshNode : public ::testing::Test {
 protected:
  // The directories have to exist before the link and the copy go into them. The filesystem calls
  // throw on failure, so a half-built node stops the test before its body runs.
  SshNode() {
    fs::create_directories(node_bin());
    fs::create_symlink(tamrel_program(), node_bin() / "tamrel");
    fs::copy_file(fixture_program("fake_claude"), node_bin() / "claude");
    fs::create_directories(node_home());
    fs::create_directories(node_work());
  }

  fs::path node_dir() const { return node_tmp_.path() / "node"; }
  // Must stay the "Tamrel" directory below the LOCALAPPDATA value given in node_environment(),
  // because the checks read the node's registry and mailbox from here after the program has
  // written them.
  fs::path node_root() const { return node_dir() / "Tamrel"; }
  fs::path node_bin() const { return node_tmp_.path() / "node-bin"; }
  fs::path node_home() const { return node_tmp_.path() / "node-home"; }
  fs::path node_work() const { return node_tmp_.path() / "node-work"; }
  // The one definition of what makes a process run as the node: node(), the fake ssh and sshd all
  // take it from here. PATH starts with node_bin(), so the bare name `tamrel` in a remote command
  // finds the built program.
  std::map<std::string, std::string> node_environment() const {
    return {{"LOCALAPPDATA", node_dir().string()},
            {"HOME", node_home().string()},
            {"PATH", node_bin().string() + ":/usr/bin:/bin"}};
  }
  // Pure virtual, so neither this nor ssh_host() may be called from the SshNode constructor, when
  // the derived part does not exist yet.
  virtual std::string ssh_user() const = 0;
  virtual std::string ssh_host() const = 0;

  BoundedProcessResult client(const std::vector<std::string>& args) {
    return run_process(tamrel_program().string(), args);
  }
  // Goes straight to the program without ssh, which lets a check prepare the node's registry
  // without relying on the transport under test.
  BoundedProcessResult node(const std::vector<std::string>& args) {
    EnvironmentOverrides overrides;
    for (const auto& [name, value] : node_environment()) overrides.emplace_back(name, value);
    return run_process_with_environment(tamrel_program().string(), args, overrides);
  }

  // A node row set to `transport` and a remote agent row that names `remote_name` on it.
  void add_remote_agent(const std::string& node_id, const std::string& transport,
                        const std::string& local_name, const std::string& remote_name) {
    // The node row goes in before the agent row that refers to it by id. A failed ASSERT returns
    // from this helper only, so a caller carries on after the failure is recorded.
    const BoundedProcessResult added = client({"node", "add", "--id", node_id, "--host", ssh_host(),
                                               "--ssh-user", ssh_user(), "--transport", transport});
    ASSERT_EQ(added.exit_code, 0) << added.output;
    // For a remote agent the session field holds the agent's name on the node, which may differ
    // from the local display name.
    const BoundedProcessResult agent =
        client({"registry", "add-agent", "--name", local_name, "--provider", "remote", "--session",
                remote_name, "--node", node_id});
    ASSERT_EQ(agent.exit_code, 0) << agent.output;
  }

  // Runs the client's `ssh` as the SSH transports do, with `input` on its standard input.
  std::pair<int, std::string> run_ssh(const std::string& remote_command, const std::string& input) {
    // Input comes from a file, so the remote command sees end of input right after the last byte.
    // The three files are reused, so ssh_error() tells about the latest run only.
    write_file(node_tmp_ / "ssh-in", input);
    // The remote command is quoted as a single argument for the local shell, and ssh then hands it
    // on to be run at the other end. BatchMode makes ssh fail instead of waiting at a password
    // prompt, and `--` ends its options before the destination.
    const std::string command =
        shell_quote((client_.bin() / "ssh").string()) +
        " -o BatchMode=yes -o ConnectTimeout=10 -- " + shell_quote(ssh_user() + "@" + ssh_host()) +
        " " + shell_quote(remote_command) + " < " + shell_quote((node_tmp_ / "ssh-in").string()) +
        " > " + shell_quote((node_tmp_ / "ssh-out").string()) + " 2> " +
        shell_quote((node_tmp_ / "ssh-err").string());
    // std::system returns a wait status, not an exit code. A shell that ended without exiting
    // normally gives -1, which no real exit code (0 to 255) can equal.
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(node_tmp_ / "ssh-out")};
  }
  std::string ssh_error() const { return read_file(node_tmp_ / "ssh-err"); }

  void expect_node_sessions_answer() {
    RelayDeliverFrame frame;
    frame.request_id = "0123456789abcdef0123456789abcdef";
    frame.target = "mailbox";
    frame.body = "frames over ssh";
    frame.body_is_final_visible = true;
    frame.sender_resolved = true;
    frame.sender_agent = "Lead";
    frame.sender_node = "node-a";
    frame.target_provider = "tamrel_mailbox";
    frame.target_provider_session_id = "tamrel_mailbox:default";
    // The hello frame must come first. The deliver frame follows at once, without waiting for a
    // reply, since the whole input is fixed before ssh starts.
    const auto [code, output] =
        run_ssh("tamrel relay-session --stdio", relay_hello_frame() + relay_deliver_frame(frame));
    ASSERT_EQ(code, 0) << ssh_error();
    std::istringstream lines(output);
    std::string result_line;
    // Output may hold other frame types, so only a deliver_result line is kept. With none, the
    // line stays empty and the read below reports the failure along with the full output.
    for (std::string line; std::getline(lines, line);) {
      if (relay_frame_type(line) == "deliver_result") result_line = line;
    }
    EXPECT_TRUE(read_relay_deliver_result_frame(result_line).ok) << output << ssh_error();

    // -32601 is JSON-RPC's "method not found". Getting it back shows that the request crossed ssh
    // and was parsed, while the session itself still exits with 0. Parsing the whole output also
    // requires that nothing but one JSON value is printed.
    const auto [a2a_code, a2a_output] = run_ssh("tamrel a2a-relay-session --stdio",
                                                R"({"jsonrpc":"2.0","id":7,"method":"tasks/get"})"
                                                "\n");
    ASSERT_EQ(a2a_code, 0) << ssh_error();
    EXPECT_EQ(Json::parse(a2a_output).at("error").at("code"), -32601) << a2a_output;
  }

  // `tamrel send` from the client reaches the node's mailbox once per transport setting, by
  // the attempt that setting plans first.
  void expect_sends_reach_the_node_mailbox() {
    struct Case {
      std::string transport;
      std::string attempt;
      std::string accepted;
      std::string state;
    };
    // The node's pipeline hands a relayed message to its own delivery process, so the relay
    // session answers with the receipt state and ok false.
    const Case cases[] = {{"ssh", "a2a_ssh", "true", "accepted_by_provider"},
                          {"a2a-ssh", "a2a_ssh", "true", "accepted_by_provider"},
                          {"legacy-ssh", "legacy_ssh", "false", "accepted_by_tamrel"}};
    // The cases share one node mailbox, so the expected count grows: 1 after the first send, 2
    // after the second, 3 after the third.
    std::size_t sent = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.transport);
      const std::string node_id = "node-" + c.transport;
      const std::string local_name = "Mailbox via " + c.transport;
      add_remote_agent(node_id, c.transport, local_name, "mailbox");
      const std::string body = "hello over " + c.transport;
      const BoundedProcessResult send =
          client({"send", "--to", local_name, "--from", "Lead", "--body", body});
      ASSERT_EQ(send.exit_code, 0) << send.output;
      ++sent;
      std::vector<fs::path> messages;
      // The zero wait leaves the polling to wait_until. The test is for at least `sent` messages,
      // so a duplicate does not hang the loop but is caught by the exact count at the end.
      ASSERT_TRUE(wait_until([&] {
        messages = wait_for_mailbox_messages(node_root(), std::chrono::milliseconds(0));
        return messages.size() >= sent;
      })) << "events: "
          << read_file(client_.events());
      bool found = false;
      // Searches all messages, so no order is assumed. No body is part of another ("hello over
      // ssh" does not occur in "hello over a2a-ssh"), so a match belongs to this case.
      for (const fs::path& message : messages) {
        found = found || read_file(message).find(body) != std::string::npos;
      }
      EXPECT_TRUE(found);

      Json attempt;
      // The client's event file gathers attempts from all cases, hence the filter on the node id,
      // which is unique to one. The last match is kept, and the index check below requires it to
      // be attempt 1.
      ASSERT_TRUE(wait_until([&] {
        for (const Json& event : events_of_type(client_.events(), "remote_transport_attempt")) {
          if (event.value("node_id", "") == node_id) attempt = event;
        }
        return !attempt.is_null();
      }));
      EXPECT_EQ(attempt.value("attempt", ""), c.attempt) << attempt.dump();
      EXPECT_EQ(attempt.value("accepted", ""), c.accepted) << attempt.dump();
      EXPECT_EQ(attempt.value("state", ""), c.state) << attempt.dump();
      EXPECT_EQ(attempt.value("attempt_index", ""), "1") << attempt.dump();
    }
    // Each message arrived once.
    EXPECT_EQ(wait_for_mailbox_messages(node_root(), std::chrono::milliseconds(0)).size(), sent);
  }

  // `tamrel rename` of the client's remote row renames the agent's row on the node, and the
  // client's row follows under the new name.
  void expect_rename_renames_the_node_row() {
    // A one-line transcript under the node's HOME, with the same id in its file name, in its
    // sessionId and in the session of the node row registered below.
    const fs::path transcript =
        node_home() / ".claude" / "projects" / "-work" / (std::string(kClaudeSession) + ".jsonl");
    fs::create_directories(transcript.parent_path());
    write_file(
        transcript,
        Json({{"type", "user"}, {"sessionId", kClaudeSession}, {"cwd", node_work().string()}})
                .dump() +
            "\n");
    const BoundedProcessResult registered =
        node({"registry", "add-agent", "--name", "Old Helper", "--provider", "claude_code_cli",
              "--session", std::string("claude_code_cli:session:") + kClaudeSession});
    ASSERT_EQ(registered.exit_code, 0) << registered.output;
    // The local and remote names differ on purpose: the rename is asked for as "Helper on B" and
    // has to reach the row called "Old Helper" on the node.
    add_remote_agent("node-rename", "ssh", "Helper on B", "Old Helper");

    const BoundedProcessResult renamed =
        client({"rename", "--agent", "Helper on B", "--name", "New Helper"});
    ASSERT_EQ(renamed.exit_code, 0) << renamed.output;
    // Provider and session are compared as well as the name, which shows that the existing row was
    // renamed and still points to the same Claude session.
    const AgentRecord on_node = agent_named(node_root() / "registry" / "agents.tsv", "New Helper");
    EXPECT_EQ(on_node.provider, "claude_code_cli");
    EXPECT_EQ(on_node.provider_session_id,
              std::string("claude_code_cli:session:") + kClaudeSession);
    const AgentRecord on_client =
        agent_named(client_.root() / "registry" / "agents.tsv", "New Helper");
    EXPECT_EQ(on_client.provider, "remote");
    EXPECT_EQ(on_client.source, "renamed_remote_cli_delegate");
    // The session field has to follow the rename too, as it holds the name by which the node knows
    // the agent.
    EXPECT_EQ(on_client.provider_session_id, "New Helper");
  }

  SendStateRoot client_;
  // Base members outlive those of derived fixtures, so this directory is still there while an sshd
  // that works below it is being destroyed.
  TempDir node_tmp_;
};

class FakeSshNode : public SshNode {
 protected:
  FakeSshNode() {
    fs::create_symlink(fixture_program("fake_ssh"), client_.bin() / "ssh");
    // The prefix keeps the node's values apart from the client's own: HOME travels as
    // FAKE_SSH_NODE_HOME, and this process's HOME is left alone. The vector holds the settings
    // until the fixture ends.
    for (const auto& [name, value] : node_environment()) {
      node_env_.push_back(std::make_unique<ScopedEnv>("FAKE_SSH_NODE_" + name, value));
    }
  }
  std::string ssh_user() const override { return "alice"; }
  std::string ssh_host() const override { return "node-b.example"; }

  ScopedEnv mode_{"FAKE_SSH_MODE", "exec"};
  std::vector<std::unique_ptr<ScopedEnv>> node_env_;
};

TEST_F(FakeSshNode, RunsTheNodeSessionsUnderTheNodeEnvironment) {
  expect_node_sessions_answer();
  // The remote command's exit code must come back through ssh unchanged, since callers of run_ssh
  // judge a session by it.
  EXPECT_EQ(run_ssh("exit 3", "").first, 3);
}

TEST_F(FakeSshNode, SendsReachTheNodeMailbox) {
  expect_sends_reach_the_node_mailbox();
}

TEST_F(FakeSshNode, RenameRenamesTheNodeRow) {
  expect_rename_renames_the_node_row();
}

class RealSshNode : public SshNode {
 protected:
  // Starting sshd belongs here and not in the constructor, because a skip raised in SetUp keeps
  // the test body from running. The ssh wrapper is installed only once the server is up.
  void SetUp() override {
    sshd_ = std::make_unique<SshdServer>(node_tmp_.path() / "sshd", node_environment());
    if (!sshd_->running()) GTEST_SKIP() << sshd_->skip_reason();
    sshd_->install_ssh_wrapper(client_.bin());
  }
  // Reads from the server object, so it is valid only after SetUp has created it.
  std::string ssh_user() const override { return sshd_->user(); }
  std::string ssh_host() const override { return "127.0.0.1"; }

  std::unique_ptr<SshdServer> sshd_;
};

TEST_F(RealSshNode, RunsTheNodeSessionsThroughSshd) {
  expect_node_sessions_answer();
}

TEST_F(RealSshNode, SendsReachTheNodeMailbox) {
  expect_sends_reach_the_node_mailbox();
}

TEST_F(RealSshNode, RenameRenamesTheNodeRow) {
  expect_rename_renames_the_node_row();
}

}  // namespace
}  // namespace tamrel::testing
