// A node reached over SSH: the node's sessions started through the fake ssh that runs the
// remote command itself, and through OpenSSH's real sshd on loopback where it can run.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "remote/relay_frames.h"
#include "support/mcp_process.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

namespace tamrel::testing {
namespace {

namespace fs = std::filesystem;

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The node: its own state root, and a bin folder whose `tamrel` is the built program.
class SshNode : public ::testing::Test {
 protected:
  SshNode() {
    fs::create_directories(node_bin());
    fs::create_symlink(tamrel_program(), node_bin() / "tamrel");
    fs::create_directories(client_bin());
  }
  fs::path node_dir() const { return dir_.path() / "node"; }
  fs::path node_root() const { return node_dir() / "Tamrel"; }
  fs::path node_bin() const { return dir_.path() / "node-bin"; }
  fs::path client_bin() const { return dir_.path() / "client-bin"; }
  std::string node_path() const { return node_bin().string() + ":/usr/bin:/bin"; }

  // Runs `ssh` of the client bin folder as the SSH transports do, with `input` on its
  // standard input; returns the exit code and standard output.
  std::pair<int, std::string> run_ssh(const std::string& destination,
                                      const std::string& remote_command, const std::string& input) {
    write_file(dir_ / "ssh-in", input);
    const std::string command = shell_quote((client_bin() / "ssh").string()) +
                                " -o BatchMode=yes -o ConnectTimeout=10 -- " +
                                shell_quote(destination) + " " + shell_quote(remote_command) +
                                " < " + shell_quote((dir_ / "ssh-in").string()) + " > " +
                                shell_quote((dir_ / "ssh-out").string()) + " 2> " +
                                shell_quote((dir_ / "ssh-err").string());
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir_ / "ssh-out")};
  }

  std::string ssh_error() const { return read_file(dir_ / "ssh-err"); }

  void expect_relay_session_delivers(const std::string& destination) {
    RelayDeliverFrame frame;
    frame.request_id = "0123456789abcdef0123456789abcdef";
    frame.target = "mailbox";
    frame.body = "over ssh";
    frame.body_is_final_visible = true;
    frame.sender_resolved = true;
    frame.sender_agent = "Lead";
    frame.sender_node = "node-a";
    frame.target_provider = "tamrel_mailbox";
    frame.target_provider_session_id = "tamrel_mailbox:default";
    frame.target_display_name = "mailbox";
    frame.target_node_id = "local";
    const auto [code, output] = run_ssh(destination, "tamrel relay-session --stdio",
                                        relay_hello_frame() + relay_deliver_frame(frame));
    ASSERT_EQ(code, 0) << ssh_error();
    std::istringstream lines(output);
    std::string line;
    std::string result_line;
    while (std::getline(lines, line)) {
      if (relay_frame_type(line) == "deliver_result") result_line = line;
    }
    ASSERT_FALSE(result_line.empty()) << output << ssh_error();
    EXPECT_TRUE(read_relay_deliver_result_frame(result_line).ok) << result_line;
    const auto messages = wait_for_mailbox_messages(node_root(), kMailboxArrivalWait);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(read_file(messages.front()).find("over ssh"), std::string::npos);
  }

  void expect_a2a_session_answers(const std::string& destination) {
    const auto [code, output] = run_ssh(destination, "tamrel a2a-relay-session --stdio",
                                        R"({"jsonrpc":"2.0","id":7,"method":"tasks/get"})"
                                        "\n");
    ASSERT_EQ(code, 0) << ssh_error();
    EXPECT_EQ(nlohmann::json::parse(output).at("error").at("code"), -32601) << output;
  }

  TempDir dir_;
};

class FakeSshNode : public SshNode {
 protected:
  FakeSshNode() { fs::create_symlink(fixture_program("fake_ssh"), client_bin() / "ssh"); }
  ScopedEnv mode_{"FAKE_SSH_MODE", "exec"};
  ScopedEnv node_state_{"FAKE_SSH_NODE_LOCALAPPDATA", node_dir().string()};
  ScopedEnv node_path_{"FAKE_SSH_NODE_PATH", node_path()};
};

TEST_F(FakeSshNode, RunsTheNodeSessionsUnderTheNodeEnvironment) {
  expect_relay_session_delivers("alice@node.example");
  expect_a2a_session_answers("alice@node.example");
  const auto [code, output] = run_ssh("alice@node.example", "exit 3", "");
  EXPECT_EQ(code, 3);
}

class RealSshNode : public SshNode {
 protected:
  void SetUp() override {
    sshd_ = std::make_unique<SshdServer>(
        dir_.path() / "sshd", std::map<std::string, std::string>{
                                  {"LOCALAPPDATA", node_dir().string()}, {"PATH", node_path()}});
    if (!sshd_->running()) GTEST_SKIP() << sshd_->skip_reason();
    sshd_->install_ssh_wrapper(client_bin());
  }
  std::string destination() const { return sshd_->user() + "@127.0.0.1"; }
  std::unique_ptr<SshdServer> sshd_;
};

TEST_F(RealSshNode, RunsTheNodeSessionsThroughSshd) {
  expect_relay_session_delivers(destination());
  expect_a2a_session_answers(destination());
}

}  // namespace
}  // namespace tamrel::testing
