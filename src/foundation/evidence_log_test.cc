/*
 * Checks the evidence log on real files: the layout of a line, what each append leaves on disk,
 * the error texts, and rotation to the single backup. Several tests change the file behind an open
 * log, because the process keeps it open between appends and has to notice. Rotation is tested
 * with files grown to the size bound, with the maintenance mutex held elsewhere, and finally with
 * several processes writing at once.
 */
#include "foundation/evidence_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// A last piece without a line end counts as a line too, so a record cut short is visible to the
// tests; a final line end adds no empty line.
std::vector<std::string> lines_of(const fs::path& path) {
  std::istringstream in(read_file(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(EvidenceLog, LineLayoutAndEscaping) {
  EXPECT_EQ(evidence_line("e", "2026-01-02T03:04:05Z", {}),
            R"({"event_type":"e","created_at":"2026-01-02T03:04:05Z"})");
  // Names are not checked for repeats, not even against the two fixed ones: each pair is written
  // as given, in its order.
  EXPECT_EQ(evidence_line("e", "t", {{"event_type", "x"}, {"k", "1"}, {"k", "2"}}),
            R"({"event_type":"e","created_at":"t","event_type":"x","k":"1","k":"2"})");
  // The line feed and the quotes are escaped, which keeps an event on one line. The byte 0xFF is
  // not valid UTF-8 and comes out as EF BF BD, the replacement character.
  EXPECT_EQ(evidence_line("a\nb", "t", {{"q", "say \"hi\"\xFF"}}),
            "{\"event_type\":\"a\\nb\",\"created_at\":\"t\",\"q\":\"say \\\"hi\\\"\xEF\xBF\xBD\"}");
}

TEST(EvidenceLog, AppendCreatesFolderAndWritesOneLfLine) {
  TempDir dir;
  EvidenceLog log(dir / "logs" / "deep" / "events.jsonl");
  log.append_evidence_event("thing_done", {{"id", "7"}});
  log.append_evidence_event("second", {});
  std::string text = read_file(log.log_path);
  ASSERT_EQ(lines_of(log.log_path).size(), 2u);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  auto first = nlohmann::json::parse(lines_of(log.log_path)[0]);
  EXPECT_EQ(first["event_type"], "thing_done");
  EXPECT_EQ(first["id"], "7");
  // A time such as 2026-01-02T03:04:05Z has 20 characters, so there are no fractions of a second.
  EXPECT_EQ(first["created_at"].get<std::string>().size(), 20u);
}

// The log stays open between appends: a file moved aside, replaced or removed with its folder
// in between must get the next line, never the file that is gone.
TEST(EvidenceLog, AKeptLogFollowsTheFileMovedReplacedOrRemoved) {
  TempDir dir;
  EvidenceLog log(dir / "logs" / "events.jsonl");
  log.append_evidence_event("one", {});
  // An open file follows its rename, so without a new look at the path "two" would land in
  // moved.jsonl.
  fs::rename(log.log_path, dir / "moved.jsonl");
  log.append_evidence_event("two", {});
  write_file(dir / "replacement", "{\"event_type\":\"theirs\"}\n");
  fs::rename(dir / "replacement", log.log_path);
  log.append_evidence_event("three", {});
  EXPECT_EQ(lines_of(dir / "moved.jsonl").size(), 1u);
  // The file that held "two" was replaced by the rename, so what remains is "theirs" and then
  // "three".
  ASSERT_EQ(lines_of(log.log_path).size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines_of(log.log_path)[1])["event_type"], "three");
  fs::remove_all(dir / "logs");
  log.append_evidence_event("four", {});
  ASSERT_EQ(lines_of(log.log_path).size(), 1u) << "the folder is made again";
  EXPECT_EQ(nlohmann::json::parse(lines_of(log.log_path)[0])["event_type"], "four");
}

TEST(EvidenceLog, AppendFailures) {
  TempDir dir;
  // A regular file stands where the log's folder should be, so the append fails before any open.
  write_file(dir / "file", "x");
  try {
    EvidenceLog(dir / "file" / "events.jsonl").append_evidence_event("e", {});
    FAIL();
  } catch (const fs::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos);
  }
  // Here the folder exists but the log path itself is a directory, so it is the open that fails,
  // with EISDIR.
  fs::create_directories(dir / "events.jsonl");
  try {
    EvidenceLog(dir / "events.jsonl").append_evidence_event("e", {});
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "could not append evidence log: " + (dir / "events.jsonl").string() + ": " +
                  std::error_code(EISDIR, std::generic_category()).message());
  }
  // A full device: the open succeeds, the write does not, and that is reported too.
  fs::create_symlink("/dev/full", dir / "full.jsonl");
  try {
    EvidenceLog(dir / "full.jsonl").append_evidence_event("e", {});
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "could not append evidence log: " + (dir / "full.jsonl").string() + ": " +
                  std::error_code(ENOSPC, std::generic_category()).message());
  }
}

TEST(EvidenceLog, ARecordAfterALineCutShortStartsOnAFreshLine) {
  TempDir dir;
  EvidenceLog log(dir / "events.jsonl");
  // The second record has no closing quote, brace or line end, as after an interrupted write.
  write_file(log.log_path, "{\"event_type\":\"whole\"}\n{\"event_type\":\"cut");
  log.append_evidence_event("next", {});
  log.append_evidence_event("after", {});
  const auto lines = lines_of(log.log_path);
  // The four lines are whole, cut, next and after. The cut record stays as it was, and only the
  // first append has to add a line end before its own text.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "{\"event_type\":\"cut");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["event_type"], "next");
  EXPECT_EQ(nlohmann::json::parse(lines[3])["event_type"], "after");
}

// Many events in one append, as a list or a batch: each a whole line of its own in order,
// after a line cut short too (a list's with one time); none at all writes nothing.
TEST(EvidenceLog, EventsAppendedTogetherAreLinesOfTheirOwn) {
  TempDir dir;
  EvidenceLog log(dir / "logs" / "events.jsonl");
  log.append_evidence_events({});
  EvidenceBatch batch;
  log.append_evidence_batch(batch);
  // Neither empty call may create even the folder.
  EXPECT_FALSE(fs::exists(log.log_path));
  log.append_evidence_event("before", {});
  // Puts a cut record at the end of a log that the process already has open.
  write_file(log.log_path, read_file(log.log_path) + "{\"event_type\":\"cut");
  log.append_evidence_events(
      {{"first", {{"n", "1"}}}, {"second", {{"text", "a\nb"}}}, {"third", {}}});
  log.append_evidence_event("after", {});
  batch.add("batched", {{"n", "2"}});
  batch.add("batched", {{"text", "c\nd"}});
  write_file(log.log_path, read_file(log.log_path) + "{\"event_type\":\"cut");
  log.append_evidence_batch(batch);
  EXPECT_TRUE(batch.lines.empty());
  log.append_evidence_batch(batch);
  const auto lines = lines_of(log.log_path);
  // In order: before, cut, first, second, third, after, cut and the two batched events. The second
  // append of the emptied batch added nothing.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[6], "{\"event_type\":\"cut");
  EXPECT_EQ(nlohmann::json::parse(lines[7])["n"], "2");
  EXPECT_EQ(nlohmann::json::parse(lines[8])["text"], "c\nd");
  EXPECT_EQ(lines[1], "{\"event_type\":\"cut");
  const auto first = nlohmann::json::parse(lines[2]);
  const auto second = nlohmann::json::parse(lines[3]);
  EXPECT_EQ(first["event_type"], "first");
  EXPECT_EQ(first["n"], "1");
  EXPECT_EQ(second["event_type"], "second");
  EXPECT_EQ(second["text"], "a\nb");
  // The list's time is read once, before its lines are built.
  EXPECT_EQ(second["created_at"], first["created_at"]);
  EXPECT_EQ(nlohmann::json::parse(lines[4])["event_type"], "third");
  EXPECT_EQ(nlohmann::json::parse(lines[5])["event_type"], "after");
  EXPECT_EQ(read_file(log.log_path).back(), '\n');
}

TEST(EvidenceLog, RotatesAtTheBoundOnlyAndKeepsOneBackup) {
  TempDir dir;
  EvidenceLog log(dir / "events.jsonl");
  write_file(log.log_path, "");
  // The size is checked before the append and does not count the new line. One byte below the
  // bound therefore means no rotation, although this append carries the file past it.
  fs::resize_file(log.log_path, kEvidenceLogMaxBytes - 1);
  log.append_evidence_event("below", {});
  EXPECT_FALSE(fs::exists(dir / "events.jsonl.1"));
  auto grown = fs::file_size(log.log_path);
  EXPECT_GT(grown, kEvidenceLogMaxBytes);

  write_file(dir / "events.jsonl.1", "older backup\n");
  log.append_evidence_event("after", {});
  // The backup has exactly the size of the moved log, so the older backup was replaced and not
  // added to.
  EXPECT_EQ(fs::file_size(dir / "events.jsonl.1"), grown);
  ASSERT_EQ(lines_of(log.log_path).size(), 1u);
  EXPECT_NE(lines_of(log.log_path)[0].find("\"after\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "events.jsonl.2"));
}

TEST(EvidenceLog, FailedMoveKeepsTheLogWhole) {
  TempDir dir;
  EvidenceLog log(dir / "events.jsonl");
  write_file(log.log_path, "{\"kept\":\"1\"}\n");
  // Exactly at the bound, rotation is due; the file grows with zero bytes after its first line.
  fs::resize_file(log.log_path, kEvidenceLogMaxBytes);
  // A folder with a file in it stands at the backup path. It can be neither removed by the plain
  // remove nor replaced by a file, so the move fails.
  write_file(dir / "events.jsonl.1" / "blocker", "a backup that cannot be replaced");
  log.append_evidence_event("still_logged", {});
  std::string text = read_file(log.log_path);
  EXPECT_EQ(text.rfind("{\"kept\":\"1\"}\n", 0), 0u);
  EXPECT_GT(text.size(), kEvidenceLogMaxBytes);
  EXPECT_NE(text.find("still_logged"), std::string::npos);
}

TEST(EvidenceLog, HeldMutexSkipsRotation) {
  TempDir dir;
  fs::path path = dir / "events.jsonl";
  write_file(path, "");
  fs::resize_file(path, 100);
  // Must be the very key that rotation builds from the path, or the two would use different
  // mutexes.
  auto holder = acquire_maintenance_mutex("log-rotate:" + path.generic_string());
  ASSERT_TRUE(holder.acquired);
  // The extra "." is dropped when the path is normalized, so this spelling asks for the held
  // mutex. It gives up after 20 ms and leaves the file in place.
  rotate_log_if_oversized(dir / "." / "events.jsonl", 100, std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(dir / "events.jsonl.1"));
  // Assigning an empty lock gives up the held one, and the same call can now rotate.
  holder = {};
  rotate_log_if_oversized(dir / "." / "events.jsonl", 100, std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(dir / "events.jsonl.1"));
}

TEST(EvidenceLog, AnAppendThatNeedsNoRotationNeverAsksForTheMutex) {
  TempDir dir;
  EvidenceLog log(dir / "events.jsonl");
  auto holder = acquire_maintenance_mutex("log-rotate:" + log.log_path.generic_string());
  ASSERT_TRUE(holder.acquired);
  // Taken after the holder's own request, which counts as well.
  const std::uint64_t before = maintenance_mutex_request_count();
  for (int i = 0; i < 3; ++i) log.append_evidence_event("small", {});
  // A small log is found not due before the mutex is requested. An append that did ask would raise
  // this count and wait for the holder, up to 30 seconds.
  EXPECT_EQ(maintenance_mutex_request_count(), before);
  EXPECT_EQ(lines_of(log.log_path).size(), 3u);
}

TEST(EvidenceLog, MutexNameHashFoldsCase) {
  EXPECT_EQ(maintenance_mutex_name("abc"), "Local\\TamrelMaintenance-16242233503745875709");
  // With an empty key the hash is the start value itself. Another value here would mean that
  // processes sharing a folder no longer meet at one mutex.
  EXPECT_EQ(maintenance_mutex_name(""), "Local\\TamrelMaintenance-1469598103934665603");
  EXPECT_EQ(maintenance_mutex_name("log-rotate:/A/B"), maintenance_mutex_name("log-rotate:/a/b"));
}

TEST(EvidenceLog, ConcurrentAppendersAcrossOneRotation) {
  TempDir dir;
  EvidenceLog log(dir / "events.jsonl");
  // Whole lines up to just below the bound, so every line of both files must parse.
  std::string filler = "{\"event_type\":\"filler\",\"pad\":\"" + std::string(4000, 'f') + "\"}";
  // Filling stops between 2000 and about 6000 bytes below the bound. An appended line takes nearly
  // 400 bytes, so the writers cross the bound early in their run.
  std::string prefill;
  while (prefill.size() + filler.size() + 1 < kEvidenceLogMaxBytes - 2000) prefill += filler + "\n";
  write_file(log.log_path, prefill);

  // 240 lines come to less than 100 kB, so the new log cannot reach the bound again. A second
  // rotation would replace the backup and lose the lines counted below.
  constexpr int kWriters = 4, kLines = 60;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // Real processes rather than threads, so each one has its own open file and they compete for
    // the mutex across processes.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        for (int i = 0; i < kLines; ++i) {
          log.append_evidence_event("append", {{"writer", std::to_string(w)},
                                               {"n", std::to_string(i)},
                                               {"pad", std::string(300, 'p')}});
        }
      } catch (...) {
        // _exit runs no destructors or exit handlers, so a child neither tears down `dir` nor goes
        // on with the parent's tests.
        _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_TRUE(fs::exists(dir / "events.jsonl.1"));
  std::set<std::pair<std::string, std::string>> seen;
  size_t fillers = 0;
  // A writer that checked the path just before the move may still finish its line in the moved
  // file, so a line can be in either one.
  for (const fs::path& file : {dir / "events.jsonl.1", log.log_path}) {
    for (const std::string& line : lines_of(file)) {
      auto event = nlohmann::json::parse(line);  // throws on a torn line
      if (event["event_type"] == "filler") {
        ++fillers;
      } else {
        // Writer and number together name one line, so a lost line leaves the set short of 240.
        seen.emplace(event["writer"], event["n"]);
      }
    }
  }
  // The prefill consists of whole fillers with their line ends, so the division is exact.
  EXPECT_EQ(fillers, prefill.size() / (filler.size() + 1));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLines));
  EXPECT_LT(fs::file_size(log.log_path), kEvidenceLogMaxBytes);
}

}  // namespace
}  // namespace tamrel
