// The remote steps against OpenSSH's sshd on loopback: the installer's ssh and scp are wrappers
// with the test's client configuration, tar is the system's, and the installed program is the
// built `tamrel`. Skipped where sshd cannot run.
#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "installer/machine/remote_deploy.h"
#include "installer/machine/remote_nodes.h"
#include "platform/env_paths.h"
#include "registry/node_registry.h"
#include "support/installer_test_helpers.h"
#include "support/send_fixtures.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"
#include "support/test_seams.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStdout;
using testing::helper_log_texts;
using testing::message_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// One machine plays both sides: client_ holds the installer's state, and node_ holds the home and
// state folders given to the ssh server. Because both share a file system, the tests can look at
// the node's files directly.
class RemoteStepsOverSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = std::make_unique<testing::SshdServer>(
        node_.path() / "sshd",
        std::map<std::string, std::string>{{"HOME", (node_ / "home").string()},
                                           {"LOCALAPPDATA", (node_ / "state").string()}});
    // The skip returns from SetUp before the wrappers and the tool override are put in place.
    // TearDown still runs then, and clearing an override that was never set does nothing.
    if (!sshd_->running()) GTEST_SKIP() << sshd_->skip_reason();
    sshd_->install_ssh_wrapper(client_.bin());
    sshd_->install_scp_wrapper(client_.bin());
    // Passes a pointer to the member, so TearDown has to clear it before the fixture is destroyed.
    set_system_tool_folders_for_testing(&tools_);
  }
  void TearDown() override { set_system_tool_folders_for_testing(nullptr); }

  std::string user() const { return sshd_->user(); }
  // The id comes from the name alone, since the host passed here is empty: "Far" gives "far".
  RemoteNodeConfigEntry node_entry(const std::string& name) const {
    RemoteNodeConfigEntry entry;
    entry.id = derive_remote_node_id(name, "");
    entry.name = name;
    entry.host = "127.0.0.1";
    entry.ssh_user = user();
    return entry;
  }
  std::string log_text() const { return read_file(log_.log_path); }
  bool logged(const std::string& text) const {
    for (const auto& line : helper_log_texts(log_.log_path)) {
      if (line == text) return true;
    }
    return false;
  }
  // Loads the registry from disk on each call, so it sees what the enrolled program has written in
  // the meantime. No match gives nullopt.
  std::optional<NodeRecord> registry_node(const std::string& id) const {
    for (const NodeRecord& node : load_nodes(nodes_registry_path())) {
      if (node.node_id == id) return node;
    }
    return std::nullopt;
  }

  // Declared first because tools_ is initialized from its folder. In the same way node_ must come
  // before log_.
  testing::SendStateRoot client_;
  TempDir node_;
  std::unique_ptr<testing::SshdServer> sshd_;
  std::vector<fs::path> tools_{client_.bin()};
  ScopedEnv key_{"TAMREL_REMOTE_SSH_KEY", std::nullopt};
  CapturedStdout captured_;
  InstallerHelperLog log_ = open_helper_log(node_ / "logs", node_ / "warnings.log", "test");
};

TEST_F(RemoteStepsOverSsh, EnrollmentProbesAddsAndVerifiesEveryCandidate) {
  // A configured key that does not exist: the probe falls back to ssh's own identity, and the
  // node is added without a key.
  const fs::path local = node_ / "local.json";
  write_file(local, "[{\"name\": \"Build Box\", \"host\": \"127.0.0.1\", \"sshUser\": \"" + user() +
                        "\", \"keyPath\": \"" + (node_ / "no-such-key").string() + "\"}]");
  // The packaged file was never written, so the one candidate comes from the local file. It has no
  // id there, and "Build Box" becomes "build-box".
  std::vector<RemoteNodeConfigEntry> candidates =
      read_remote_node_candidates(node_ / "packaged.json", local, log_);
  ASSERT_EQ(candidates.size(), 1u);
  enroll_remote_nodes(testing::tamrel_program(), candidates, log_);
  EXPECT_TRUE(logged("Remote node candidate id='build-box' host='127.0.0.1' user='" + user() +
                     "' key='<configured-key>'"));
  EXPECT_TRUE(logged("Remote key candidate missing for node build-box: <configured-key>"));
  std::optional<NodeRecord> added = registry_node("build-box");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->display_name, "Build Box");
  // Only a key that was found is stored. The configured path does not exist, so the record has to
  // stay without one.
  EXPECT_EQ(added->ssh_key_path, "");
  EXPECT_FALSE(added->last_verified_at.empty());

  // Again from the registry with TAMREL_REMOTE_SSH_KEY: the key is tried first, redacted in the
  // log and stored with the node.
  ScopedEnv key{"TAMREL_REMOTE_SSH_KEY", "  " + sshd_->client_key().string() + " \n"};
  // With both file paths empty, the registry is the only source, and the node added above comes
  // back as the single candidate.
  candidates = read_remote_node_candidates("", "", log_);
  ASSERT_EQ(candidates.size(), 1u);
  enroll_remote_nodes(testing::tamrel_program(), candidates, log_);
  EXPECT_NE(log_text().find("-i <redacted> -o IdentitiesOnly=yes"), std::string::npos);
  EXPECT_NE(log_text().find("node add --id build-box --host 127.0.0.1 --ssh-user " + user() +
                            " --key <redacted>"),
            std::string::npos);
  // Looks for the plain key path in the whole log, which covers the lines of both enrollments and
  // not just the two checked above.
  EXPECT_EQ(log_text().find(sshd_->client_key().string()), std::string::npos);
  // The variable was set with spaces and a newline around the path, so equality here shows that
  // the value is trimmed before use.
  EXPECT_EQ(registry_node("build-box")->ssh_key_path, sshd_->client_key().string());

  // A node nobody answers for stops the enrollment.
  RemoteNodeConfigEntry unreachable = node_entry("Far");
  unreachable.host = "127.0.0.2";
  EXPECT_EQ(message_of([&] {
              enroll_remote_nodes(testing::tamrel_program(), {unreachable}, log_, {1, 1});
            }),
            "Remote node enrollment failed: required node 'far' failed SSH verification.");
  // A node that fails verification must not be left in the registry.
  EXPECT_FALSE(registry_node("far"));
}

// A payload whose installer script records the folder it got and exits with `exit_code`.
fs::path fixture_payload(const fs::path& dir, int exit_code, const fs::path& record) {
  // Each file holds its own relative path as content, which is enough here because nothing runs
  // the fixture's tamrel.
  for (const char* file : {"bin/tamrel", "plugins/tamrel-codex/.codex-plugin/plugin.json",
                           "plugins/tamrel-codex/.mcp.json"}) {
    fs::create_directories((dir / file).parent_path());
    write_file(dir / file, file);
  }
  fs::create_directories(dir / "installer");
  // The script exits with 9 if the unpacked program is not in the folder it was given, and then
  // records nothing. Otherwise it appends the folder, so several deployments add up in one record,
  // and ends with the chosen code.
  write_file(dir / "installer" / "install-tamrel-remote-linux.sh",
             "test -f \"$1/bin/tamrel\" || exit 9\n"
             "echo \"$1\" >> '" +
                 record.string() + "'\nexit " + std::to_string(exit_code) + "\n");
  return dir;
}

// Returns the folders in the order of the deployments. The newline after the last one leaves an
// empty piece, which is skipped.
std::vector<std::string> recorded_folders(const fs::path& record) {
  std::vector<std::string> folders;
  for (const auto& line : split_string(read_file(record), '\n')) {
    if (!line.empty()) folders.push_back(line);
  }
  return folders;
}

TEST_F(RemoteStepsOverSsh, DeploymentRunsTheScriptInAFreshFolderAndCleansBothSides) {
  NodeRecord node;
  node.node_id = "n1";
  node.display_name = "n1";
  node.host = "127.0.0.1";
  node.ssh_user = user();
  write_nodes(nodes_registry_path(), {node});
  const fs::path record = node_ / "record";
  const fs::path good = fixture_payload(node_ / "good", 0, record);

  // Deploying the same payload twice shows that each run gets a folder name of its own and does
  // not trip over the previous run.
  deploy_remote_nodes(good, log_);
  deploy_remote_nodes(good, log_);
  std::vector<std::string> folders = recorded_folders(record);
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_NE(folders[0], folders[1]);
  for (const std::string& folder : folders) {
    EXPECT_TRUE(folder.starts_with("/tmp/tamrel-remote-install-")) << folder;
    // The node is this machine, so a local look under /tmp shows whether the remote cleanup
    // happened.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(folder + ".tar.gz"));
  }
  EXPECT_TRUE(logged("Remote Linux install completed for node 'n1' at " + user() + "@127.0.0.1"));
  EXPECT_TRUE(logged("Remote Linux deployment end. deployed_nodes=1"));
  // Counts the local payload archives by adding the result of each name test as 0 or 1. It is
  // called again after the failing run to compare.
  const auto archives = [] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(platform::private_temp_dir()))
      count += entry.path().filename().string().starts_with("tamrel-remote-payload-");
    return count;
  };
  EXPECT_EQ(archives(), 0u) << "the local archive is removed after success";

  // The script fails: the remote folder and archive still go, the local archive stays.
  const fs::path bad = fixture_payload(node_ / "bad", 3, record);
  EXPECT_EQ(message_of([&] { deploy_remote_nodes(bad, log_); }),
            "Remote deployment failed: remote Linux installer failed for node 'n1'.");
  folders = recorded_folders(record);
  // The record still holds the two successful runs, so the failing one is the third, at index 2.
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_FALSE(fs::exists(folders[2]));
  EXPECT_FALSE(fs::exists(folders[2] + ".tar.gz"));
  // The count was 0 after the successful runs, so this one archive belongs to the failed
  // deployment.
  EXPECT_EQ(archives(), 1u);
}

}  // namespace
}  // namespace tamrel
