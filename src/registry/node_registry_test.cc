/*
 * Exercises the node list through real files in a temporary folder: older and shortened row
 * layouts, lines that do not parse, unreadable paths, sealed pairing codes, and transactions,
 * including concurrent ones. Most tests write a file by hand or through the writer, load it again
 * and compare records, while the failure tests look at the error text or the outcome. The fixture
 * redirects two environment folders, so code that follows those variables stays inside the
 * temporary folder.
 */
#include "registry/node_registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/secrets.h"
#include "foundation/text.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Outcome = RegistryMutationOutcome;

// The deadline counts from the moment of the call, so each transaction needs a fresh value.
NodesMutationOptions soon() {
  return {std::chrono::steady_clock::now() + std::chrono::seconds(10), {}};
}

class NodeRegistry : public ::testing::Test {
 protected:
  // Must stay the first member: the others are built from it in order of declaration.
  TempDir dir;
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  testing::ScopedEnv machine{"PROGRAMDATA", (dir / "machine").string()};
  fs::path path = dir / "registry" / "nodes.tsv";
};

TEST_F(NodeRegistry, MissingFileIsEmptyAndEmptyListWritesTheHeader) {
  EXPECT_TRUE(load_nodes(path).empty());
  write_nodes(path, {});
  EXPECT_EQ(read_file(path), nodes_tsv_header() + "\n");
  EXPECT_EQ(nodes_tsv_header().size(), 135u);
  EXPECT_TRUE(load_nodes(path).empty());
}

TEST_F(NodeRegistry, OlderRowShapes) {
  // Legacy rows under a current header, so the layout is told by the row alone. The first has nine
  // cells and no last_verified_at; the second has eleven and reads as the ten-cell layout with
  // "extra" ignored. The two-cell line and the blank line are skipped.
  write_file(path, nodes_tsv_header() + "\r\n" + "n9\tNine\ta|b\th\tu\tk\tfalse\tseen\terr\r\n" +
                       "n11\tEleven\t\th\tu\tk\ttrue\tseen\tverified\terr\textra\r\n" +
                       "short\trow\r\n\r\n");
  const auto nodes = load_nodes(path);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_FALSE(nodes[0].enabled);
  EXPECT_EQ(nodes[0].aliases, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(nodes[0].last_seen_at, "seen");
  EXPECT_EQ(nodes[0].last_error, "err");
  EXPECT_EQ(nodes[0].last_verified_at, "");
  EXPECT_EQ(nodes[1].last_verified_at, "verified");
  EXPECT_EQ(nodes[1].last_error, "err");
  EXPECT_TRUE(nodes[1].api_url.empty() && nodes[1].pairing_code.empty() &&
              nodes[1].transport.empty());
}

TEST_F(NodeRegistry, StrippedTrailingCellsReadAsTheCurrentLayout) {
  NodeRecord sealed;
  sealed.node_id = "n1";
  sealed.display_name = "One";
  sealed.api_url = "https://n1";
  sealed.pairing_code = "code-1";
  sealed.transport = "a2a-relay";
  // The three last cells are empty, so stripping leaves ten, the fewest a current row may have.
  write_nodes(path, {sealed});
  std::string text = read_file(path);
  // What an editor that strips trailing blanks leaves: the empty last cells are gone.
  while (text.find("\t\n") != std::string::npos) text.replace(text.find("\t\n"), 2, "\n");
  const std::string legacy_header =
      "node_id\tdisplay_name\taliases\thost\tssh_user\tssh_key_path\tenabled\tlast_seen_at\t"
      "last_verified_at\tlast_error";
  write_file(path, text);
  ASSERT_EQ(load_nodes(path), std::vector<NodeRecord>{sealed});

  // A legacy file stripped the same way still reads as legacy, its layout told by the header.
  write_file(path, legacy_header + "\nold\tOld\t\th\tu\tk\tfalse\tseen\tverified\n");
  // The row has nine cells under a ten-column header. Judged by its own length it would put
  // "verified" into last_error; the header's cell count puts it into last_verified_at.
  const auto old = load_nodes(path);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_FALSE(old[0].enabled);
  EXPECT_EQ(old[0].last_verified_at, "verified");
  EXPECT_EQ(old[0].last_error, "");
}

TEST_F(NodeRegistry, RowsThatDoNotParseSurviveATransaction) {
  NodeRecord kept;
  kept.node_id = "kept";
  kept.api_url = "https://kept";
  kept.pairing_code = "secret";
  write_nodes(path, {kept});
  // A torn row that still carries its sealed token.
  const std::string whole = read_file(path);
  const std::string row = whole.substr(whole.find('\n') + 1);
  // Cuts the row before its enabled cell. Nine cells are left and the seventh is an address, so it
  // is neither a full current row nor a legacy one.
  const std::string torn = row.substr(0, row.find("\ttrue"));
  write_file(path, whole + "torn\tx\n" + torn + "\n");
  // The torn row is dropped before its sealed cell is opened, so it does not make the load fail.
  ASSERT_EQ(load_nodes(path).size(), 1u);
  const auto result = mutate_nodes(
      path,
      [](std::vector<NodeRecord>& nodes) {
        NodeRecord added;
        added.node_id = "new";
        added.host = "h";
        nodes.push_back(added);
        return true;
      },
      soon());
  ASSERT_EQ(result.outcome, Outcome::committed) << result.error;
  const std::string after = read_file(path);
  // The unparsed lines stay verbatim where they stood, after the node read before them.
  EXPECT_NE(after.find("\ntorn\tx\n" + torn + "\nnew\t"), std::string::npos) << after;
  const auto nodes = load_nodes(path);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].pairing_code, "secret");
}

TEST_F(NodeRegistry, AFileThatCannotBeReadIsNoEmptyRegistry) {
  // Puts a folder where the file should be, and later a link to nothing. Both exist at the path
  // but cannot be read as a file.
  fs::create_directories(path);
  EXPECT_THROW(load_nodes(path), std::runtime_error);
  fs::remove(path);
  fs::create_symlink(dir / "nowhere", path);
  try {
    load_nodes(path);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "could not read node registry: " + path.string());
  }
  // The read fails before the callback is called, so the transaction does not replace the link
  // with a fresh file.
  EXPECT_EQ(mutate_nodes(
                path, [](std::vector<NodeRecord>&) { return true; }, soon())
                .outcome,
            Outcome::io_error);
}

TEST_F(NodeRegistry, PlainCodesAreSealedForThisUserOnWrite) {
  write_file(path, nodes_tsv_header() + "\n" +
                       "n1\tOne\t\thost\tuser\tkey\thttps://n1\tplain-code\tssh\ttrue\t\t\t\n");
  auto nodes = load_nodes(path);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].pairing_code, "plain-code");
  write_nodes(path, nodes);
  const std::string text = read_file(path);
  EXPECT_EQ(text.find("plain-code"), std::string::npos);
  EXPECT_NE(text.find("\tdpapi-user-v1:"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Equal records show that the sealed code opens to the same plain text after the write.
  EXPECT_EQ(load_nodes(path), nodes);
}

TEST_F(NodeRegistry, MachineScopeCodesStillRead) {
  std::string error;
  const std::string sealed = protect_machine_secret("m-code", node_pairing_label("n1"), &error);
  if (sealed.empty()) GTEST_SKIP() << "machine scope unavailable here: " << error;
  // Seven tabs come before the sealed text, which puts it in the eighth cell, pairing_code.
  write_file(path, nodes_tsv_header() + "\nn1\tOne\t\t\t\t\t\t" + sealed + "\t\ttrue\t\t\t\n");
  EXPECT_EQ(load_nodes(path).at(0).pairing_code, "m-code");
}

TEST_F(NodeRegistry, CodeMovedToAnotherNodeFailsTheLoad) {
  NodeRecord a;
  a.node_id = "a";
  a.pairing_code = "secret";
  const std::string row = format_node_tsv_row(a);
  // Changes the one-letter node id and leaves the sealed cell alone, so the code was sealed for
  // "a" but is opened for "b".
  const std::string moved = "b" + row.substr(1);
  write_file(path, nodes_tsv_header() + "\n" + moved + "\n");
  try {
    load_nodes(path);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("could not unprotect node pairing secret: "));
  }
}

TEST_F(NodeRegistry, InvalidDisplayNameBecomesTheNodeId) {
  NodeRecord n;
  n.node_id = "box";
  n.display_name = "bad\xff";
  n.last_error = "e\xfe";
  normalize_node_record(n);
  // The display name is replaced as a whole, while last_error keeps its valid part and has the bad
  // byte turned into U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(n.display_name, "box");
  EXPECT_EQ(n.last_error, "e\xEF\xBF\xBD");
}

TEST_F(NodeRegistry, PairingLabelBindsTheTrimmedNodeId) {
  const std::string label = node_pairing_label("  box ");
  // 23 bytes of prefix and the three of "box": the spaces around the id do not count.
  EXPECT_EQ(label.size(), 23u + 3u);
  EXPECT_TRUE(label.ends_with(":box"));
}

TEST_F(NodeRegistry, TransactionCommitsDeclinesAndKeepsTheFileOnFailure) {
  const auto added = mutate_nodes(
      path,
      [](std::vector<NodeRecord>& nodes) {
        NodeRecord n;
        n.node_id = "n1";
        n.pairing_code = "c1";
        nodes.push_back(n);
        return true;
      },
      soon());
  EXPECT_EQ(added.outcome, Outcome::committed);
  const std::string before = read_file(path);
  EXPECT_EQ(mutate_nodes(
                path, [](std::vector<NodeRecord>&) { return false; }, soon())
                .outcome,
            Outcome::unchanged);
  // An exception in the callback comes back as a result with its message and does not reach the
  // caller.
  const auto failed = mutate_nodes(
      path, [](std::vector<NodeRecord>&) -> bool { throw std::runtime_error("callback broke"); },
      soon());
  EXPECT_EQ(failed.outcome, Outcome::io_error);
  EXPECT_EQ(failed.error, "callback broke");
  // Covers both the declined and the failed transaction, since neither may touch the file.
  EXPECT_EQ(read_file(path), before);
  // The lock file stays on disk after the lock was released.
  EXPECT_TRUE(fs::exists(dir / "registry" / "nodes.tsv.lock"));
}

// Four threads add ten nodes each. An update that read the list before another thread's commit and
// wrote after it would lose that node, and the total would fall below 40.
TEST_F(NodeRegistry, ConcurrentTransactionsKeepEveryNode) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const auto result = mutate_nodes(
            path,
            [&](std::vector<NodeRecord>& nodes) {
              NodeRecord n;
              n.node_id = "n" + std::to_string(t) + "-" + std::to_string(i);
              n.pairing_code = "code-" + n.node_id;
              nodes.push_back(n);
              return true;
            },
            soon());
        EXPECT_EQ(result.outcome, Outcome::committed) << result.error;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto nodes = load_nodes(path);
  ASSERT_EQ(nodes.size(), 40u);
  // Each code must also open under its own node's id after being sealed again by the later
  // transactions.
  for (const auto& n : nodes) EXPECT_EQ(n.pairing_code, "code-" + n.node_id);
}

}  // namespace
}  // namespace tamrel
