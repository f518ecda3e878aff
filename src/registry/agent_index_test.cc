#include "registry/agent_index.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/text.h"
#include "registry/agent_lookup.h"
#include "registry/agents_tsv.h"
#include "registry/registry_transaction.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// How long a test waits for a thread that should never be held up.
constexpr auto kTestWait = std::chrono::seconds(60);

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

std::string text_of(const std::vector<std::string>& ids) {
  std::vector<AgentRecord> rows;
  for (const auto& id : ids) rows.push_back(agent(id));
  return serialize_agents_tsv(rows);
}

// Same inode, same size, and the old modification time put back: only the change time (and
// the content) can tell.
void rewrite_in_place(const fs::path& path, const std::string& text) {
  const auto modified = fs::last_write_time(path);
  std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << text;
  fs::last_write_time(path, modified);
}

// A new inode with the same size and modification time, as a commit would publish it.
void publish_same_size(const fs::path& path, const std::string& text) {
  const auto modified = fs::last_write_time(path);
  publish_file_atomically(path, text, "registry");
  fs::last_write_time(path, modified);
}

bool found(const Registry& registry, const std::string& id) {
  const auto row = find_agent(registry, id);
  return row && row->agent_id == id;
}

class AgentIndex : public ::testing::Test {
 protected:
  void TearDown() override { set_registry_recheck_window_for_testing(kRegistryRecheckWindow); }
  TempDir dir;
  Registry registry{dir / "agents.tsv"};
};

// The rows of one provider, read without parsing the others', are the parsed file's rows of
// that provider, whatever else in a line names it.
TEST_F(AgentIndex, RowsOfOneProviderAreTheParsedRowsOfThatProvider) {
  const auto ids_of = [&](std::string_view provider) {
    std::vector<std::string> ids;
    for_each_agent_of_provider(registry, provider,
                               [&](const AgentRecord& row) { ids.push_back(row.agent_id); });
    return ids;
  };
  EXPECT_TRUE(ids_of("a2a").empty()) << "no file, no rows";

  std::vector<AgentRecord> rows;
  for (const char* provider : {"codex", " A2A ", "a2a-bridge", "a2", "a2a", "A2A"}) {
    rows.push_back(agent("id-" + std::to_string(rows.size())));
    rows.back().provider = provider;
  }
  rows[0].display_name = "a2a";
  rows[0].aliases = {"a2a", "provider=a2a"};
  rows[0].provider_session_id = "a2a";
  std::string text = serialize_agents_tsv(rows);
  text += "torn\tline\tof\ta2a\tsession\n";
  testing::write_file(registry.path(), text);

  std::vector<std::string> expected;
  for (const AgentRecord& row : parse_agents_tsv(text))
    if (to_lower_ascii(trim_ascii(row.provider)) == "a2a") expected.push_back(row.agent_id);
  EXPECT_EQ(expected, (std::vector<std::string>{"id-1", "id-4", "id-5"}));
  EXPECT_EQ(ids_of("a2a"), expected);
  EXPECT_EQ(ids_of(" A2A "), expected);
  EXPECT_EQ(ids_of("codex"), std::vector<std::string>{"id-0"});
}

TEST_F(AgentIndex, ViewIsNeverUsedAfterTheFileChanged) {
  // With the normal window a just-written file is compared before reuse; with none the
  // identity alone vouches. Both must see every change below.
  for (const auto window : {kRegistryRecheckWindow, std::chrono::milliseconds(0)}) {
    set_registry_recheck_window_for_testing(window);
    publish_file_atomically(registry.path(), text_of({"alpha", "other"}), "registry");
    ASSERT_TRUE(found(registry, "alpha"));

    publish_same_size(registry.path(), text_of({"bravo", "other"}));
    EXPECT_TRUE(found(registry, "bravo"));
    EXPECT_FALSE(found(registry, "alpha"));

    if (window != std::chrono::milliseconds(0)) {
      // Within one time-stamp tick only the window's byte comparison can notice this.
      rewrite_in_place(registry.path(), text_of({"delta", "other"}));
      EXPECT_TRUE(found(registry, "delta"));
      EXPECT_FALSE(found(registry, "bravo"));
    }

    fs::remove(registry.path());
    EXPECT_FALSE(found(registry, "other"));
    EXPECT_TRUE(registry_lacks_mailbox_row(registry));
    EXPECT_TRUE(find_agent(registry, "mailbox"));
  }
}

// A server looks a just-written file up at every request: once it keeps the file's text it
// watches the file, and reads it again only after the file was touched.
TEST_F(AgentIndex, AJustWrittenFileLookedUpOftenIsReadAgainOnlyOnceTouched) {
  publish_file_atomically(registry.path(), text_of({"alpha", "other"}), "registry");
  // A time stamp ahead of the clock keeps the file from settling while the test runs.
  const auto unsettled = fs::file_time_type::clock::now() + std::chrono::hours(1);
  fs::last_write_time(registry.path(), unsettled);
  // Past the lookups that stream the file, to those that keep and compare its text.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(found(registry, "alpha"));
  const std::size_t reads = registry_file_reads();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(found(registry, "alpha"));
  EXPECT_EQ(registry_file_reads(), reads);

  std::fstream(registry.path(), std::ios::in | std::ios::out | std::ios::binary).close();
  EXPECT_TRUE(found(registry, "alpha"));
  EXPECT_EQ(registry_file_reads(), reads + 1);

  rewrite_in_place(registry.path(), text_of({"bravo", "other"}));
  EXPECT_TRUE(found(registry, "bravo"));
  EXPECT_FALSE(found(registry, "alpha"));
}

TEST_F(AgentIndex, UnchangedFileIsParsedOnce) {
  publish_file_atomically(registry.path(), text_of({"alpha", "bravo"}), "registry");
  ASSERT_TRUE(found(registry, "alpha"));
  const std::size_t builds = registry_index_builds();
  // Within the window the text is read and compared, not parsed again; after it not even read.
  EXPECT_TRUE(found(registry, "bravo"));
  EXPECT_EQ(find_agents_by_name(registry, "Agent alpha").size(), 1u);
  set_registry_recheck_window_for_testing(std::chrono::milliseconds(0));
  EXPECT_TRUE(found(registry, "alpha"));
  EXPECT_TRUE(found(registry, "bravo"));
  EXPECT_EQ(registry_index_builds(), builds);
}

// A send's mailbox check and its lookups of sender and target share one pass over the file;
// what it kept is never used for another file or another query.
TEST_F(AgentIndex, PlannedLookupsShareOnePass) {
  std::vector<AgentRecord> rows;
  for (int i = 0; i < 50; ++i) rows.push_back(agent("other-" + std::to_string(i)));
  rows.push_back(agent("sender"));
  rows.push_back(agent("target"));
  publish_file_atomically(registry.path(), serialize_agents_tsv(rows), "registry");
  set_registry_recheck_window_for_testing(std::chrono::milliseconds(0));
  plan_agent_lookups(registry, {"Agent sender", "session-target"});
  const std::size_t reads = registry_streamed_reads();
  EXPECT_TRUE(registry_lacks_mailbox_row(registry));
  const auto sender = find_agent_on_node(registry, "Agent sender", "local");
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->agent_id, "sender");
  EXPECT_EQ(find_agent(registry, "session-target")->agent_id, "target");
  EXPECT_EQ(find_agents_by_name(registry, "agent SENDER").size(), 1u);
  EXPECT_FALSE(find_agent_on_node(registry, "Agent sender", "elsewhere"));
  EXPECT_EQ(registry_streamed_reads(), reads + 1);
  // A query outside the plan reads the file itself.
  EXPECT_TRUE(found(registry, "other-7"));
  EXPECT_EQ(registry_streamed_reads(), reads + 2);

  // A new file (same size and time, a new inode) is read again for the planned queries.
  rows[51].provider_session_id = "session-moved";
  rows[50].provider_session_id = "session-target";
  publish_same_size(registry.path(), serialize_agents_tsv(rows));
  EXPECT_EQ(find_agent(registry, "session-target")->agent_id, "sender");
  EXPECT_EQ(registry_streamed_reads(), reads + 3);

  // Just after a write (within the window) a send still reads the file once for its mailbox
  // check and both lookups; the next send reads it afresh, and sees a rewrite in place that
  // kept the file's identity.
  set_registry_recheck_window_for_testing(kRegistryRecheckWindow);
  publish_file_atomically(registry.path(), serialize_agents_tsv(rows), "registry");
  plan_agent_lookups(registry, {"Agent sender", "session-target"});
  const std::size_t fresh = registry_streamed_reads();
  EXPECT_TRUE(registry_lacks_mailbox_row(registry));
  EXPECT_EQ(find_agent_on_node(registry, "Agent sender", "local")->agent_id, "sender");
  EXPECT_EQ(find_agent(registry, "session-target")->agent_id, "sender");
  EXPECT_EQ(registry_streamed_reads(), fresh + 1);
  rewrite_in_place(
      registry.path(),
      text_of({"nobody"}) +
          std::string(serialize_agents_tsv(rows).size() - text_of({"nobody"}).size(), '\n'));
  plan_agent_lookups(registry, {"Agent sender", "session-target"});
  EXPECT_FALSE(find_agent(registry, "session-target"));
  EXPECT_EQ(registry_streamed_reads(), fresh + 2);
}

// Rows that the key lookups can go wrong on: case, a name ending in " agent", aliases, session
// tails, and `copies` rows sharing a name and rows holding "bench" but never as a whole key.
std::vector<AgentRecord> lookup_rows(int copies) {
  std::vector<AgentRecord> rows = {agent("alpha")};
  AgentRecord zed = agent("zed-id");
  zed.display_name = "Zed  Agent";
  zed.aliases = {"Helper", "Codex-Helper"};
  rows.push_back(zed);
  AgentRecord thread = agent("thread");
  thread.provider_session_id = "codex-thread:abc123";
  rows.push_back(thread);
  AgentRecord cursor = agent("cursor");
  cursor.provider_session_id = "cursor:session:xyz";
  rows.push_back(cursor);
  AgentRecord doubled = agent("doubled");
  doubled.display_name = "Ops agent Agent";
  rows.push_back(doubled);
  for (int i = 0; i < copies; ++i) {
    AgentRecord twin = agent("twin-" + std::to_string(i));
    twin.display_name = "Twin";
    rows.push_back(twin);
    AgentRecord bench = agent("bench-" + std::to_string(i));
    bench.display_name = "Bench Agent " + std::to_string(i);
    rows.push_back(bench);
  }
  return rows;
}

// A process's first lookups search the raw text and parse only the lines found; they must find
// what the key table over every row finds, whatever the case, the " agent" ending, a session
// id's tail, aliases, a repaired line or a key shared by many rows.
TEST_F(AgentIndex, SearchedLookupsFindWhatTheKeyTableFinds) {
  const std::vector<AgentRecord> rows = lookup_rows(100);
  std::string text = serialize_agents_tsv(rows);
  // Invalid UTF-8, which only a hand-edited file holds, is repaired by the parse: the repaired
  // text is in no line.
  text += "bad\xff\tBroken\xff\t\tcodex\t\tlocal\ttrue\ttrue\t\t\t\t\t\n";
  text += "\n  \t \nagent_id\tNot a header\t\tcodex\tsession-late\tlocal\ttrue\ttrue\t\t\t\t\t\r\n";

  const std::vector<std::string> queries = {"alpha",
                                            "ALPHA",
                                            "agent alpha",
                                            "zed",
                                            "ZED agent",
                                            "codex-helper",
                                            "helper",
                                            "abc123",
                                            "codex-thread:abc123",
                                            "bad\xef\xbf\xbd",
                                            "Broken\xef\xbf\xbd",
                                            "twin",
                                            "bench",
                                            "bench agent 7",
                                            "xyz",
                                            "ops agent agent",
                                            "ops",
                                            "twin-42",
                                            "agent_id",
                                            "not a header",
                                            "session-late",
                                            "tamrel_mailbox:default",
                                            "nobody",
                                            "   "};
  auto answer = [&](const std::string& query) {
    std::vector<std::string> names;
    for (const AgentRecord& row : find_agents_by_name(registry, query)) {
      names.push_back(row.agent_id);
    }
    const auto chosen = find_agent(registry, query);
    names.push_back(chosen ? "chosen " + chosen->agent_id : "none");
    return names;
  };
  for (const std::string& query : queries) {
    // A new file for each query: a fresh view whose first lookups search.
    publish_file_atomically(registry.path(), text, "registry");
    const std::size_t builds = registry_index_builds();
    const auto searched = answer(query);
    const bool was_searched = registry_index_builds() == builds;
    for (int i = 0; i < 10; ++i) found(registry, "alpha");
    ASSERT_GT(registry_index_builds(), builds);
    EXPECT_EQ(searched, answer(query)) << query;
    if (query != "twin" && query != "   ") {
      EXPECT_TRUE(was_searched) << query;
    }
  }
}

TEST_F(AgentIndex, OneReaderNeverHoldsUpAnother) {
  publish_file_atomically(registry.path(), text_of({"alpha", "bravo"}), "registry");
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  bool released_in_time = false;
  // The first reader stops in the middle of its visit until the others are done.
  std::thread stalled([&] {
    for_each_agent_with_key(registry, {"alpha"}, [&](const AgentRecord&) {
      std::unique_lock lock(mutex);
      inside = true;
      changed.notify_all();
      released_in_time = changed.wait_for(lock, kTestWait, [&] { return release; });
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kTestWait, [&] { return inside; });
  }
  constexpr int kReads = 20;
  int done = 0;
  std::thread others([&] {
    for (int i = 0; i < kReads; ++i) {
      if (found(registry, i % 2 ? "alpha" : "bravo") && load_agents(registry).size() == 3) ++done;
    }
    // A writer does not wait for the stalled reader either.
    RegistryMutationOptions options;
    options.deadline = std::chrono::steady_clock::now() + kTestWait;
    if (mutate_agents(
            registry,
            [](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
              rows.push_back(agent("charlie"));
              return true;
            },
            options)
                .outcome == RegistryMutationOutcome::committed &&
        found(registry, "charlie")) {
      ++done;
    }
    const std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  });
  others.join();
  stalled.join();
  // The others finished while the first reader was still inside: it was let go by them.
  EXPECT_TRUE(released_in_time);
  EXPECT_EQ(done, kReads + 1);
}

}  // namespace
}  // namespace tamrel

namespace tamrel {
namespace {

// Rows committed as tamrel commits them, so the key index is written beside the file; `stamp`
// makes each commit a new text.
void commit(const Registry& registry, std::vector<AgentRecord> rows, int stamp) {
  rows.push_back(agent("stamp"));
  rows.back().last_seen_at = "2026-01-01T00:00:" + std::to_string(10 + stamp) + "Z";
  RegistryMutationOptions options;
  options.deadline = std::chrono::steady_clock::now() + kTestWait;
  const RegistryMutationResult result = mutate_agents(
      registry,
      [&](std::vector<AgentRecord>& registered, const RegistrySnapshotMetadata&) {
        registered = rows;
        return true;
      },
      options);
  ASSERT_EQ(result.outcome, RegistryMutationOutcome::committed) << result.error;
}

std::vector<std::string> answer(const Registry& registry, const std::string& query) {
  std::vector<std::string> ids;
  for (const AgentRecord& row : find_agents_by_name(registry, query)) ids.push_back(row.agent_id);
  const auto chosen = find_agent(registry, query);
  ids.push_back(chosen ? "chosen " + chosen->agent_id : "none");
  return ids;
}

// The index gives the rows the streamed search gives: same rows, same order, same case rules;
// a key that is only part of a cell ("bench" in "bench-3") finds nothing.
TEST_F(AgentIndex, KeyIndexFindsWhatTheStreamedSearchFinds) {
  const std::vector<AgentRecord> rows = lookup_rows(40);
  const std::vector<std::string> queries = {"alpha",
                                            "ALPHA",
                                            "agent alpha",
                                            "Agent ALPHA",
                                            "zed",
                                            "ZED agent",
                                            "codex-helper",
                                            "HELPER",
                                            "xyz",
                                            "cursor:session:xyz",
                                            "twin",
                                            "bench",
                                            "bench agent 7",
                                            "Bench-7",
                                            "bench-7",
                                            "agent",
                                            "tamrel_mailbox:default",
                                            "nobody"};
  int stamp = 0;
  for (const std::string& query : queries) {
    commit(registry, rows, ++stamp);
    ASSERT_TRUE(fs::exists(registry_key_index_path(registry)));
    const std::size_t index_reads = registry_key_index_reads();
    const std::size_t streamed = registry_streamed_reads();
    const auto indexed = answer(registry, query);
    EXPECT_GT(registry_key_index_reads(), index_reads) << query;
    EXPECT_EQ(registry_streamed_reads(), streamed) << query;
    fs::remove(registry_key_index_path(registry));
    EXPECT_EQ(indexed, answer(registry, query)) << query;
    EXPECT_GT(registry_streamed_reads(), streamed) << query;
  }
  commit(registry, rows, ++stamp);
  const bool lacks = registry_lacks_mailbox_row(registry);
  fs::remove(registry_key_index_path(registry));
  EXPECT_EQ(registry_lacks_mailbox_row(registry), lacks);
}

// An index that does not describe the opened file, or is damaged, is never used.
TEST_F(AgentIndex, KeyIndexIsIgnoredUnlessItNamesTheOpenedFileWhole) {
  const fs::path index_path = registry_key_index_path(registry);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* present;
    const char* gone;
  };
  const std::vector<Case> cases = {
      {"file republished, same size and time",
       [&] {
         publish_same_size(registry.path(), text_of({"bravo", "other"}));
       },
       "bravo", "alpha"},
      {"file rewritten in place",
       [&] {
         std::ofstream(registry.path(), std::ios::binary | std::ios::in | std::ios::out)
             << text_of({"bravo-longer", "other"});
       },
       "bravo-longer", "alpha"},
      {"index truncated", [&] { fs::resize_file(index_path, fs::file_size(index_path) - 1); },
       "alpha", "bravo"},
      {"index bucket damaged",
       [&] {
         std::fstream f(index_path, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(64);
         const std::string zeros(fs::file_size(index_path) - 64, '\0');
         f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
       },
       "alpha", "bravo"},
      {"index header damaged",
       [&] {
         std::fstream f(index_path, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(56);
         f.put('\x01');
       },
       "alpha", "bravo"},
      {"index of another registry",
       [&] {
         fs::create_directories(dir / "elsewhere");
         const Registry elsewhere(dir / "elsewhere" / "agents.tsv");
         commit(elsewhere, {agent("bravo")}, 0);
         fs::copy_file(registry_key_index_path(elsewhere), index_path,
                       fs::copy_options::overwrite_existing);
       },
       "alpha", "bravo"},
  };
  int stamp = 0;
  for (const Case& c : cases) {
    commit(registry, {agent("alpha"), agent("other")}, ++stamp);
    c.spoil();
    const std::size_t index_reads = registry_key_index_reads();
    EXPECT_TRUE(found(registry, c.present)) << c.name;
    EXPECT_FALSE(found(registry, c.gone)) << c.name;
    EXPECT_EQ(registry_key_index_reads(), index_reads) << c.name;
  }
}

}  // namespace
}  // namespace tamrel
