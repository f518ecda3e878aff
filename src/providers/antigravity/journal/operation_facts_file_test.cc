/*
 * Exercises the facts journal against real files in temporary folders. The reader tests write raw
 * text and compare whole error messages, so both the wording and the order of the checks are fixed
 * here. The writer tests send formatted lines through the append and read them back. The rest
 * covers validation, lookups in journals built in memory, the mapping from ids and paths to folder
 * and lock names, and a lock contended by two threads.
 */
#include "providers/antigravity/journal/operation_facts_file.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The table of refused texts calls this repeatedly with one folder, so it relies on write_file
// replacing the earlier content.
OperationJournal read_text(const TempDir& dir, const std::string& text) {
  write_file(dir / "facts.jsonl", text);
  return read_operation_journal_unlocked(dir / "facts.jsonl");
}

TEST(OperationFactsReader, MissingAndEmptyFilesAreEmptyJournals) {
  TempDir dir;
  // Must run before read_text, which creates the file.
  OperationJournal missing = read_operation_journal_unlocked(dir / "facts.jsonl");
  EXPECT_TRUE(missing.error.empty());
  EXPECT_TRUE(missing.facts.empty());
  OperationJournal empty = read_text(dir, "");
  EXPECT_TRUE(empty.error.empty());
  EXPECT_TRUE(empty.facts.empty());
}

TEST(OperationFactsReader, ReadsValidLinesInAnyMemberOrderAndCrLf) {
  TempDir dir;
  // The second record covers several liberties at once: members in another order, spaces around
  // tokens, a CRLF ending, and values that are blank-padded or empty and must come back unchanged.
  OperationJournal journal =
      read_text(dir,
                "{\"sequence\":1,\"fact\":\"request_persisted\",\"operation\":\"send\"}\n"
                "{ \"b\" : \" x \", \"fact\":\"progress\", \"sequence\" : 2 , \"a\":\"\"}\r\n");
  ASSERT_EQ(journal.error, "");
  ASSERT_EQ(journal.facts.size(), 2u);
  EXPECT_EQ(journal.facts[0].fact, "request_persisted");
  EXPECT_EQ(operation_fact_field(journal.facts[0], "operation"), "send");
  EXPECT_EQ(journal.facts[1].sequence, 2u);
  EXPECT_EQ(operation_fact_field(journal.facts[1], "b"), " x ");
  EXPECT_EQ(operation_fact_field(journal.facts[1], "a"), "");
  // An absent field reads as "", just like the stored empty "a" above.
  EXPECT_EQ(operation_fact_field(journal.facts[1], "missing"), "");
}

TEST(OperationFactsReader, RefusesTornAndForeignLines) {
  const std::string good = "{\"sequence\":1,\"fact\":\"a\"}\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // Each row holds the full file text and the single error expected for it. Some rows break two
  // rules and so fix which check comes first: [{"x":1,"x":2}] is not an object, yet it must be
  // reported for its duplicate fields.
  const Case cases[] = {
      {good + "{\"sequence\":2,\"fact\":\"b\"}",
       "operation facts journal ends with an incomplete record"},
      {good + "{\"sequence\":2,\"fa", "operation facts journal ends with an incomplete record"},
      {good + "\n", "operation facts journal contains an empty record at line 2"},
      {" \t\n" + good, "operation facts journal contains an empty record at line 1"},
      {good + "{\"sequence\":2,\"fact\":\"b\"} x\n",
       "operation facts journal contains malformed JSON at line 2"},
      {"not json\n", "operation facts journal contains malformed JSON at line 1"},
      {"{\"sequence\":1,\"fact\":\"a\",\"k\":\"1\",\"k\":\"2\"}\n",
       "operation facts journal contains duplicate fields at line 1"},
      {"{\"sequence\":1,\"fact\":\"a\",\"k\":{\"x\":\"1\",\"x\":\"2\"}}\n",
       "operation facts journal contains duplicate fields at line 1"},
      {"[{\"x\":1,\"x\":2}]\n", "operation facts journal contains duplicate fields at line 1"},
      {"[1,2]\n", "operation facts journal record is not an object at line 1"},
      {"{\"fact\":\"a\"}\n",
       "operation facts journal record is missing sequence or fact at line 1"},
      {"{\"sequence\":1,\"fact\":7}\n",
       "operation facts journal record is missing sequence or fact at line 1"},
      {"{\"sequence\":1.0,\"fact\":\"a\"}\n",
       "operation facts journal sequence is invalid at line 1"},
      {"{\"sequence\":\"1\",\"fact\":\"a\"}\n",
       "operation facts journal sequence is invalid at line 1"},
      {"{\"sequence\":true,\"fact\":\"a\"}\n",
       "operation facts journal sequence is invalid at line 1"},
      {"{\"sequence\":-1,\"fact\":\"a\"}\n",
       "operation facts journal sequence is invalid at line 1"},
      {good + good, "operation facts journal sequence is invalid at line 2"},
      {good + "{\"sequence\":3,\"fact\":\"a\"}\n",
       "operation facts journal sequence is invalid at line 2"},
      {"{\"sequence\":1,\"fact\":\"a \"}\n", "operation facts journal fact is invalid at line 1"},
      {"{\"sequence\":1,\"fact\":\"\"}\n", "operation facts journal fact is invalid at line 1"},
      {"{\"sequence\":1,\"fact\":\"a\",\"k\":1}\n",
       "operation facts journal field is invalid at line 1"},
      {"{\"sequence\":1,\"fact\":\"a\",\"k\":null}\n",
       "operation facts journal field is invalid at line 1"},
      {"{\"sequence\":1,\"fact\":\"a\",\"k\":[]}\n",
       "operation facts journal field is invalid at line 1"},
      {"{\"sequence\":1,\"fact\":\"a\",\" k\":\"v\"}\n",
       "operation facts journal field is invalid at line 1"},
      {"{\"sequence\":1,\"fact\":\"a\",\"\":\"v\"}\n",
       "operation facts journal field is invalid at line 1"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    OperationJournal journal = read_text(dir, c.text);
    EXPECT_EQ(journal.error, c.error) << c.text;
    // Also holds for rows that start with a good line: one bad line discards the facts read before
    // it.
    EXPECT_TRUE(journal.facts.empty()) << c.text;
  }
}

TEST(OperationFactsReader, UnreadableFileIsAnError) {
  TempDir dir;
  // A directory under the file's name exists but can't be read as a file, so it must not pass for
  // a missing, empty journal.
  std::filesystem::create_directories(dir / "facts.jsonl");
  OperationJournal journal = read_operation_journal_unlocked(dir / "facts.jsonl");
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the path
  // after it open.
  EXPECT_EQ(journal.error.rfind("could not read operation facts: ", 0), 0u) << journal.error;
}

TEST(OperationFactsWriter, WrittenLinesReadBackExactly) {
  TempDir dir;
  // The value mixes a quote, a backslash, a line feed, a tab and a control byte, each of which
  // needs escaping. "z" is given before "a" to show that the line keeps the caller's order instead
  // of sorting.
  const std::string line1 =
      format_operation_fact_line(1, "progress", {{"z", "a\"b\\c\nd\te\x01"}, {"a", ""}});
  EXPECT_EQ(
      line1,
      "{\"sequence\":1,\"fact\":\"progress\",\"z\":\"a\\\"b\\\\c\\nd\\te\\u0001\",\"a\":\"\"}\n");
  ASSERT_TRUE(append_operation_facts_text(dir / "facts.jsonl", line1));
  ASSERT_TRUE(
      append_operation_facts_text(dir / "facts.jsonl", format_operation_fact_line(2, "next", {})));
  // Each formatted line already ends in a line feed, so this also shows that the append doesn't
  // write a second one, which the reader would refuse as an empty record.
  EXPECT_EQ(read_file(dir / "facts.jsonl"), line1 + "{\"sequence\":2,\"fact\":\"next\"}\n");
  OperationJournal journal = read_operation_journal_unlocked(dir / "facts.jsonl");
  ASSERT_EQ(journal.error, "");
  ASSERT_EQ(journal.facts.size(), 2u);
  EXPECT_EQ(operation_fact_field(journal.facts[0], "z"), "a\"b\\c\nd\te\x01");
}

TEST(OperationFactsWriter, AppendFailureIsReported) {
  TempDir dir;
  std::string error;
  // The parent folder does not exist, and the append fails instead of creating it.
  EXPECT_FALSE(append_operation_facts_text(dir / "missing" / "facts.jsonl", "x\n", &error));
  EXPECT_EQ(error.rfind("could not append operation facts: ", 0), 0u) << error;
}

TEST(OperationFactValidation, ChecksNameAndFieldsInOrder) {
  struct Case {
    std::string fact;
    FactFields fields;
    std::string error;
  };
  // The last row breaks two rules: the second "a" is the third pair and "fact" the fourth, so the
  // duplicate is met first and reported.
  const Case cases[] = {
      {"ok", {{"a", ""}, {"b", " spaced value "}}, ""},
      {"", {}, "operation fact must be a non-empty exact name"},
      {"name ", {}, "operation fact must be a non-empty exact name"},
      {"ok", {{"", "v"}}, "operation fact field names must be non-empty and exact"},
      {"ok", {{" a", "v"}}, "operation fact field names must be non-empty and exact"},
      {"ok", {{"sequence", "9"}}, "operation fact fields may not replace sequence or fact"},
      {"ok", {{"fact", "x"}}, "operation fact fields may not replace sequence or fact"},
      {"ok",
       {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"fact", "x"}},
       "operation fact contains a duplicate field: a"},
  };
  for (const Case& c : cases) {
    std::string error;
    // A row without an error text is one that must be accepted, and acceptance must leave `error`
    // empty.
    EXPECT_EQ(validate_operation_fact(c.fact, c.fields, &error), c.error.empty()) << c.fact;
    EXPECT_EQ(error, c.error);
  }
}

TEST(OperationFactLookups, UniqueFactNeedsIdenticalFields) {
  auto fact = [](std::uint64_t seq, std::string name, std::map<std::string, std::string> fields) {
    return OperationFact{seq, std::move(name), std::move(fields)};
  };
  // Facts 1 and 3 have equal fields but different sequence numbers, so they count as one fact and
  // the lookup returns the first.
  OperationJournal journal{
      {fact(1, "request_persisted", {{"operation", "send"}}), fact(2, "other", {}),
       fact(3, "request_persisted", {{"operation", "send"}})},
      ""};
  std::string error;
  auto found = find_unique_operation_fact(journal, "request_persisted", &error);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->sequence, 1u);
  EXPECT_EQ(error, "");
  // Absence alone is no error for this lookup, while find_persisted_request below does report it.
  EXPECT_FALSE(find_unique_operation_fact(journal, "absent", &error));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(find_persisted_request(OperationJournal{}, &error));
  EXPECT_EQ(error, "Antigravity CLI operation has no persisted request");

  // One variant changes a value and the other adds a field with an empty value. The second
  // conflicts too, because whole field maps are compared and an empty field is not the same as
  // none.
  for (auto other : {std::map<std::string, std::string>{{"operation", "create"}},
                     std::map<std::string, std::string>{{"operation", "send"}, {"extra", ""}}}) {
    OperationJournal conflicting = journal;
    conflicting.facts.push_back(fact(4, "request_persisted", other));
    // Cleared on each pass so that the message checked below can't be left over from the one
    // before.
    error.clear();
    EXPECT_FALSE(find_persisted_request(conflicting, &error));
    EXPECT_EQ(error, "operation facts journal contains conflicting request_persisted facts");
  }
}

TEST(OperationFactLookups, TrimmedFieldTakesTheFirstPair) {
  // Trimming removes the tab as well as the spaces, and the second "to" must be ignored.
  FactFields fields{{"to", "  agent \t"}, {"to", "second"}};
  EXPECT_EQ(trimmed_fact_field(fields, "to"), "agent");
  EXPECT_EQ(trimmed_fact_field(fields, "absent"), "");
}

TEST(OperationDirectory, FolderNamesAreMappedByteWise) {
  // The accented letter in the third row is two bytes in UTF-8 and so gives two dashes. A single
  // space becomes "-", so the fallback name is left to the empty id.
  const std::pair<std::string, std::string> cases[] = {
      {"abc-DEF_123", "abc-DEF_123"},
      {"a/b\\c..d", "a-b-c--d"},
      {"op\xc3\xa9", "op--"},
      {"", "operation"},
      {" ", "-"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(operation_directory_name(id), name) << id;
  // Different ids can share one folder; code that needs to tell them apart can't go by the folder
  // name.
  EXPECT_EQ(operation_directory_name("x:y"), operation_directory_name("x/y"));
}

TEST(OperationDirectory, LiesUnderTheStateRoot) {
  TempDir dir;
  // Points the state root into the temporary folder, and has to be set before the path is
  // resolved.
  ScopedEnv env("LOCALAPPDATA", dir.path().string());
  EXPECT_EQ(antigravity_cli_operation_directory("../x"),
            dir.path() / "Tamrel" / "operations" / "antigravity_cli" / "---x");
  // Working out the path must not create any folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Tamrel"));
}

TEST(OperationFactsLock, SpellingsOfOneFolderShareALock) {
  TempDir dir;
  const std::filesystem::path folder = dir / "Op";
  std::filesystem::create_directories(folder);
  const std::string name = operation_facts_lock_name(folder);
  EXPECT_EQ(name.rfind("Local\\Tamrel-AntigravityCLI-Facts-", 0), 0u);
  // The folder exists here, yet the spellings differ by a trailing ".", by a detour through "x/.."
  // with a final separator, and by letter case. Each must lead to the same lock, or two processes
  // could write one journal at once.
  EXPECT_EQ(operation_facts_lock_name(dir / "Op" / "."), name);
  EXPECT_EQ(operation_facts_lock_name(dir.path() / "x" / ".." / "Op/"), name);
  EXPECT_EQ(operation_facts_lock_name(dir / "oP"), name);
  // Neither path exists, so this covers keys for folders that have not been created yet.
  EXPECT_EQ(operation_path_key(dir.path() / "a//b"), operation_path_key(dir.path() / "A" / "b"));
  std::filesystem::create_directory_symlink(folder, dir / "link");
  // The link has a different name, so equality depends on resolving it to its target.
  EXPECT_EQ(operation_facts_lock_name(dir / "link"), name);
  EXPECT_NE(operation_facts_lock_name(dir / "other"), name);
}

TEST(OperationFactsLock, HashIsNeverZeroFilled) {
  TempDir dir;
  const std::size_t prefix = std::string("Local\\Tamrel-AntigravityCLI-Facts-").size();
  bool shorter_seen = false;
  // A 64-bit hash loses a hex digit when its top four bits are zero, about one time in 16 if the
  // values spread evenly. Among 256 names some 16 are then expected, so missing them all is very
  // unlikely.
  for (int i = 0; i < 256; ++i) {
    const std::string hex =
        operation_facts_lock_name(dir / (std::to_string(i) + "-operation")).substr(prefix);
    ASSERT_FALSE(hex.empty());
    ASSERT_LE(hex.size(), 16u);
    // A leading zero would mean that the number was padded to full width.
    ASSERT_NE(hex.front(), '0') << hex;
    shorter_seen = shorter_seen || hex.size() < 16;
  }
  EXPECT_TRUE(shorter_seen);
}

TEST(OperationFactsLock, SecondHolderWaitsAndTimesOut) {
  TempDir dir;
  OperationFactsLock held = lock_operation_facts(dir.path());
  ASSERT_TRUE(held.owned) << held.error;
  // Starts as true so that the false expected below has to come from the second attempt.
  bool owned_elsewhere = true;
  std::string error;
  std::thread other([&] {
    OperationFactsLock second = lock_operation_facts(dir.path(), std::chrono::milliseconds(50));
    owned_elsewhere = second.owned;
    error = second.error;
  });
  // Joining first makes it valid to read the two variables that the thread wrote.
  other.join();
  EXPECT_FALSE(owned_elsewhere);
  EXPECT_EQ(error, "Antigravity CLI facts lock timed out after 50 ms");

  // Assigning an empty lock gives up the one held. The next attempt must then succeed within the
  // same 50 ms that ran out before.
  held = OperationFactsLock();
  OperationFactsLock again = lock_operation_facts(dir.path(), std::chrono::milliseconds(50));
  EXPECT_TRUE(again.owned) << again.error;
}

}  // namespace
}  // namespace tamrel
