/*
 * Checks the file functions against real files in a temporary folder, mostly by acting on a path
 * and then reading back its contents, mode or identity. Two tests fork: one runs several appending
 * processes against a single log, the other drops root in a child so that the kernel answers as a
 * different user. The children report only through their exit status, which the parent collects
 * with waitpid before it judges the result. One further test checks how wide result codes are
 * narrowed to a process exit status.
 */
#include "platform/files.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "platform/append_file.h"
#include "support/temp_dir.h"

namespace tamrel::platform {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The mask drops the file type bits that st_mode also carries, so the result compares directly
// with a plain value such as 0600.
mode_t mode_of(const fs::path& path) {
  struct stat info;
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(Files, PublishReplacesWholeAndKeepsMode) {
  TempDir dir;
  fs::path target = dir / "doc.json";
  ASSERT_TRUE(publish_file(target, "one").ok());
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(mode_of(target), 0600u);
  // 0640 differs from the default mode in PublishOptions, so the second publish shows whether the
  // mode came from the old file or from the options.
  chmod(target.c_str(), 0640);
  ASSERT_TRUE(publish_file(target, "two").ok());
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(mode_of(target), 0640u);
  // A single entry means the temporary files of both publishes are gone from the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, FailedPublishKeepsTarget) {
  TempDir dir;
  fs::path target = dir / "doc.json";
  write_file(target, "old");
  // The temporary name is already taken, so the publish must fail without touching the target, and
  // its cleanup must not remove a file it did not create.
  write_file(dir / "doc.json.tmp", "someone else's");
  SysError error = publish_file(target, "new", {.temp_name = "doc.json.tmp"});
  EXPECT_EQ(error.kind, ErrorKind::exists);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(read_file(dir / "doc.json.tmp"), "someone else's");

  SysError missing = publish_file(dir / "no" / "doc.json", "x");
  EXPECT_EQ(missing.kind, ErrorKind::not_found);
}

TEST(Files, ConcurrentProcessesAppendWholeLongLines) {
  TempDir dir;
  fs::path log = dir / "lines.jsonl";
  constexpr int kWriters = 4, kLines = 100;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) {
        // Lines run from 9002 to 9101 bytes before the line feed, each filled with the writer's
        // own letter, so a piece of another writer's line would stand out.
        std::string line =
            std::to_string(w) + ":" + std::string(9000 + i, static_cast<char>('a' + w));
        if (!append_line(log, line).ok()) _exit(1);
      }
      // Leaves without running destructors or exit handlers, since the child holds copies of the
      // parent's test state and temporary folder object.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream in(read_file(log));
  std::map<int, int> counts;
  for (std::string line; std::getline(in, line);) {
    // The writer is read from one character, so kWriters must not exceed 10.
    int writer = line[0] - '0';
    std::string body = line.substr(2);
    // Writer 2 may have only 'c' after the colon; any other character means two lines were mixed.
    ASSERT_EQ(body.find_first_not_of(static_cast<char>('a' + writer)), std::string::npos);
    ++counts[writer];
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(counts[w], kLines);
}

// A kept file ends its turn after each line: another appender still finds the line cut short
// and does not wait out its turn.
TEST(Files, KeptAppendFileSharesTurnsAndNoticesAMoveAside) {
  TempDir dir;
  const fs::path log = dir / "kept.jsonl";
  AppendFile kept;
  ASSERT_TRUE(kept.open(log).ok());
  ASSERT_TRUE(kept.append_line("one").ok());
  {
    // Writes past the append functions to leave a last line without its line feed; the next append
    // has to end it first, giving "cut" and "two" on separate lines.
    std::FILE* raw = std::fopen(log.c_str(), "ab");
    std::fputs("cut", raw);
    std::fclose(raw);
  }
  ASSERT_TRUE(append_line(log, "two").ok());
  ASSERT_TRUE(kept.append_line("three").ok());
  EXPECT_EQ(read_file(log), "one\ncut\ntwo\nthree\n");

  EXPECT_TRUE(kept.still_at(log));
  // The rename keeps the inode, so the kept file stays open on the moved log while the old path
  // names nothing.
  ASSERT_TRUE(move_replace(log, dir / "kept.jsonl.1").ok());
  EXPECT_FALSE(kept.still_at(log));
  write_file(log, "");
  EXPECT_FALSE(kept.still_at(log));  // a new file under the old name is not the open one
  // Opening again switches the same object to the new file; the moved log must stay as it was.
  ASSERT_TRUE(kept.open(log).ok());
  ASSERT_TRUE(kept.append_line("four").ok());
  EXPECT_EQ(read_file(log), "four\n");
  EXPECT_EQ(read_file(dir / "kept.jsonl.1"), "one\ncut\ntwo\nthree\n");
}

TEST(Files, MovesAndIdentity) {
  TempDir dir;
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  EXPECT_EQ(move_no_replace(dir / "a", dir / "b").kind, ErrorKind::exists);
  EXPECT_EQ(read_file(dir / "b"), "b");
  // Works only because the refused move above left the source in place.
  EXPECT_TRUE(move_no_replace(dir / "a", dir / "c").ok());
  EXPECT_TRUE(move_replace(dir / "c", dir / "b").ok());
  EXPECT_EQ(read_file(dir / "b"), "a");
  EXPECT_FALSE(fs::exists(dir / "c"));

  fs::create_symlink(dir / "b", dir / "link");
  auto link = file_identity(dir / "link");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->is_link);
  auto file = file_identity(dir / "b");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->is_link);
  EXPECT_EQ(file->links, 1u);
  EXPECT_EQ(file->size, 1);
  EXPECT_FALSE(file_identity(dir / "none"));
}

TEST(Files, PrivateDirectories) {
  TempDir dir;
  EXPECT_TRUE(create_private_directories(dir / "x" / "y").ok());
  EXPECT_TRUE(create_private_directories(dir / "x" / "y").ok());
  EXPECT_EQ(mode_of(dir / "x" / "y"), 0700u);
  write_file(dir / "f", "");
  // A regular file in the way gives the same kind whether it stands where a parent is needed or at
  // the final name.
  EXPECT_EQ(create_private_directories(dir / "f" / "z").kind, ErrorKind::exists);
  EXPECT_EQ(create_private_directories(dir / "f").kind, ErrorKind::exists);
}

TEST(Errors, ExitStatus) {
  // 1460 gives 180 and 1063 gives 39, the remainders after 256. 256 would leave 0, which reads as
  // success, so it becomes 1 instead.
  const std::pair<long long, int> cases[] = {{0, 0},     {255, 255}, {1460, 180},
                                             {1063, 39}, {256, 1},   {-1, 255}};
  for (auto [code, status] : cases) EXPECT_EQ(exit_status_for(code), status) << code;
}

// The kernel's answer for the effective user: a tree root owns is not writable for another
// user, a folder open to all is; a missing path never is.
TEST(Files, WritableByTheEffectiveUser) {
  TempDir dir;
  // Other users need search permission here to reach the entries inside; without it the shared
  // folder would be refused too.
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path own_file = dir / "file";
  const fs::path shared = dir / "shared";
  write_file(own_file, "x");
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0777));
  EXPECT_TRUE(is_writable_by_process(own_file));
  EXPECT_TRUE(is_writable_by_process(dir.path()));
  EXPECT_FALSE(is_writable_by_process(dir / "missing"));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
  // Giving up root cannot be undone in the process that does it, so a child does it and the parent
  // keeps its identity.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const uid_t other = 64000 + static_cast<uid_t>(::getpid() % 1000);
    // Groups go first and the user last, because a process that is no longer root may not change
    // its groups. Status 100 lies outside the answers 0 to 7.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(other, other, other) != 0 ||
        ::setresuid(other, other, other) != 0)
      ::_exit(100);
    // One bit per path: 1 for the file, 2 for its folder, 4 for the shared folder. Exactly 4 is
    // expected.
    const int answers = (is_writable_by_process(own_file) ? 1 : 0) |
                        (is_writable_by_process(dir.path()) ? 2 : 0) |
                        (is_writable_by_process(shared) ? 4 : 0);
    ::_exit(answers);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4) << "only the shared folder is writable for another user";
}

}  // namespace
}  // namespace tamrel::platform
