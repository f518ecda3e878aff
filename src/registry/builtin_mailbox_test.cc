/*
 * Covers the recognition of mailbox rows and names, then the operation that adds the missing row,
 * run against a registry file in a temporary folder. The file tests compare whole file contents
 * with a serialized list that ends in the built mailbox row, so the order of rows and any needless
 * rewrite are checked as well.
 */
#include "registry/builtin_mailbox.h"

#include <gtest/gtest.h>

#include "registry/agents_tsv.h"
#include "registry/registry_transaction.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// An ordinary agent whose provider and session id both differ from the mailbox's, so a test can
// change one field and see its effect alone.
AgentRecord agent(const std::string& id) {
  AgentRecord r;
  r.agent_id = id;
  r.display_name = "Agent " + id;
  r.provider = "codex";
  r.provider_session_id = "session-" + id;
  r.node_id = "local";
  return r;
}

TEST(BuiltinMailbox, RowTest) {
  EXPECT_TRUE(is_builtin_mailbox_row(build_builtin_mailbox_record()));
  AgentRecord alias_provider = agent("x");
  alias_provider.provider = "Tamrel-Mailbox";
  EXPECT_TRUE(is_builtin_mailbox_row(alias_provider));
  // The session id must match byte for byte: a change of case or a leading space makes it another
  // session.
  for (const char* session : {"TAMREL_MAILBOX:DEFAULT", " tamrel_mailbox:default"}) {
    AgentRecord other = agent("y");
    other.provider_session_id = session;
    EXPECT_FALSE(is_builtin_mailbox_row(other)) << session;
  }
}

TEST(BuiltinMailbox, NameTest) {
  for (const char* yes : {"MailBox", "mailbox agent", "Tamrel Mailbox Agent", "TAMREL-MAILBOX",
                          "  tamrel_mailbox:default "}) {
    EXPECT_TRUE(is_builtin_mailbox_name(yes)) << yes;
  }
  // The upper-case session id fails here although the upper-case "TAMREL-MAILBOX" passes above,
  // since names ignore case and the session id does not.
  for (const char* no : {"TAMREL_MAILBOX:DEFAULT", "mailboxes", "my mailbox"}) {
    EXPECT_FALSE(is_builtin_mailbox_name(no)) << no;
  }
}

class EnsureMailbox : public ::testing::Test {
 protected:
  TempDir dir;
  Registry registry{dir / "registry" / "agents.tsv"};
  // Takes the list by value, because the mailbox row is appended to it, last, as the operation
  // does.
  std::string expected_with(std::vector<AgentRecord> others) {
    others.push_back(build_builtin_mailbox_record());
    return serialize_agents_tsv(others);
  }
};

TEST_F(EnsureMailbox, MissingFileGainsTheRowAndASecondRunWritesNothing) {
  ensure_builtin_mailbox_agent(registry);
  EXPECT_EQ(read_file(registry.path()), expected_with({}));
  const auto mtime = fs::last_write_time(registry.path());
  // The second run finds the row and must not publish the file again, which would move its
  // modification time.
  ensure_builtin_mailbox_agent(registry);
  EXPECT_EQ(fs::last_write_time(registry.path()), mtime);
}

TEST_F(EnsureMailbox, ReplacesMailboxLikeRowsOnlyWhenTheSessionRowIsMissing) {
  AgentRecord alias_row = agent("alias");
  alias_row.provider = "mailbox";
  // The alias row stands between the two agents, so the expected text shows both that it goes and
  // that the others keep their order.
  write_file(registry.path(), serialize_agents_tsv({agent("a"), alias_row, agent("b")}));
  ensure_builtin_mailbox_agent(registry);
  EXPECT_EQ(read_file(registry.path()), expected_with({agent("a"), agent("b")}));

  // A present mailbox row, renamed and not last, is left as it stands: nothing is rewritten.
  AgentRecord renamed = build_builtin_mailbox_record();
  renamed.display_name = "My Inbox";
  // The torn line would not survive a parse and rewrite, so finding it unchanged shows that the
  // file was left alone.
  const std::string present =
      serialize_agents_tsv({agent("a"), renamed, agent("c")}) + "torn\trow\n";
  write_file(registry.path(), present);
  ensure_builtin_mailbox_agent(registry);
  EXPECT_EQ(read_file(registry.path()), present);
}

TEST_F(EnsureMailbox, HeldLockFailsOnlyWhenTheRowIsMissing) {
  write_file(registry.path(), expected_with({agent("a")}));
  // The lock stays held to the end of the test. The first call below must still return without
  // throwing, because the check that finds the row needs no lock.
  RegistryLock held;
  ASSERT_EQ(acquire_registry_lock(held, registry.path(),
                                  std::chrono::steady_clock::now() + std::chrono::seconds(5), {}),
            RegistryMutationOutcome::unchanged);
  ensure_builtin_mailbox_agent(registry, std::chrono::milliseconds(30));

  // Writes past the held lock to take the mailbox row away, so the next call has to wait for the
  // lock and runs out of its 30 milliseconds.
  write_file(registry.path(), serialize_agents_tsv({agent("a")}));
  try {
    ensure_builtin_mailbox_agent(registry, std::chrono::milliseconds(30));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "could not ensure built-in mailbox registry row: lock_timeout");
  }
}

}  // namespace
}  // namespace tamrel
