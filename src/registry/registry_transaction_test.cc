#include "registry/registry_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stop_token>
#include <thread>

#include "registry/agent_lookup.h"
#include "registry/agents_tsv.h"
#include "registry/builtin_mailbox.h"
#include "registry/loaded_agents.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Outcome = RegistryMutationOutcome;

RegistryMutationOptions soon() {
  RegistryMutationOptions o;
  o.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  return o;
}

AgentRecord agent(const std::string& id) {
  AgentRecord r;
  r.agent_id = id;
  r.display_name = "Agent " + id;
  r.provider = "codex";
  r.provider_session_id = "session-" + id;
  r.node_id = "local";
  r.sendable = true;
  return r;
}

RegistryMutation append(const std::string& id) {
  return [id](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
    rows.push_back(agent(id));
    return true;
  };
}

const RegistryMutation keep_as_is = [](std::vector<AgentRecord>&, const RegistrySnapshotMetadata&) {
  return true;
};

class RegistryTransaction : public ::testing::Test {
 protected:
  TempDir dir;
  Registry registry{dir / "registry" / "agents.tsv"};
};

TEST_F(RegistryTransaction, MissingFileReadsAsTheMailboxRowOnly) {
  const auto rows = load_agents(registry);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], build_builtin_mailbox_record());
  EXPECT_FALSE(fs::exists(registry.path()));
}

TEST_F(RegistryTransaction, FirstCommitWritesHeaderAndMailboxThenStaysUnchanged) {
  const auto first = mutate_agents(registry, keep_as_is, soon());
  EXPECT_EQ(first.outcome, Outcome::committed);
  EXPECT_FALSE(first.before.exists);
  EXPECT_TRUE(first.before.mailbox_row_absent);
  EXPECT_TRUE(first.after.exists);
  EXPECT_FALSE(first.after.mailbox_row_absent);
  const std::string text = read_file(registry.path());
  EXPECT_EQ(text, serialize_agents_tsv({build_builtin_mailbox_record()}));
  EXPECT_EQ(first.after, snapshot_metadata_of_text(text));

  const auto mtime = fs::last_write_time(registry.path());
  const auto second = mutate_agents(registry, keep_as_is, soon());
  EXPECT_EQ(second.outcome, Outcome::unchanged);
  EXPECT_EQ(second.before, first.after);
  EXPECT_EQ(second.after, second.before);
  EXPECT_EQ(fs::last_write_time(registry.path()), mtime);
}

TEST_F(RegistryTransaction, CarriageReturnsAreRewritten) {
  std::string text = serialize_agents_tsv({agent("a"), build_builtin_mailbox_record()});
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_file(registry.path(), crlf);
  EXPECT_EQ(mutate_agents(registry, keep_as_is, soon()).outcome, Outcome::committed);
  // The carriage return belonged to the last cell; it is written as a blank.
  const std::string rewritten = read_file(registry.path());
  EXPECT_EQ(rewritten.find('\r'), std::string::npos);
  EXPECT_EQ(parse_agents_tsv(rewritten).size(), 2u);
  EXPECT_EQ(mutate_agents(registry, keep_as_is, soon()).outcome, Outcome::unchanged);
}

TEST_F(RegistryTransaction, ExpectedSnapshotGuardsAgainstOtherWriters) {
  const auto first = mutate_agents(registry, append("a"), soon());
  ASSERT_EQ(first.outcome, Outcome::committed);

  auto options = soon();
  options.expected = first.after;
  options.expected->mailbox_row_absent = !first.after.mailbox_row_absent;
  EXPECT_EQ(mutate_agents(registry, append("b"), options).outcome, Outcome::committed);

  // `options.expected` now describes a text that another writer replaced.
  const std::string before = read_file(registry.path());
  const auto stale = mutate_agents(registry, append("c"), options);
  EXPECT_EQ(stale.outcome, Outcome::precondition_failed);
  EXPECT_EQ(stale.error, "");
  EXPECT_EQ(read_file(registry.path()), before);
}

TEST_F(RegistryTransaction, StopDuringTheCallbackCancelsWithoutWriting) {
  std::stop_source stop;
  auto options = soon();
  options.stop = stop.get_token();
  const auto result = mutate_agents(
      registry,
      [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
        rows.push_back(agent("x"));
        stop.request_stop();
        return true;
      },
      options);
  EXPECT_EQ(result.outcome, Outcome::cancelled);
  EXPECT_FALSE(fs::exists(registry.path()));
}

TEST_F(RegistryTransaction, CallbackFailuresAreIoErrors) {
  const auto thrown = mutate_agents(
      registry,
      [](std::vector<AgentRecord>&, const RegistrySnapshotMetadata&) -> bool {
        throw std::runtime_error("callback broke");
      },
      soon());
  EXPECT_EQ(thrown.outcome, Outcome::io_error);
  EXPECT_EQ(thrown.error, "callback broke");
  EXPECT_FALSE(fs::exists(registry.path()));

  const auto empty = mutate_agents(registry, RegistryMutation{}, soon());
  EXPECT_EQ(empty.outcome, Outcome::io_error);
  EXPECT_EQ(empty.error, "registry mutation callback is empty");
}

TEST_F(RegistryTransaction, UnreadableFileFailsTheLoad) {
  fs::create_directories(registry.path());  // a folder where the file should be
  try {
    load_agents(registry);
    FAIL() << "load_agents should throw";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("registry load failed: io_error: could not "))
        << e.what();
  }
}

TEST_F(RegistryTransaction, ReadsSucceedWhileTheLockIsHeld) {
  ASSERT_EQ(mutate_agents(registry, append("a"), soon()).outcome, Outcome::committed);
  RegistryLock held;
  ASSERT_EQ(acquire_registry_lock(held, registry.path(), soon().deadline, {}), Outcome::unchanged);
  EXPECT_EQ(load_agents(registry).size(), 2u);
  const auto read = read_agents_locked(registry, {});
  EXPECT_EQ(read.outcome, Outcome::unchanged);
  EXPECT_EQ(read.metadata, snapshot_metadata_of_text(read_file(registry.path())));
  EXPECT_TRUE(find_agent(registry, "a"));
}

TEST_F(RegistryTransaction, UnparsedLinesSurviveACommitInPlace) {
  const std::string short_row = "short\trow\twith\tfew\tcells";
  const std::string nul_row = std::string("nul\0byte", 8);
  const std::string torn_last = "torn\tlast\trow";
  write_file(registry.path(), agents_tsv_header() + "\n" + short_row + "\n" +
                                  format_agent_tsv_row(agent("a")) + "\n" + nul_row + "\n" +
                                  format_agent_tsv_row(build_builtin_mailbox_record()) + "\n" +
                                  torn_last);
  ASSERT_EQ(mutate_agents(registry, append("b"), soon()).outcome, Outcome::committed);
  EXPECT_EQ(read_file(registry.path()),
            agents_tsv_header() + "\n" + short_row + "\n" + format_agent_tsv_row(agent("a")) +
                "\n" + nul_row + "\n" + format_agent_tsv_row(build_builtin_mailbox_record()) +
                "\n" + torn_last + "\n" + format_agent_tsv_row(agent("b")) + "\n");
  // A rewrite that changes nothing leaves the file as it is.
  EXPECT_EQ(mutate_agents(registry, keep_as_is, soon()).outcome, Outcome::unchanged);
}

// Loads of an unchanged file share one parse; whatever changes the file is seen by the next.
TEST_F(RegistryTransaction, LoadSeesEveryChangeOfTheFile) {
  auto ids = [&] {
    std::string text;
    for (const AgentRecord& row : load_agents(registry)) text += row.agent_id + " ";
    return text;
  };
  const std::string mailbox = build_builtin_mailbox_record().agent_id + " ";
  // Long enough ago that the rows are kept.
  const auto settled = fs::file_time_type::clock::now() - std::chrono::hours(1);
  ASSERT_EQ(mutate_agents(registry, append("a1"), soon()).outcome, Outcome::committed);
  fs::last_write_time(registry.path(), settled);
  ASSERT_EQ(ids(), mailbox + "a1 ");
  ASSERT_EQ(ids(), mailbox + "a1 ");

  std::ofstream(registry.path(), std::ios::app) << format_agent_tsv_row(agent("b1")) << "\n";
  EXPECT_EQ(ids(), mailbox + "a1 b1 ") << "appended";

  // Replaced by another file of the same size and time.
  fs::last_write_time(registry.path(), settled);
  ASSERT_EQ(ids(), mailbox + "a1 b1 ");
  std::string text = read_file(registry.path());
  const fs::path replacement = dir / "replacement.tsv";
  write_file(replacement, text.replace(text.find("b1\t"), 2, "c1"));
  fs::last_write_time(replacement, settled);
  fs::rename(replacement, registry.path());
  EXPECT_EQ(ids(), mailbox + "a1 c1 ") << "replaced";

  // Rewritten in place within the same time stamp as the text that was read.
  write_file(registry.path(), text);
  const auto written = fs::last_write_time(registry.path());
  ASSERT_EQ(ids(), mailbox + "a1 c1 ");
  write_file(registry.path(), text.replace(text.find("c1\t"), 2, "d1"));
  fs::last_write_time(registry.path(), written);
  EXPECT_EQ(ids(), mailbox + "a1 d1 ") << "rewritten in place";

  fs::remove(registry.path());
  EXPECT_EQ(ids(), mailbox) << "removed";
}

// A commit is followed at once by the loads of every server that answers from the registry:
// while the file is too new for its identity to vouch for its text, the loads still share one
// rows object for as long as the bytes stay the same, and see every change of them.
TEST_F(RegistryTransaction, LoadsOfAJustChangedFileShareRowsUntilItsBytesChange) {
  // A time stamp ahead of the clock keeps the file from settling while the test runs.
  const auto unsettled = fs::file_time_type::clock::now() + std::chrono::hours(1);
  ASSERT_EQ(mutate_agents(registry, append("a1"), soon()).outcome, Outcome::committed);
  fs::last_write_time(registry.path(), unsettled);

  const AgentRows first = load_agents_shared(registry);
  std::size_t reads = registry_file_reads();
  EXPECT_EQ(load_agents_shared(registry), first) << "the same bytes, read again: the kept rows";
  EXPECT_EQ(registry_file_reads(), reads + 1);
  // Loaded once more, the file is compared again and watched from then on: until it is
  // touched, the loads take the kept rows without reading it.
  EXPECT_EQ(load_agents_shared(registry), first);
  reads = registry_file_reads();
  EXPECT_EQ(load_agents_shared(registry), first);
  EXPECT_EQ(load_agents_shared(registry), first);
  EXPECT_EQ(registry_file_reads(), reads);

  // Opened for writing and closed: nothing the identity shows, yet the next load reads again.
  std::fstream(registry.path(), std::ios::in | std::ios::out | std::ios::binary).close();
  EXPECT_EQ(load_agents_shared(registry), first);
  EXPECT_EQ(registry_file_reads(), reads + 1);

  // Rewritten in place with the same size and time stamp.
  std::string text = read_file(registry.path());
  text.replace(text.find("a1\t"), 2, "b1");
  write_file(registry.path(), text);
  fs::last_write_time(registry.path(), unsettled);
  const AgentRows rewritten = load_agents_shared(registry);
  ASSERT_NE(rewritten, first);
  EXPECT_TRUE(std::any_of(rewritten->begin(), rewritten->end(),
                          [](const AgentRecord& row) { return row.agent_id == "b1"; }));
  EXPECT_TRUE(std::none_of(rewritten->begin(), rewritten->end(),
                           [](const AgentRecord& row) { return row.agent_id == "a1"; }));

  // Replaced by another file of the same bytes: nothing to parse.
  const fs::path replacement = dir / "replacement.tsv";
  write_file(replacement, text);
  fs::rename(replacement, registry.path());
  EXPECT_EQ(load_agents_shared(registry), rewritten);
}

AgentRecord thread_row(const std::string& id, const std::string& provider,
                       const std::string& thread, const std::string& name) {
  AgentRecord r = agent(id);
  r.display_name = name;
  r.provider = provider;
  r.provider_session_id = thread;
  r.public_agent_id = "tamrel-agent-" + id;
  return r;
}

// One Codex thread is one row: every write folds a desktop row into the command-line row of its
// thread, and every address the desktop row had then finds the command-line row.
TEST_F(RegistryTransaction, WritesFoldACodexThreadsDesktopRowIntoItsCommandLineRow) {
  AgentRecord desk = thread_row("desk-1", "codex", "th-1", "Desk Name");
  desk.aliases = {"codex-thread:th-1", "Old Name"};
  desk.last_seen_at = "2026-03-01T00:00:00Z";  // newer, so recency alone would pick it
  AgentRecord cli = thread_row("cli-1", "codex_cli", "th-1", "Planner");
  // Written by an older program: the rows stand side by side until the next write.
  write_file(registry.path(), serialize_agents_tsv({desk, cli}));
  EXPECT_EQ(find_agent(registry, "desk-1")->agent_id, "desk-1");

  ASSERT_EQ(mutate_agents(registry, append("bystander"), soon()).outcome, Outcome::committed);
  std::vector<AgentRecord> rows = load_agents(registry);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const AgentRecord& r) { return r.provider_session_id == "th-1"; }),
            1);
  for (const char* address : {"desk-1", "tamrel-agent-desk-1", "Desk Name", "Old Name",
                              "codex-thread:th-1", "th-1", "Planner", "cli-1"}) {
    const auto found = find_agent(registry, address);
    ASSERT_TRUE(found) << address;
    EXPECT_EQ(found->agent_id, "cli-1") << address;
  }
  EXPECT_EQ(find_agents_by_name(registry, "Desk Name").size(), 1u);
  EXPECT_FALSE(find_agent(registry, "desk-")) << "a prefix of the folded id";
}

TEST_F(RegistryTransaction, RowsThatAreNotOneThreadsTwinsStay) {
  AgentRecord disabled_desk = thread_row("desk-off", "codex", "th-1", "Off Desk");
  disabled_desk.enabled = false;
  AgentRecord far_desk = thread_row("desk-far", "codex", "th-1", "Far Desk");
  far_desk.node_id = "node-2";
  AgentRecord other_thread = thread_row("desk-2", "codex", "th-2", "Other Thread");
  AgentRecord cli = thread_row("cli-1", "codex_cli", "th-1", "Planner");
  // An enabled desktop row is not folded into a disabled command-line row either.
  AgentRecord live_desk = thread_row("desk-3", "codex", "th-3", "Live Desk");
  AgentRecord disabled_cli = thread_row("cli-3", "codex_cli", "th-3", "Gone Cli");
  disabled_cli.enabled = false;
  const std::vector<AgentRecord> stored = {disabled_desk,
                                           far_desk,
                                           other_thread,
                                           cli,
                                           live_desk,
                                           disabled_cli,
                                           build_builtin_mailbox_record()};
  const std::string text = serialize_agents_tsv(stored);
  write_file(registry.path(), text);
  ASSERT_EQ(mutate_agents(registry, keep_as_is, soon()).outcome, Outcome::unchanged);
  EXPECT_EQ(read_file(registry.path()), text);
  EXPECT_TRUE(find_agent(registry, "cli-1")->aliases.empty());
  EXPECT_FALSE(find_agent(registry, "Off Desk"));
  for (const auto& [name, id] : std::vector<std::pair<std::string, std::string>>{
           {"Far Desk", "desk-far"}, {"Other Thread", "desk-2"}, {"Live Desk", "desk-3"}}) {
    EXPECT_EQ(find_agent(registry, name)->agent_id, id) << name;
  }
}

TEST_F(RegistryTransaction, ACallbackThatChangesNothingFoldsNothing) {
  const std::string text = serialize_agents_tsv({thread_row("desk-1", "codex", "th-1", "Desk"),
                                                 thread_row("cli-1", "codex_cli", "th-1", "Cli"),
                                                 build_builtin_mailbox_record()});
  write_file(registry.path(), text);
  const RegistryMutation look_only = [](std::vector<AgentRecord>&,
                                        const RegistrySnapshotMetadata&) { return false; };
  EXPECT_EQ(mutate_agents(registry, look_only, soon()).outcome, Outcome::unchanged);
  EXPECT_EQ(read_file(registry.path()), text);
}

TEST(RegistryOutcome, NamesAndErrors) {
  const std::pair<int, const char*> names[] = {
      {0, "committed"},    {1, "unchanged"}, {2, "precondition_failed"},
      {3, "lock_timeout"}, {4, "cancelled"}, {5, "io_error"},
      {7, "io_error"},     {-1, "io_error"}};
  for (const auto& [value, name] : names) EXPECT_EQ(registry_outcome_name(value), name);
  EXPECT_STREQ(registry_outcome_error("registry load", Outcome::lock_timeout, "").what(),
               "registry load failed: lock_timeout");
  EXPECT_STREQ(registry_outcome_error("x", Outcome::io_error, "disk").what(),
               "x failed: io_error: disk");
}

TEST(RegistryThreads, TransactionsOfOneProcessDoNotLoseRows) {
  TempDir dir;
  const Registry registry(dir / "agents.tsv");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const auto result =
            mutate_agents(registry, append(std::to_string(t) + "-" + std::to_string(i)), soon());
        EXPECT_EQ(result.outcome, Outcome::committed);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(load_agents(registry).size(), 101u);
}

// The requests that arrive together after a commit meet one new text: one of them parses it,
// the others wait for its rows, and loads beside a writer see only whole versions.
TEST(RegistryThreads, LoadsThatMeetANewTextTogetherShareOneParse) {
  TempDir dir;
  const Registry registry(dir / "agents.tsv");
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(mutate_agents(registry, append("r" + std::to_string(round)), soon()).outcome,
              Outcome::committed);
    constexpr int kThreads = 8;
    std::vector<AgentRows> loaded(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        loaded[t] = load_agents_shared(registry);
      });
    }
    for (auto& thread : threads) thread.join();
    for (const AgentRows& rows : loaded) {
      EXPECT_EQ(rows, loaded[0]) << "round " << round;
      EXPECT_EQ(rows->size(), static_cast<std::size_t>(round) + 2) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace tamrel
