// A node that has nothing but sshd: the deployment installs the packaged Linux payload with its
// own script, and a `tamrel send` over ssh then reaches the node's mailbox. The sessions get
// the node's HOME and state root and no PATH of the test's, so only the deployed program can
// answer.
#include <gtest/gtest.h>

#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "installer/machine/remote_deploy.h"
#include "installer/machine/remote_nodes.h"
#include "registry/node_registry.h"
#include "support/installer_test_helpers.h"
#include "support/mcp_process.h"
#include "support/send_fixtures.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"
#include "support/test_seams.h"

namespace tamrel::testing {
namespace {

namespace fs = std::filesystem;

// The Linux payload as the package carries it: the built program and the shipped script.
void make_linux_payload(const fs::path& dir) {
  fs::create_directories(dir / "bin");
  fs::copy_file(tamrel_program(), dir / "bin" / "tamrel");
  fs::create_directories(dir / "plugins" / "tamrel-codex" / ".codex-plugin");
  write_file(dir / "plugins" / "tamrel-codex" / ".codex-plugin" / "plugin.json",
             "{\"name\": \"tamrel\"}\n");
  write_file(dir / "plugins" / "tamrel-codex" / ".mcp.json", "{\"mcpServers\": {}}\n");
  fs::create_directories(dir / "installer");
  fs::copy_file(
      source_dir() / "packaging" / "remote-linux" / "installer" / "install-tamrel-remote-linux.sh",
      dir / "installer" / "install-tamrel-remote-linux.sh");
}

TEST(RemoteDeploy, ADeployedNodeReceivesASendOverSsh) {
  SendStateRoot client;
  TempDir node;
  const fs::path home = node / "home";
  fs::create_directories(home);
  SshdServer sshd(node.path() / "sshd",
                  {{"HOME", home.string()}, {"LOCALAPPDATA", (node / "state").string()}});
  if (!sshd.running()) GTEST_SKIP() << sshd.skip_reason();
  sshd.install_ssh_wrapper(client.bin());
  sshd.install_scp_wrapper(client.bin());
  const std::vector<fs::path> tools{client.bin()};
  set_system_tool_folders_for_testing(&tools);
  struct Unset {
    ~Unset() { set_system_tool_folders_for_testing(nullptr); }
  } unset;

  const BoundedProcessResult added =
      run_process(tamrel_program().string(), {"node", "add", "--id", "box", "--host", "127.0.0.1",
                                              "--ssh-user", sshd.user(), "--transport", "ssh"});
  ASSERT_EQ(added.exit_code, 0) << added.output;
  make_linux_payload(node / "payload");
  {
    CapturedStdout captured;
    InstallerHelperLog log = open_helper_log(node / "logs", node / "warnings.log", "deploy");
    deploy_remote_nodes(node / "payload", log);
  }
  EXPECT_TRUE(fs::is_regular_file(home / ".local" / "bin" / "tamrel"));
  EXPECT_TRUE(fs::is_regular_file(home / ".local" / "share" / "tamrel" / "plugins" /
                                  "tamrel-codex" / ".mcp.json"));

  const BoundedProcessResult agent = run_process(
      tamrel_program().string(), {"registry", "add-agent", "--name", "Box mailbox", "--provider",
                                  "remote", "--session", "mailbox", "--node", "box"});
  ASSERT_EQ(agent.exit_code, 0) << agent.output;
  const BoundedProcessResult send =
      run_process(tamrel_program().string(),
                  {"send", "--to", "Box mailbox", "--from", "Lead", "--body", "deployed hello"});
  ASSERT_EQ(send.exit_code, 0) << send.output;
  std::vector<fs::path> messages;
  ASSERT_TRUE(wait_until([&] {
    messages = wait_for_mailbox_messages(node / "state" / "Tamrel", std::chrono::milliseconds(0));
    return !messages.empty();
  })) << read_file(client.events());
  EXPECT_NE(read_file(messages.front()).find("deployed hello"), std::string::npos);
}

}  // namespace
}  // namespace tamrel::testing
