#include "installer/machine/remote_nodes.h"
#include "installer/machine/remote_deploy.h"

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "registry/node_registry.h"
#include "support/installer_test_helpers.h"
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

// Members are built in declaration order and destroyed in reverse. The folder therefore has to
// come first: the environment value and the log are made from it, and they must be gone before it
// is.
struct RemoteFixture {
  TempDir dir;
  ScopedEnv state{"LOCALAPPDATA", (dir / "state").string()};
  // Holds the variable without a value, so a key configured on the developer's machine cannot
  // enter the results.
  ScopedEnv key{"TAMREL_REMOTE_SSH_KEY", std::nullopt};
  CapturedStdout captured;
  InstallerHelperLog log = open_helper_log(dir / "logs", dir / "warnings.log", "test");

  std::vector<std::string> texts() const { return helper_log_texts(log.log_path); }
  // Compares whole log texts, not parts of them, so an expected text must be complete. The log is
  // read from disk on each call and includes what was written since the last one.
  bool logged(const std::string& text) const {
    for (const auto& line : texts()) {
      if (line == text) return true;
    }
    return false;
  }
};

// Builds an otherwise complete ssh record. The key path, aliases and enabled flag keep their
// defaults, and a test that needs other values sets them afterwards.
NodeRecord ssh_node(const std::string& id, const std::string& host, const std::string& user) {
  NodeRecord node;
  node.node_id = id;
  node.display_name = id;
  node.host = host;
  node.ssh_user = user;
  node.transport = "ssh";
  return node;
}

TEST(RemoteNodeConfig, ArrayTexts) {
  struct Case {
    std::string text;
    std::size_t count;  // entries when it parses
    std::string error;
  };
  // The second row opens with a UTF-8 byte order mark, and its second entry holds a nested array
  // and object, so the count of 2 covers top-level entries only. The last two rows stop before the
  // closing bracket, once after a comma and once after an object, and share one error.
  const Case cases[] = {
      {"[]", 0, ""},
      {"\xEF\xBB\xBF \n[ {\"a\":1} , {\"b\":[1,{}]} ]", 2, ""},
      {"[{\"a\":1}{\"b\":2},]", 2, ""},  // a missing comma and a trailing one pass
      {"{\"a\":1}", 0, "remote node config root is not an array"},
      {"", 0, "remote node config root is not an array"},
      {"[{\"a\":1}, 3]", 0, "remote node config entry is not an object"},
      {"[{\"a\":1}, ", 0, "remote node config array did not terminate"},
      {"[{\"a\":1}", 0, "remote node config array did not terminate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(parse_remote_node_config_array(c.text).size(), c.count);
    } else {
      EXPECT_EQ(message_of([&] { parse_remote_node_config_array(c.text); }), c.error);
    }
  }
  // An entry comes back as its own source text: the space inside the braces' content is kept and
  // the space around the object is dropped.
  EXPECT_EQ(parse_remote_node_config_array("[ {\"id\": \"x\"} ]"),
            std::vector<std::string>{"{\"id\": \"x\"}"});
}

// The id comes from the name, then from the host if the name yields nothing, and is "remote" if
// neither does. Letters become lower case, a run of other characters becomes one dash, and dashes
// at the ends go: "  --Back__End!!  " gives "back-end". Bytes outside ASCII count as separators,
// so the last row keeps only its "t" and never turns to the host.
TEST(RemoteNodeConfig, DerivedIds) {
  struct Case {
    std::string name;
    std::string host;
    std::string id;
  };
  // Names that share a word keep distinct ids.
  const Case cases[] = {{"Frontend Box", "h", "frontend-box"},
                        {"Frontend Two", "h", "frontend-two"},
                        {"", "10.0.0.5", "10-0-0-5"},
                        {"  --Back__End!!  ", "h", "back-end"},
                        {"", " ", "remote"},
                        {"\xC3\xA9t\xC3\xA9", "h", "t"}};
  for (const Case& c : cases) EXPECT_EQ(derive_remote_node_id(c.name, c.host), c.id) << c.name;
}

TEST(RemoteNodeConfig, EntriesFromAFile) {
  RemoteFixture f;
  const fs::path file = f.dir / "nodes.json";
  write_file(file,
             R"([
  {"host": "10.0.0.5", "sshUser": "ops"},
  {"id": "b", "name": "Box B", "aliases": ["bee", 3, "b2"], "host": "b.example",
   "sshUser": "ops", "keyPath": "/k/b", "enabled": " YES ", "extra": {"x": 1}},
  {"id": "c", "host": "c", "sshUser": "u", "enabled": "no"},
  {"id": "d", "host": "d", "sshUser": "u", "enabled": false},
  {"id": "e", "host": "e", "sshUser": "u", "enabled": 1}
])");
  const std::vector<RemoteNodeConfigEntry> entries = read_remote_node_config(file, f.log);
  // All five entries are returned, the disabled ones too: this reader only reports the flag.
  // Stopping here on a wrong count keeps the indexing below in range.
  ASSERT_EQ(entries.size(), 5u);
  // The first entry has neither id nor name, so both are derived from its host.
  EXPECT_EQ(entries[0].id, "10-0-0-5");
  EXPECT_EQ(entries[0].name, "10-0-0-5");
  EXPECT_TRUE(entries[0].enabled);
  // The number 3 in the alias list is skipped without failing the entry.
  EXPECT_EQ(entries[1].aliases, (std::vector<std::string>{"bee", "b2"}));
  EXPECT_EQ(entries[1].key_path, "/k/b");
  // The text " YES " enables after trimming and without regard to case. A missing flag and the
  // number 1 enable too, while "no" and false disable.
  EXPECT_TRUE(entries[1].enabled);
  EXPECT_FALSE(entries[2].enabled);
  EXPECT_FALSE(entries[3].enabled);
  EXPECT_TRUE(entries[4].enabled);
  EXPECT_TRUE(f.logged("Remote node config read: " + file.string() + " count=5"));

  // A file that is not there and an empty path both mean "no entries". A file that exists but
  // holds only white space is an error instead, as the check below shows.
  EXPECT_TRUE(read_remote_node_config(f.dir / "absent.json", f.log).empty());
  EXPECT_TRUE(read_remote_node_config("", f.log).empty());
  write_file(file, " \n\t ");
  EXPECT_EQ(message_of([&] { read_remote_node_config(file, f.log); }),
            "remote node config is empty: " + file.string());
}

// Six records go in and two candidates come out. The disabled "off" and "gone" and the userless
// "nouser" are dropped, and "known" folds into "zeta" because host and user match when case is
// ignored.
TEST(RemoteNodeCandidates, FilesAndRegistryMergeByDestination) {
  RemoteFixture f;
  write_file(f.dir / "packaged.json",
             R"([{"id": "zeta", "host": "Node.Example", "sshUser": "Ops", "aliases": ["z1"]},
                 {"id": "off", "host": "off", "sshUser": "u", "enabled": "false"},
                 {"id": "nouser", "host": "h"}])");
  write_file(f.dir / "local.json", R"([{"id": "alpha", "host": "a", "sshUser": "u"}])");
  NodeRecord known = ssh_node("known", "node.example", "ops");
  known.ssh_key_path = "/keys/known";
  known.aliases = {"k1"};
  NodeRecord disabled = ssh_node("gone", "gone", "u");
  disabled.enabled = false;
  write_nodes(nodes_registry_path(), {known, disabled});

  const std::vector<RemoteNodeConfigEntry> candidates =
      read_remote_node_candidates(f.dir / "packaged.json", f.dir / "local.json", f.log);
  ASSERT_EQ(candidates.size(), 2u);
  // "alpha" comes first although its file is passed second, so the result does not follow the
  // order in which the sources are given.
  EXPECT_EQ(candidates[0].id, "alpha");
  EXPECT_EQ(candidates[1].id, "zeta");
  // The packaged entry keeps its id and its spelling of host and user. The registry record only
  // adds what was lacking: the key path, and "k1" after the existing alias "z1".
  EXPECT_EQ(candidates[1].host, "Node.Example");
  EXPECT_EQ(candidates[1].ssh_user, "Ops");
  EXPECT_EQ(candidates[1].key_path, "/keys/known");
  EXPECT_EQ(candidates[1].aliases, (std::vector<std::string>{"z1", "k1"}));
  EXPECT_TRUE(f.logged("Remote node candidate count=2"));
}

// A value that starts with a dash could be read by ssh or another program as an option, and a
// space or control character could split or distort an argument. Dashes inside or at the end of a
// value are fine.
TEST(RemoteNodeCandidates, ValuesThatWouldBecomeSshOptionsAreRefused) {
  RemoteFixture f;
  struct Case {
    std::string what;
    RemoteNodeConfigEntry entry;
    bool safe;
  };
  // The fields run id, name, aliases, host, ssh user, key path, enabled.
  const RemoteNodeConfigEntry good{"n", "N", {"a"}, "host-1.example", "deploy-user", "/k", true};
  // Changes a copy of the good entry, so a refusal can only come from the value that the row
  // changed.
  const auto with = [&](auto change) {
    RemoteNodeConfigEntry entry = good;
    change(entry);
    return entry;
  };
  const Case cases[] = {
      {"plain", good, true},
      {"dashes inside", with([](auto& e) {
         e.host = "a-b-";
         e.ssh_user = "u-";
       }),
       true},
      {"host option", with([](auto& e) { e.host = "-oProxyCommand=touch x"; }), false},
      {"user option", with([](auto& e) { e.ssh_user = "-oProxyCommand=x"; }), false},
      {"id option", with([](auto& e) { e.id = "-x"; }), false},
      {"name option", with([](auto& e) { e.name = "--help"; }), false},
      {"alias option", with([](auto& e) {
         e.aliases = {"ok", "-a"};
       }),
       false},
      {"key option", with([](auto& e) { e.key_path = "-k"; }), false},
      {"host with space", with([](auto& e) { e.host = "a b"; }), false},
      {"user with tab", with([](auto& e) { e.ssh_user = "u\tx"; }), false},
      {"host with newline", with([](auto& e) { e.host = "h\nx"; }), false},
      {"user with DEL", with([](auto& e) { e.ssh_user = "u\x7f"; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_safe_remote_node(c.entry), c.safe);
    // A new set for each row makes the expected size 1 or 0, whatever earlier rows added. It also
    // shows that adding applies the same check as is_safe_remote_node.
    RemoteNodeCandidateSet set;
    add_remote_node_candidate(set, c.entry, f.log);
    EXPECT_EQ(set.size(), c.safe ? 1u : 0u);
  }
  EXPECT_TRUE(f.logged("Remote node candidate refused: unsafe host or ssh user id='-x'"));
}

// BatchMode makes ssh fail instead of waiting for a password that nobody can type. With a key,
// IdentitiesOnly keeps ssh from offering others held by an agent. Without one, both key options
// are left out and ssh uses its own identities.
TEST(RemoteSshOptions, KeyThenBatchModeAndTimeOut) {
  RemoteNodeConfigEntry entry;
  EXPECT_EQ(remote_ssh_options(entry, 5),
            (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=5"}));
  entry.key_path = "/keys/id";
  EXPECT_EQ(remote_ssh_options(entry, 10),
            (std::vector<std::string>{"-i", "/keys/id", "-o", "IdentitiesOnly=yes", "-o",
                                      "BatchMode=yes", "-o", "ConnectTimeout=10"}));
}

// Inside single quotes a POSIX shell takes everything literally, so the semicolon and $(x) stay
// plain text. Only an apostrophe could end the quotes, hence the refusal.
TEST(RemoteShellQuoting, ApostrophesAreRefused) {
  EXPECT_EQ(quote_remote_shell_value("/tmp/a b;$(x)"), "'/tmp/a b;$(x)'");
  EXPECT_EQ(message_of([] { quote_remote_shell_value("it's"); }),
            "remote shell value contains apostrophe and cannot be safely quoted: it's");
}

// Refusals that come before any node is contacted: a fake ssh in the tool folder records any
// call, and none comes.
class DeployRefusals : public ::testing::Test {
 protected:
  // Lays out the four files that deployment requires, with dummy content, so that a test fails
  // only for the reason it sets up. The same fake program serves as both ssh and scp.
  DeployRefusals() {
    for (const char* file :
         {"bin/tamrel", "plugins/tamrel-codex/.codex-plugin/plugin.json",
          "plugins/tamrel-codex/.mcp.json", "installer/install-tamrel-remote-linux.sh"}) {
      fs::create_directories((payload() / file).parent_path());
      write_file(payload() / file, "x");
    }
    fs::create_directories(f.dir / "tools");
    fs::copy_file(testing::fixture_program("fake_ssh"), f.dir / "tools" / "ssh");
    fs::copy_file(testing::fixture_program("fake_ssh"), f.dir / "tools" / "scp");
    set_system_tool_folders_for_testing(&tools);
  }
  // The override holds a pointer to the tools member. The destructor body runs before members are
  // destroyed, so the pointer is cleared while the vector still exists.
  ~DeployRefusals() override { set_system_tool_folders_for_testing(nullptr); }
  fs::path payload() const { return f.dir / "payload"; }
  std::string deploy_error() {
    return message_of([&] { deploy_remote_nodes(payload(), f.log); });
  }

  // Must stay ahead of tools and args, whose initializers use its folder.
  RemoteFixture f;
  std::vector<fs::path> tools{f.dir / "tools"};
  ScopedEnv args{"FAKE_SSH_ARGS", (f.dir / "ssh-args").string()};
};

TEST_F(DeployRefusals, BadNodesFailBeforeAnySshRun) {
  // Has an API address but no ssh details. Such a row is skipped with a log line and is no error
  // in itself, so alone it ends in the "no enabled remote nodes" message.
  NodeRecord https_only;
  https_only.node_id = "web";
  https_only.api_url = "https://web.example:37661";
  NodeRecord disabled = ssh_node("off", "off", "u");
  disabled.enabled = false;
  NodeRecord missing_user = ssh_node("nouser", "h", "");
  NodeRecord hostile = ssh_node("bad", "-oProxyCommand=touch /tmp/x", "u");
  NodeRecord hostile_user = ssh_node("bad2", "h", "u x");
  NodeRecord missing_key = ssh_node("keyless", "h", "u");
  missing_key.ssh_key_path = (f.dir / "no-such-key").string();
  struct Case {
    std::vector<NodeRecord> nodes;
    std::string error;
  };
  const std::string none =
      "Remote deployment failed: no enabled remote nodes were found after enrollment.";
  // Two rows put a good node ahead of the bad one. With no ssh call recorded, they show that the
  // whole list is checked before the first node is contacted.
  const Case cases[] = {
      {{}, none},
      {{disabled}, none},
      {{https_only}, none},
      {{ssh_node("ok", "h", "u"), missing_user},
       "Remote deployment failed: node row is missing id, host, or ssh user."},
      {{ssh_node("ok", "h", "u"), hostile},
       "Remote deployment failed: node 'bad' has an unsafe host or ssh user."},
      {{hostile_user}, "Remote deployment failed: node 'bad2' has an unsafe host or ssh user."},
      {{missing_key},
       "Remote deployment failed: configured SSH key does not exist for node 'keyless'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Replaces the registry for each row, so nodes of earlier rows do not carry over.
    write_nodes(nodes_registry_path(), c.nodes);
    EXPECT_EQ(deploy_error(), c.error);
  }
  // Checked once after the loop, which covers every row. The file is read for the message only if
  // the check fails.
  EXPECT_FALSE(fs::exists(f.dir / "ssh-args")) << read_file(f.dir / "ssh-args");
  EXPECT_TRUE(f.logged("Remote deployment skipped HTTPS-only node 'web'."));
}

TEST_F(DeployRefusals, AnIncompletePayloadFailsBeforeAnyNodeIsRead) {
  // The registry holds a usable node, so the missing script is the only possible cause of the
  // error.
  fs::remove(payload() / "installer" / "install-tamrel-remote-linux.sh");
  write_nodes(nodes_registry_path(), {ssh_node("ok", "h", "u")});
  EXPECT_EQ(deploy_error(),
            "Remote deployment failed: packaged payload missing '" +
                (payload() / "installer" / "install-tamrel-remote-linux.sh").string() + "'.");
  EXPECT_FALSE(fs::exists(f.dir / "ssh-args"));
}

TEST_F(DeployRefusals, EnrollmentRefusesEmptyAndHostileCandidates) {
  // An empty candidate list is an error, not an enrollment with nothing to do.
  EXPECT_EQ(message_of([&] { enroll_remote_nodes(testing::tamrel_program(), {}, f.log); }),
            "Remote node enrollment failed: no enabled packaged, local, or existing remote nodes.");
  // Handed over directly, without read_remote_node_candidates, so enrollment has to make its own
  // check of host and user.
  const RemoteNodeConfigEntry hostile{"n", "n", {}, "-oProxyCommand=x", "u", "", true};
  EXPECT_EQ(message_of([&] { enroll_remote_nodes(testing::tamrel_program(), {hostile}, f.log); }),
            "Remote node enrollment failed: node 'n' has an unsafe host or ssh user.");
  const RemoteNodeConfigEntry incomplete{"n", "n", {}, "h", "", "", true};
  EXPECT_EQ(
      message_of([&] { enroll_remote_nodes(testing::tamrel_program(), {incomplete}, f.log); }),
      "Remote node enrollment failed: required node is missing id, host, or ssh user.");
  EXPECT_FALSE(fs::exists(f.dir / "ssh-args"));
}

}  // namespace
}  // namespace tamrel
