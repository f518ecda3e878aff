// The built program against damaged or busy state: torn registry rows, a held registry lock, an
// unreadable node registry and a temporary folder that another user made first.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli_harness.h"
#include "foundation/state_paths.h"
#include "pipeline/mailbox_store.h"
#include "registry/agents_tsv.h"
#include "registry/builtin_mailbox.h"
#include "registry/node_registry.h"
#include "registry/registry_transaction.h"
#include "support/send_fixtures.h"

// The tests put registry files into a damaged or busy state, run the CLI against them, and check
// its exit code, its output and the bytes left on disk. Reads must still succeed and change
// nothing, while writes must carry damaged lines along. A node registry that cannot be read at all
// makes the command fail instead. The last test leaves the registry and sends a message while the
// shared temporary folder belongs to someone else. POSIX leaves the declaration of `environ` to
// the program; the lock holder is spawned with it.
extern char** environ;

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::CliStateRoot;
using testing::read_file;
using testing::run_cli;
using testing::write_file;

// The first `cells` cells of a row, as a torn write leaves it.
std::string first_cells(const std::string& row, int cells) {
  std::size_t end = 0;
  // After the first round the search starts one past the last tab. For `a\tb\tc` and two cells,
  // `end` goes from 1 to 3 and the result is `a\tb`. A row with too few tabs ends at `npos` and
  // comes back whole.
  for (int i = 0; i < cells && end != std::string::npos; ++i) end = row.find('\t', end + (i > 0));
  return row.substr(0, end);
}

std::string row_text(const std::string& name, const std::string& session) {
  return format_agent_tsv_row(testing::sendable_agent(name, "codex", session));
}

// Every damaged line must still be in the registry file, verbatim.
void expect_lines_kept(const fs::path& file, const std::vector<std::string>& damaged,
                       const std::string& after) {
  const std::string text = read_file(file);
  for (const std::string& line : damaged) {
    // The line is searched with its newline, so a torn last row must have been ended before
    // anything was appended; otherwise the new row would be glued to it.
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << "lost after " << after << ": " << line;
  }
}

class DamagedState : public ::testing::Test {
 protected:
  // Must stay the first member: the other three are built from its paths, and members are
  // initialized in the order of declaration.
  CliStateRoot state;
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (state.dir() / "config").string()};
  fs::path agents = state.root() / "registry" / "agents.tsv";
  fs::path nodes = state.root() / "registry" / "nodes.tsv";
};

// For each kind of damage the read commands run first and must leave the file identical. Only then
// does a write run, which may add a row but must keep the damaged line.
TEST_F(DamagedState, DamagedRowsOutliveReadsAndWrites) {
  const std::string good = row_text("Ada", "thread-ada");
  const std::string mailbox = format_agent_tsv_row(build_builtin_mailbox_record());
  struct Case {
    const char* what;
    std::vector<std::string> damaged;
    std::string text;
  };
  const std::string short_row = "short\trow\tfrom\ta\thand\tedit";
  // The torn row repeats the start of Ada's row, whose complete version is in the same file.
  const std::string torn = first_cells(good, 5);
  // The NUL is added as a one-character string, because a literal with `\0` inside would be cut
  // off there on conversion.
  const std::string nul = "nul" + std::string(1, '\0') + "\tbyte";
  const Case cases[] = {
      {"short row",
       {short_row},
       agents_tsv_header() + "\n" + short_row + "\n" + good + "\n" + mailbox + "\n"},
      {"torn last row", {torn}, agents_tsv_header() + "\n" + good + "\n" + mailbox + "\n" + torn},
      {"NUL byte", {nul}, agents_tsv_header() + "\n" + nul + "\n" + good + "\n" + mailbox + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(agents.parent_path());
    // Replaces the whole file, so the Builder row added in one case does not reach the next.
    write_file(agents, c.text);
    for (const std::vector<std::string>& read :
         {std::vector<std::string>{"list", "agents"}, std::vector<std::string>{"status"}}) {
      const testing::CliRun run = run_cli(read);
      EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
      EXPECT_EQ(read_file(agents), c.text) << "a read-only command rewrote the registry";
    }
    const testing::CliRun added = run_cli(
        {"registry", "add-agent", "--name", "Builder", "--provider", "codex", "--session", "b-1"});
    EXPECT_EQ(added.exit_code, 0) << added.out << added.err;
    expect_lines_kept(agents, c.damaged, "a write");
    // The tabs on both sides require `Builder` to be a complete cell.
    EXPECT_NE(read_file(agents).find("\tBuilder\t"), std::string::npos);
  }
}

TEST_F(DamagedState, NodeRowsKeepTheirTokensInTheirOwnColumn) {
  NodeRecord sealed;
  sealed.node_id = "far";
  sealed.display_name = "Far";
  sealed.api_url = "https://far.example";
  sealed.pairing_code = "far-token";
  sealed.transport = "a2a-relay";
  // Writes the row in the current layout; the damage is then done to the text, so the test does
  // not have to spell out the columns.
  write_nodes(nodes, {sealed});
  // Removing one tab before a newline can expose another, hence the loop: `a\t\t\n` becomes
  // `a\t\n` and then `a\n`. The row then lacks its empty last cells but must still load.
  std::string text = read_file(nodes);
  // Saved by an editor that strips trailing blanks, then a torn row of another tool.
  while (text.find("\t\n") != std::string::npos) text.replace(text.find("\t\n"), 2, "\n");
  // Cut after the sealed token: too short for the current layout, and no legacy row either.
  const std::string torn_line = first_cells(text.substr(text.find('\n') + 1), 8);
  // The search for the first newline skipped the header, so the torn line is the start of the
  // node's own row.
  text += torn_line + "\n";
  write_file(nodes, text);

  const testing::CliRun listed = run_cli({"node", "list"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.out.find("far | host= | api_url=https://far.example | transport=a2a-relay | "
                            "ssh_user= | enabled=true"),
            std::string::npos)
      << listed.out;
  EXPECT_EQ(run_cli({"status"}).exit_code, 0);
  EXPECT_EQ(read_file(nodes), text);
  const testing::CliRun added =
      run_cli({"node", "add", "--id", "near", "--api-url", "https://near.example"});
  EXPECT_EQ(added.exit_code, 0) << added.out << added.err;
  expect_lines_kept(nodes, {torn_line}, "node add");
  const auto loaded = load_nodes(nodes);
  // Only `far` and `near` load. The torn line stays in the file but does not become a third node.
  ASSERT_EQ(loaded.size(), 2u);
  // A short row read with shifted columns would put the token or the transport into the wrong
  // field.
  EXPECT_EQ(loaded[0].pairing_code, "far-token");
  EXPECT_EQ(loaded[0].transport, "a2a-relay");
  EXPECT_TRUE(loaded[0].enabled);
}

TEST_F(DamagedState, ANodeRegistryThatCannotBeReadFailsEveryNodeCommand) {
  // Creates a folder where the file should be. Reading it as a file fails even for root, which
  // removed permissions would not ensure.
  fs::create_directories(nodes);
  const std::string expected = "could not read node registry: " + nodes.string();
  // `add` is in the list because it must not treat an unreadable registry as an empty one and
  // start afresh.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"node", "list"},
        std::vector<std::string>{"node", "add", "--id", "n", "--api-url", "https://n.example"},
        std::vector<std::string>{"node", "verify", "--id", "n"}}) {
    const testing::CliRun run = run_cli(args);
    EXPECT_EQ(run.exit_code, 1) << args[1];
    EXPECT_NE((run.out + run.err).find(expected), std::string::npos) << run.out << run.err;
  }
  fs::remove(nodes);
  // A check that follows the link would report the file as absent, and an absent registry is
  // easily taken for an empty one. The dangling link must give the same error as the folder.
  fs::create_symlink(state.dir() / "gone", nodes);
  const testing::CliRun dangling = run_cli({"node", "list"});
  EXPECT_EQ(dangling.exit_code, 1);
  EXPECT_NE((dangling.out + dangling.err).find(expected), std::string::npos);
}

TEST_F(DamagedState, ReadsDoNotWaitForAHeldRegistryLock) {
  fs::create_directories(agents.parent_path());
  const std::string text = agents_tsv_header() + "\n" + row_text("Ada", "thread-ada") + "\n" +
                           format_agent_tsv_row(build_builtin_mailbox_record()) + "\n";
  write_file(agents, text);
  std::vector<std::string> args = {testing::fixture_program("registry_writer").string(), "hold",
                                   agents.string(), (state.dir() / "ready").string()};
  // The pointers refer into the strings of `args`, which must not change until the spawn. The list
  // has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t holder = 0;
  ASSERT_EQ(posix_spawn(&holder, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Without this wait the reads could finish before the other process holds the lock, and the test
  // would prove nothing.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(state.dir() / "ready"); }));

  const testing::CliRun status = run_cli({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // The two agents are Ada and the built-in mailbox.
  EXPECT_NE(status.out.find("Registered agents: 2\n"), std::string::npos);
  const testing::CliRun listed = run_cli({"list", "agents"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("Ada | provider=codex"), std::string::npos) << listed.out;
  EXPECT_EQ(read_file(agents), text);

  kill(holder, SIGKILL);
  // Collects the killed child so that no zombie remains.
  waitpid(holder, nullptr, 0);
}

TEST(ForeignTemporaryFolder, SendWorksThroughTheStateFolderFallback) {
  testing::SendStateRoot state;
  // Another user made the shared name first (a folder open to others stands in as non-root).
  const fs::path squatted = state.temp() / ("tamrel-" + std::to_string(geteuid()));
  fs::create_directories(squatted);
  // Sets the mode explicitly, because the one given at creation depends on the umask.
  chmod(squatted.c_str(), 0755);
  if (geteuid() == 0) {
    // Only root can give a folder to another user, so under root the folder really has a foreign
    // owner.
    ASSERT_EQ(lchown(squatted.c_str(), 4242, 4242), 0);
  }
  const testing::CliRun run =
      run_cli({"send", "--to", "mailbox", "--from", "Console", "--body", "through the fallback"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const fs::path fallback = state.root() / "tmp";
  EXPECT_NE(run.err.find("using " + fallback.string() + " instead"), std::string::npos) << run.err;
  // The send returns before the delivery is done, so the mailbox is polled. The assertion also
  // guards the access to element 0 below.
  ASSERT_TRUE(
      testing::wait_until([&] { return read_mailbox_messages(state.mailbox()).size() == 1; }));
  EXPECT_NE(
      read_mailbox_messages(state.mailbox())[0].final_visible_body.find("through the fallback"),
      std::string::npos);
  // Nothing may have been written to the foreign folder, not even before the fallback was chosen.
  EXPECT_TRUE(fs::is_empty(squatted));
}

}  // namespace
}  // namespace tamrel
