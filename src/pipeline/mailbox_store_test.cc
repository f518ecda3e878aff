/*
 * Exercises the mailbox store and its reader against real files in a temporary folder for each
 * test. Records come from one fixture, are stored through store_mailbox_message or written
 * directly to imitate older, broken or foreign files, and are then read back through
 * read_mailbox_messages or refresh_mailbox_messages. Repeats, conflicts, lock handling, racing
 * threads, listing order and repair of damaged text are covered. Many expected values follow from
 * the fixture's fixed time stamp and its five-byte body, so changing those changes file names,
 * sort order and byte counts in the tests.
 */
#include "pipeline/mailbox_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/json_text.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Fills every field the reader requires, so clearing one of them is enough to make a record
// invalid. body_bytes stays 0 on purpose of the callers that render directly: the renderer writes
// the field as given, and only the store replaces it with the body's real size.
MailboxMessage message(const std::string& id, const std::string& body = "hello") {
  MailboxMessage m;
  m.message_id = id;
  m.test_id = "t1";
  m.received_at = "2026-12-15T08:00:26Z";
  m.target_display_name = "Tamrel Mailbox";
  m.provider = "tamrel_mailbox";
  m.provider_session_id = "tamrel_mailbox:default";
  m.sender_resolved = true;
  m.sender_name = "Ada";
  m.sender_node = "local";
  m.sender_source = "explicit_agent";
  m.final_visible_body = body;
  m.delivery_method = "tamrel_mailbox_atomic_spool";
  return m;
}

// Shortens the wait for a held lock from 5 s to 100 ms so that a timeout test ends quickly.
// stale_lock_age keeps its 60 s default.
MailboxStoreOptions quick_options() {
  MailboxStoreOptions options;
  options.lock_wait = std::chrono::milliseconds(100);
  options.lock_poll = std::chrono::milliseconds(5);
  return options;
}

TEST(MailboxStore, StoresOneFileNamedByTimeAndIdWithRealByteCount) {
  TempDir dir;
  // The store trims the id before checking it, so the blanks around "abc" do not make it unsafe.
  // The false count of 999 must be replaced by the size of "hello", which is 5.
  MailboxMessage m = message("  abc  ");
  m.body_bytes = 999;
  const MailboxStoreResult result = store_mailbox_message(dir / "messages", m);
  ASSERT_TRUE(result.committed) << result.error;
  EXPECT_FALSE(result.idempotent);
  // Bytes of the time stamp that are not allowed in an id become '-', so "08:00:26Z" turns into
  // "08-00-26Z" in the file name, while the record itself keeps the colons.
  EXPECT_EQ(result.committed_path, dir / "messages" / "2026-12-15T08-00-26Z_abc.json");
  const std::string text = read_file(result.committed_path);
  EXPECT_EQ(result.stored_bytes, text.size());
  const auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["message_id"], "abc");
  EXPECT_EQ(json["body_bytes"], 5);
  EXPECT_EQ(json["schema_version"], 1);
  // The layout is fixed text, not just equivalent JSON: brace, newline and two blanks make 4
  // characters, the quoted key 16, and the colon with its blank 2, giving 22.
  EXPECT_EQ(text.substr(0, 22), "{\n  \"schema_version\": ");

  const auto read = read_mailbox_messages(dir / "messages");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(read[0].invalid) << read[0].read_error;
  // The comparison leaves out received_at and body_bytes, so it holds although the fixture's own
  // count is 0 and the stored one is 5.
  EXPECT_TRUE(same_mailbox_content(read[0], message("abc")));
}

TEST(MailboxStore, RejectsUnsafeIdsAndBadBodiesBeforeTouchingTheFolder) {
  struct Case {
    std::string id;
    std::string body;
    std::string error;
  };
  // Each id case breaks a different part of the rule: 129 bytes is one over the limit, then a dot,
  // a slash and non-ASCII bytes, and last an id that is empty once trimmed.
  const std::string id_error = "mailbox message_id is empty or contains unsafe filename characters";
  const std::vector<Case> cases = {
      {std::string(129, 'a'), "b", id_error},
      {"a.b", "b", id_error},
      {"a/b", "b", id_error},
      {"caf\xc3\xa9", "b", id_error},
      {"   ", "b", id_error},
      {"ok", "", "mailbox final_visible_body is empty"},
      {"ok", std::string(kMailboxMaxBodyBytes + 1, 'x'),
       "mailbox final_visible_body exceeds one MiB limit"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const MailboxStoreResult result =
        store_mailbox_message(dir / "messages", message(c.id, c.body));
    EXPECT_FALSE(result.committed);
    EXPECT_EQ(result.error, c.error) << c.id;
  }
  // Validation comes before the folder is created, so a rejected message leaves no trace on disk,
  // not even an empty folder or a lock.
  EXPECT_FALSE(fs::exists(dir / "messages"));

  // Both limits are inclusive: 128 id bytes and exactly kMailboxMaxBodyBytes of body are still
  // stored.
  EXPECT_TRUE(store_mailbox_message(dir / "m", message(std::string(128, 'a'))).committed);
  EXPECT_TRUE(
      store_mailbox_message(dir / "m", message("big", std::string(kMailboxMaxBodyBytes, 'x')))
          .committed);
}

TEST(MailboxStore, RepeatedDeliveryIsIdempotentAndOtherContentConflicts) {
  TempDir dir;
  const auto first = store_mailbox_message(dir / "m", message("id1"));
  MailboxMessage again = message("id1");
  // The time of receipt is not part of the compared content. A redelivery an hour later is
  // therefore the same message, and the result points at the first file, not at a new one named
  // after 09:00.
  again.received_at = "2026-12-15T09:00:00Z";
  const auto second = store_mailbox_message(dir / "m", again);
  EXPECT_TRUE(second.committed);
  EXPECT_TRUE(second.idempotent);
  EXPECT_EQ(second.committed_path, first.committed_path);
  // The two numbers come from different places: the first store reports the length of the text it
  // rendered, the repeat asks the file system for the file's size. They agree only if the file was
  // written byte for byte.
  EXPECT_EQ(second.stored_bytes, first.stored_bytes);

  const auto conflict = store_mailbox_message(dir / "m", message("id1", "other"));
  EXPECT_FALSE(conflict.committed);
  EXPECT_EQ(conflict.error, "mailbox message_id conflicts with different existing content: id1");
  EXPECT_EQ(read_mailbox_messages(dir / "m").size(), 1u);
}

// The store looks for an earlier store of the id by file name only; files that merely mention
// the id, or whose name ends in it by chance, must not decide the outcome.
TEST(MailboxStore, FindsEarlierStoreOfTheIdAmongThousandsByFileName) {
  TempDir dir;
  const fs::path d = dir / "m";
  for (int i = 0; i < 2000; ++i) {
    // Runs from 10 to 59, so the minute has two digits without padding; i = 57 gives 10 + 7 = 17.
    const std::string minute = std::to_string(10 + i % 50);
    MailboxMessage other = message("other-" + std::to_string(i));
    other.received_at = "2026-12-15T07:" + minute + ":00Z";
    write_file(d / ("2026-12-15T07-" + minute + "-00Z_" + other.message_id + ".json"),
               render_mailbox_message_json(other));
  }
  // The 2000 files were written past the store, so no ".ids" folder exists yet. This call builds
  // it from a full listing and then adds id1; later calls for id1 read just the link ".ids/id1".
  const auto first = store_mailbox_message(d, message("id1"));
  ASSERT_TRUE(first.committed) << first.error;

  // Newer files that would conflict if they were taken for the id.
  MailboxMessage decoy = message("id1", "decoy");
  decoy.received_at = "2030-01-01T00:00:00Z";
  // The decoys miss the "_<id>.json" ending in different ways: text after the id, a letter in
  // front of it without the underscore, and a temporary suffix after ".json".
  write_file(d / "2030-01-01T00-00-00Z_id1_x.json", render_mailbox_message_json(decoy));
  write_file(d / "2030-01-01T00-00-00Z_xid1.json", render_mailbox_message_json(decoy));
  write_file(d / "2030-01-01T00-00-00Z_id1.json.tmp.0a1b", render_mailbox_message_json(decoy));
  // A folder with a perfectly matching name: it must neither be taken for a stored message nor
  // show up in the listing, which keeps only regular files and links.
  fs::create_directories(d / "2030-01-01T00-00-01Z_id1.json");
  fs::create_directories(d / "other-7.lock");
  // Ends in "_id1" but holds another id (ids may contain "_").
  MailboxMessage suffix = message("a_id1", "decoy");
  suffix.received_at = "2030-01-01T00:00:00Z";
  write_file(d / "2030-01-01T00-00-00Z_a_id1.json", render_mailbox_message_json(suffix));

  MailboxMessage again = message("id1");
  again.received_at = "2026-12-15T09:00:00Z";
  // Were any decoy consulted, its other body would turn this repeat into a conflict, so an
  // idempotent result shows that the entry still leads to the first file.
  const auto repeated = store_mailbox_message(d, again);
  EXPECT_TRUE(repeated.committed) << repeated.error;
  EXPECT_TRUE(repeated.idempotent);
  EXPECT_EQ(repeated.committed_path, first.committed_path);
  EXPECT_EQ(repeated.stored_bytes, first.stored_bytes);

  const auto conflict = store_mailbox_message(d, message("id1", "other body"));
  EXPECT_FALSE(conflict.committed);
  EXPECT_EQ(conflict.error, "mailbox message_id conflicts with different existing content: id1");

  // A new id beside them is written; the listing still reads every valid file.
  EXPECT_FALSE(store_mailbox_message(d, message("id2")).idempotent);
  // 2000 old files, id1, the three decoys that end in ".json" and id2. The temporary name, the two
  // folders and ".ids" are not counted, and the decoys are valid records even though two of their
  // names do not fit their id.
  EXPECT_EQ(read_mailbox_messages(d).size(), 2000u + 1 + 3 + 1);
}

// A folder filled before the store kept its id entries: its files still count, the newest of
// one id first, as the full listing gives them.
TEST(MailboxStore, FolderWrittenBeforeIdEntriesIsIndexedOnce) {
  TempDir dir;
  const fs::path d = dir / "m";
  MailboxMessage older = message("old1", "first");
  older.received_at = "2026-12-14T08:00:00Z";
  MailboxMessage newer = message("old1", "second");
  newer.received_at = "2026-12-15T08:00:00Z";
  write_file(d / "2026-12-14T08-00-00Z_old1.json", render_mailbox_message_json(older));
  write_file(d / "2026-12-15T08-00-00Z_old1.json", render_mailbox_message_json(newer));
  MailboxMessage broken = message("old2");
  // An empty required field reads the same as a missing one, so this record is invalid and the
  // indexing pass gives old2 no entry.
  broken.sender_node.clear();
  write_file(d / "2026-12-15T08-00-00Z_old2.json", render_mailbox_message_json(broken));
  // A valid record under a name that is not its own is no store of its id.
  write_file(d / "stray.json", render_mailbox_message_json(message("old3")));

  // The first store triggers the indexing. The listing is newest first and only the first record
  // of an id gets an entry, so old1 leads to the 15 December file with body "second".
  const auto same = store_mailbox_message(d, message("old1", "second"));
  EXPECT_TRUE(same.idempotent) << same.error;
  EXPECT_EQ(same.committed_path, d / "2026-12-15T08-00-00Z_old1.json");
  // This body equals the older file's, yet it conflicts: only the newest record of an id decides,
  // and the older one stays in the folder without an entry.
  const auto conflict = store_mailbox_message(d, message("old1", "first"));
  EXPECT_EQ(conflict.error, "mailbox message_id conflicts with different existing content: old1");
  // Neither id was given an entry, so both are stored as new. The new old2 file is named after
  // 08:00:26 and thus lands beside the broken one from 08:00:00 instead of replacing it.
  for (const std::string id : {"old2", "old3"}) {
    const auto written = store_mailbox_message(d, message(id));
    EXPECT_TRUE(written.committed) << written.error;
    EXPECT_FALSE(written.idempotent) << id;
  }
  // Two files of old1, the broken and the new old2, the stray record and the new old3.
  EXPECT_EQ(read_mailbox_messages(d).size(), 6u);
  EXPECT_FALSE(fs::exists(d / ".ids.lock"));
}

// An entry whose file was removed or no longer holds the id counts as no earlier store.
TEST(MailboxStore, StaleEntryCountsAsNoEarlierStore) {
  TempDir dir;
  const fs::path d = dir / "m";
  const auto first = store_mailbox_message(d, message("id1"));
  ASSERT_TRUE(first.committed) << first.error;
  // The link ".ids/id1" stays behind and now points at nothing. The next store has a different
  // body, which would be a conflict if the entry alone were enough to count as an earlier store.
  fs::remove(first.committed_path);
  MailboxMessage later = message("id1", "again");
  later.received_at = "2026-12-16T08:00:00Z";
  const auto rewritten = store_mailbox_message(d, later);
  EXPECT_TRUE(rewritten.committed) << rewritten.error;
  EXPECT_FALSE(rewritten.idempotent);

  // The file keeps a name that fits id1 but now holds id2. The lookup compares the id inside the
  // record as well, so this does not count either.
  write_file(rewritten.committed_path, render_mailbox_message_json(message("id2")));
  const auto third = store_mailbox_message(d, message("id1", "third"));
  EXPECT_TRUE(third.committed) << third.error;
  EXPECT_FALSE(third.idempotent);
  // Succeeds only if the third store moved the entry on to its own file, which has another name
  // than the overwritten one because its time stamp differs.
  EXPECT_TRUE(store_mailbox_message(d, message("id1", "third")).idempotent);
}

// Stores of new ids racing the first store into a folder written without entries: none may
// write its file where the one-time listing misses it, so every id is found again afterwards.
TEST(MailboxStore, StoresRacingTheFirstIndexAreAllFoundAgain) {
  constexpr int kStores = 8;
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const fs::path d = dir / "m";
    for (int i = 0; i < 200; ++i) {
      const MailboxMessage old = message("old-" + std::to_string(i));
      write_file(d / ("2026-12-15T08-00-26Z_" + old.message_id + ".json"),
                 render_mailbox_message_json(old));
    }
    // Start gate: each thread counts itself in and spins until all eight are there, so that the
    // stores begin as close together as possible and really compete for the index.
    std::atomic<int> ready{0};
    std::vector<MailboxStoreResult> results(kStores);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStores; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kStores) std::this_thread::yield();
        // Thread 0 repeats a record that is already in the folder, the others bring new ids. Each
        // thread writes only its own slot of results, and the slots are read after the joins, so
        // they need no lock.
        results[i] =
            store_mailbox_message(d, message(i == 0 ? "old-7" : "new-" + std::to_string(i)));
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kStores; ++i) {
      EXPECT_TRUE(results[i].committed) << results[i].error;
      // Only old-7 existed before. It is found even when another thread built the index, because a
      // store that waited for the index lock checks for the folder again before building.
      EXPECT_EQ(results[i].idempotent, i == 0);
    }
    for (int i = 1; i < kStores; ++i) {
      EXPECT_TRUE(store_mailbox_message(d, message("new-" + std::to_string(i))).idempotent);
    }
    EXPECT_TRUE(store_mailbox_message(d, message("old-199")).idempotent);
    // The 200 old files and the seven new ids; the repeats add nothing.
    EXPECT_EQ(read_mailbox_messages(d).size(), 200u + kStores - 1);
  }
}

TEST(MailboxStore, ConcurrentStoresOfOneNewIdWriteOneFile) {
  constexpr int kStores = 8;
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    const fs::path d = dir / "m";
    std::vector<MailboxStoreResult> results(kStores);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kStores; ++i) {
      threads.emplace_back([&, i] {
        MailboxMessage m = message("same");
        // A different second for each thread gives each its own target file name. If two stores
        // got past the lookup, two files would remain instead of one silently replacing the other.
        m.received_at = "2026-12-15T08:00:0" + std::to_string(i) + "Z";
        ready.fetch_add(1);
        while (ready.load() < kStores) std::this_thread::yield();
        results[i] = store_mailbox_message(d, m);
      });
    }
    for (auto& t : threads) t.join();
    int written = 0;
    for (const auto& r : results) {
      EXPECT_TRUE(r.committed) << r.error;
      if (!r.idempotent) ++written;
    }
    // The lock on the id makes lookup and write one step: the first holder writes, and the seven
    // that follow find its record and report its path.
    EXPECT_EQ(written, 1);
    const auto read = read_mailbox_messages(d);
    ASSERT_EQ(read.size(), 1u);
    for (const auto& r : results) EXPECT_EQ(r.committed_path, read[0].source_path);
  }
}

TEST(MailboxStore, InvalidExistingFileOfTheSameIdDoesNotCount) {
  TempDir dir;
  MailboxMessage broken = message("id1");
  // The broken file has exactly the name the store will choose for this message, so the valid
  // record replaces it and the folder ends with one file.
  broken.sender_node.clear();
  write_file(dir / "m" / "2026-12-15T08-00-26Z_id1.json", render_mailbox_message_json(broken));
  const auto result = store_mailbox_message(dir / "m", message("id1"));
  ASSERT_TRUE(result.committed);
  EXPECT_FALSE(result.idempotent);
  const auto read = read_mailbox_messages(dir / "m");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(read[0].invalid);
}

// The messages folder and the lock folders hold other chats' messages: private, whatever the
// process's umask.
TEST(MailboxStore, CreatedFoldersArePrivate) {
  TempDir dir;
  ASSERT_TRUE(store_mailbox_message(dir / "new" / "messages", message("id1")).committed);
  // The parent "new" did not exist either and is checked too: folders created on the way to the
  // mailbox need the same owner-only mode as the mailbox itself.
  for (const fs::path& folder : {dir / "new", dir / "new" / "messages"})
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;

  MailboxMessageLock lock(dir / "new" / "messages" / "id2.lock");
  std::string error;
  ASSERT_TRUE(acquire_mailbox_message_lock(lock, error, quick_options())) << error;
  EXPECT_EQ(fs::status(lock.path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Releasing clears the held mark before removing the folder, so the destructor that runs later
  // finds nothing to do.
  release_mailbox_message_lock(lock);
  EXPECT_FALSE(fs::exists(lock.path()));
}

TEST(MailboxStore, LiveLockTimesOutButStaleLockIsTakenOver) {
  TempDir dir;
  // Stands for a lock held by another process. It was made just now, well under the 60 s stale
  // age, so the store may only wait for it.
  fs::create_directories(dir / "m" / "id1.lock");
  const auto blocked = store_mailbox_message(dir / "m", message("id1"), quick_options());
  // A store that never got the lock must leave it in place: the destructor removes only a held
  // lock. Otherwise the holder would lose its protection and the takeover below would have nothing
  // to act on.
  EXPECT_FALSE(blocked.committed);
  EXPECT_EQ(blocked.error,
            "timed out waiting for mailbox message lock: " + (dir / "m" / "id1.lock").string());

  // An hour old is past the 60 s limit, so the next store renames the folder aside, creates its
  // own lock on the following try and removes that one when done.
  fs::last_write_time(dir / "m" / "id1.lock",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto taken = store_mailbox_message(dir / "m", message("id1"), quick_options());
  EXPECT_TRUE(taken.committed) << taken.error;
  EXPECT_FALSE(fs::exists(dir / "m" / "id1.lock"));
}

TEST(MailboxStore, ReaderValidatesFilesAndListsNewestFirst) {
  TempDir dir;
  const fs::path d = dir / "m";
  MailboxMessage a = message("aaa");
  MailboxMessage b = message("bbb");
  // The extension is matched in any case, so this file is listed. The reader also does not ask for
  // the time in the name; only the store's lookup looks at the "_<id>" ending.
  write_file(d / "x_aaa.JSON", render_mailbox_message_json(a));
  write_file(d / "x_bbb.json", render_mailbox_message_json(b));
  write_file(d / "x_ccc.json.tmp.0123", render_mailbox_message_json(message("ccc")));
  // One byte over the limit. The size is checked before parsing, so the error names the limit and
  // not the content, which is only blanks.
  write_file(d / "big.json", std::string(kMailboxMaxFileBytes + 1, ' '));
  std::string v2 = render_mailbox_message_json(message("v2"));
  // 19 is the length of the searched text, key, colon, blank and digit, so exactly that pair is
  // exchanged and the following comma stays.
  v2.replace(v2.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
  write_file(d / "v2.json", v2);
  std::string no_bytes = render_mailbox_message_json(message("nob"));
  // Finds the pair because the fixture leaves the count at 0. Renaming the key makes the field
  // absent, which is allowed: the reader then uses the body's size, 5.
  no_bytes.replace(no_bytes.find("\"body_bytes\": 0"), 15, "\"x\": 0");
  write_file(d / "nob.json", no_bytes);
  std::string word_bytes = render_mailbox_message_json(message("wb"));
  // A count that is present but does not begin with a digit is an error, unlike an absent one.
  word_bytes.replace(word_bytes.find("\"body_bytes\": 0"), 15, "\"body_bytes\": \"many\"");
  write_file(d / "wb.json", word_bytes);
  // Complete and valid but for one member nested past the depth any outside JSON may reach.
  std::string deep = render_mailbox_message_json(message("deep"));
  // One level deeper than allowed makes the parser refuse the whole text. Without a document every
  // member is missing, and since the first error found is kept, the schema version is the one
  // reported.
  deep.insert(deep.find("\"schema_version\""), "\"x\": " + std::string(kMaxJsonDepth + 1, '[') +
                                                   std::string(kMaxJsonDepth + 1, ']') + ",\n  ");
  write_file(d / "deep.json", deep);

  std::map<std::string, MailboxMessage> by_file;
  const auto read = read_mailbox_messages(d);
  // Keyed by file name because several of the invalid records have no id to look them up by.
  for (const auto& m : read) by_file[m.source_path.filename().string()] = m;
  EXPECT_EQ(by_file.count("x_ccc.json.tmp.0123"), 0u);
  EXPECT_FALSE(by_file["x_aaa.JSON"].invalid);
  EXPECT_EQ(by_file["big.json"].read_error, "mailbox message file exceeds read limit");
  EXPECT_EQ(by_file["v2.json"].read_error, "unsupported or missing mailbox schema_version");
  EXPECT_FALSE(by_file["nob.json"].invalid);
  EXPECT_EQ(by_file["nob.json"].body_bytes, 5u);
  EXPECT_EQ(by_file["wb.json"].read_error, "invalid mailbox body_bytes field");
  EXPECT_EQ(by_file["deep.json"].read_error, "unsupported or missing mailbox schema_version");
  // Same time stamp: descending ids.
  std::vector<std::string> valid_ids;
  for (const auto& m : read) {
    if (!m.invalid && (m.message_id == "aaa" || m.message_id == "bbb")) {
      valid_ids.push_back(m.message_id);
    }
  }
  EXPECT_EQ(valid_ids, (std::vector<std::string>{"bbb", "aaa"}));
}

}  // namespace
}  // namespace tamrel

namespace tamrel {
namespace {

// A record the store could not have written (bytes that are not UTF-8, a surrogate without its
// other half) reads as the store would have written it; whole escapes stay as they are.
TEST(MailboxStoreReader, RepairsWhatTheStoreWouldHaveRepaired) {
  // Ends inside the open string of the body, so each case adds its raw bytes and the closing quote
  // and brace. Optional members are left out, which keeps read_error empty when the repair works.
  const std::string head =
      R"({"schema_version":1,"message_id":"m","received_at":"r","target_display_name":"t",)"
      R"("provider":"p","provider_session_id":"s","sender_name":"n","sender_node":"l",)"
      R"("sender_source":"x","delivery_method":"d","final_visible_body":")";
  // The bodies are JSON source text, not the decoded value. The last two carry a bad byte so that
  // strict parsing fails and the repair runs over escapes it must not alter: a pair is copied as
  // 12 characters, and an escaped backslash is copied whole, which leaves "ud800" as plain
  // letters.
  const struct {
    const char* name;
    std::string body;
    std::string shown;
  } cases[] = {
      {"bytes that are not UTF-8", "caf\xE9", "caf\uFFFD"},
      {"lone high surrogate", R"(a\ud800b)", "a\uFFFDb"},
      {"lone low surrogate", R"(a\udc00b)", "a\uFFFDb"},
      {"high surrogate at the end", R"(a\ud800)", "a\uFFFD"},
      {"a whole pair beside a bad byte", "\\ud83d\\ude00\xFF", "\U0001F600\uFFFD"},
      {"an escaped backslash before u", "\\\\ud800\xFF", "\\ud800\uFFFD"},
  };
  for (const auto& c : cases) {
    // The path is only recorded in the result; no file of that name is opened.
    const MailboxMessage read = parse_mailbox_message(head + c.body + "\"}", "m.json");
    EXPECT_EQ(read.read_error, "") << c.name;
    EXPECT_EQ(read.final_visible_body, c.shown) << c.name;
  }
}

TEST(MailboxStoreReader, ALinkInTheFolderIsListedAsSkippedAndNeverRead) {
  TempDir dir;
  const fs::path messages = dir.path() / "messages";
  ASSERT_TRUE(store_mailbox_message(messages, message("m1")).committed);
  // The target is a complete, valid record outside the folder, so following the link would show up
  // at once as an id and a body in the listing.
  write_file(dir.path() / "elsewhere.json", render_mailbox_message_json(message("m2", "secret")));
  fs::create_symlink(dir.path() / "elsewhere.json", messages / "a-link.json");
  const std::vector<MailboxMessage> read = read_mailbox_messages(messages);
  ASSERT_EQ(read.size(), 2u);
  // The link's record has no received_at, and an empty time sorts after any other in newest-first
  // order, so it comes last.
  EXPECT_EQ(read[0].message_id, "m1");
  EXPECT_TRUE(read[1].skipped);
  EXPECT_TRUE(read[1].invalid);
  EXPECT_EQ(read[1].final_visible_body, "");
  EXPECT_EQ(read[1].source_path, messages / "a-link.json");
}

// A record in memory is marked: the mark stays while its file is unchanged, so the file was not
// read again.
TEST(MailboxStoreReader, ARefreshReadsOnlyNewAndChangedFiles) {
  TempDir dir;
  const fs::path messages = dir.path() / "messages";
  ASSERT_TRUE(store_mailbox_message(messages, message("m1")).committed);
  ASSERT_TRUE(store_mailbox_message(messages, message("m2")).committed);
  std::vector<MailboxMessage> records;
  MailboxFileStamps stamps;
  EXPECT_TRUE(refresh_mailbox_messages(messages, records, stamps));
  ASSERT_EQ(records.size(), 2u);
  // Both records have the same time, so the higher id m2 is first and m1 second. The paths are
  // kept now because later refreshes move the records.
  const fs::path m1_file = records[1].source_path;
  const fs::path m2_file = records[0].source_path;
  for (MailboxMessage& record : records) record.sender_name = "marked";
  // Each file still matches its stamp and none is missing, so the call returns false and leaves
  // the records alone.
  EXPECT_FALSE(refresh_mailbox_messages(messages, records, stamps));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].sender_name, "marked");

  MailboxMessage newer = message("m3");
  // A later time than the others, so the freshly read record has to be merged in front of the two
  // kept ones rather than appended.
  newer.received_at = "2026-12-16T08:00:00Z";
  ASSERT_TRUE(store_mailbox_message(messages, newer).committed);
  EXPECT_TRUE(refresh_mailbox_messages(messages, records, stamps));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message_id, "m3");
  EXPECT_EQ(records[0].sender_name, "Ada");
  EXPECT_EQ(records[1].sender_name, "marked");
  EXPECT_EQ(records[2].sender_name, "marked");

  // Replaced by rename, as every writer does: read again.
  write_file(dir.path() / "next.json", render_mailbox_message_json(message("m1", "changed")));
  // The three changes reach one refresh together: m1 has a new identity, m2 is gone and a link is
  // new. Only m3 is kept; the old m1 and m2 records are dropped, then m1 and the link are read in.
  fs::rename(dir.path() / "next.json", m1_file);
  fs::remove(m2_file);
  fs::create_symlink(m1_file, messages / "a-link.json");
  EXPECT_TRUE(refresh_mailbox_messages(messages, records, stamps));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message_id, "m3");
  EXPECT_EQ(records[1].message_id, "m1");
  EXPECT_EQ(records[1].final_visible_body, "changed");
  // The mark is gone, which shows that the record was replaced by a new reading and not patched.
  EXPECT_EQ(records[1].sender_name, "Ada");
  EXPECT_TRUE(records[2].skipped);
}

}  // namespace
}  // namespace tamrel
