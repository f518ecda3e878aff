// Several processes writing one registry at once, a writer killed mid-transaction, and readers
// beside writers and other readers.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <thread>

#include "registry/agents_tsv.h"
#include "registry/registry_transaction.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using Outcome = RegistryMutationOutcome;

// The registry on a memory file system where one is mounted: these tests are about locking
// and atomic replacement, and a busy disk's flushes would only stretch their run time.
class RegistryFolder {
 public:
  RegistryFolder() {
    std::string pattern = "/dev/shm/tamrel-registry-XXXXXX";
    if (fs::is_directory("/dev/shm") && mkdtemp(pattern.data())) {
      path_ = pattern;
    } else {
      fallback_.emplace();
      path_ = fallback_->path();
    }
  }
  ~RegistryFolder() {
    if (!fallback_) fs::remove_all(path_);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
  std::optional<TempDir> fallback_;
};

pid_t start_writer(std::vector<std::string> args) {
  args.insert(args.begin(), testing::fixture_program("registry_writer").string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void kill_writer(pid_t pid) {
  kill(pid, SIGKILL);
  EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
}

void wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(path)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "writer never got ready";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A whole text as the registry writes it: header, complete rows, LF after each.
void expect_whole_registry_text(const std::string& text) {
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(serialize_agents_tsv(parse_agents_tsv(text)), text);
}

bool lock_is_free(const Registry& registry) {
  RegistryLock lock;
  return acquire_registry_lock(lock, registry.path(),
                               std::chrono::steady_clock::now() + std::chrono::seconds(5),
                               {}) == Outcome::unchanged;
}

// Each commit rewrites the whole registry, so the run grows with the square of the rows: a few
// dozen rows a writer already interleave the eight writers' transactions hundreds of times,
// and keep the run short on a loaded machine.
TEST(RegistryProcesses, EightWritersLoseNoRow) {
  RegistryFolder dir;
  const Registry registry(dir / "registry" / "agents.tsv");
  constexpr int kWriters = 8;
  constexpr int kRowsEach = 40;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(start_writer(
        {"add", registry.path().string(), "w" + std::to_string(w), std::to_string(kRowsEach)}));
  }
  for (pid_t pid : writers) EXPECT_EQ(wait_exit(pid), 0);

  const std::string text = read_file(registry.path());
  expect_whole_registry_text(text);
  std::multiset<std::string> ids;
  for (const auto& row : parse_agents_tsv(text)) ids.insert(row.agent_id);
  ids.erase("tamrel-mailbox-local-default");
  EXPECT_EQ(ids.size(), static_cast<size_t>(kWriters * kRowsEach));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRowsEach; ++i) {
      EXPECT_EQ(ids.count("w" + std::to_string(w) + "-" + std::to_string(i)), 1u);
    }
  }
}

TEST(RegistryProcesses, WriterKilledInsideATransactionChangesNothing) {
  TempDir dir;
  const Registry registry(dir / "agents.tsv");
  const auto seeded =
      mutate_agents(registry,
                    [](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
                      AgentRecord r;
                      r.agent_id = "seed";
                      rows.push_back(r);
                      return true;
                    },
                    {std::chrono::steady_clock::now() + std::chrono::seconds(5), {}, std::nullopt});
  ASSERT_EQ(seeded.outcome, Outcome::committed);
  const std::string old_text = read_file(registry.path());

  const pid_t writer = start_writer({"stall", registry.path().string(), (dir / "ready").string()});
  wait_for_file(dir / "ready");
  RegistryLock busy;
  EXPECT_EQ(
      acquire_registry_lock(busy, registry.path(),
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(30), {}),
      Outcome::lock_timeout);
  kill_writer(writer);

  EXPECT_EQ(read_file(registry.path()), old_text);
  EXPECT_TRUE(lock_is_free(registry));
}

// A holder that dies lets go of the lock by the kernel closing its file: the waiter wakes on
// that close, not on a recheck (pushed out of reach here).
TEST(RegistryProcesses, WaiterGetsTheLockWhenItsHolderIsKilled) {
  TempDir dir;
  const Registry registry(dir / "agents.tsv");
  const pid_t holder = start_writer({"hold", registry.path().string(), (dir / "ready").string()});
  wait_for_file(dir / "ready");
  platform::SysError error;
  std::optional<platform::FileLock> waiter;
  std::thread waiting([&] {
    waiter = platform::FileLock::acquire(
        registry_lock_path(registry.path()),
        {std::chrono::steady_clock::now() + std::chrono::hours(1), {}, std::chrono::hours(1)},
        &error);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill_writer(holder);
  waiting.join();
  ASSERT_TRUE(waiter);
  EXPECT_TRUE(waiter->held());
  EXPECT_EQ(error.kind, platform::ErrorKind::none);
}

TEST(RegistryProcesses, WriterKilledAtRandomMomentsLeavesAWholeText) {
  RegistryFolder dir;
  const Registry registry(dir / "agents.tsv");
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(1, 40);
  size_t previous_rows = 0;
  for (int round = 0; round < 15; ++round) {
    const pid_t writer = start_writer({"churn", registry.path().string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + pause_ms(random)));
    kill_writer(writer);
    if (!fs::exists(registry.path())) continue;
    const std::string text = read_file(registry.path());
    expect_whole_registry_text(text);
    const size_t rows = parse_agents_tsv(text).size();
    EXPECT_GE(rows, previous_rows);
    previous_rows = rows;
    EXPECT_TRUE(lock_is_free(registry));
  }
}

// How long a reader process may take for its reads; readers never wait for anything, so only a
// reader held up by a lock or another reader comes near it.
constexpr auto kReaderBound = std::chrono::seconds(120);

// The reader's exit code, or nullopt (after killing it) when it did not end within the bound.
std::optional<int> wait_exit_within_bound(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kReaderBound;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_writer(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void seed(const Registry& registry) {
  const auto seeded = mutate_agents(
      registry,
      [](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
        AgentRecord r;
        r.agent_id = "seed";
        r.display_name = "Seed";
        r.provider_session_id = "session-seed";
        rows.push_back(r);
        return true;
      },
      {std::chrono::steady_clock::now() + std::chrono::seconds(30), {}, std::nullopt});
  ASSERT_EQ(seeded.outcome, Outcome::committed);
}

// Readers finish every read while a writer holds the lock and another reader is stopped in the
// middle of a lookup: each of them ends, counted, before either of those is let go.
TEST(RegistryProcesses, ReadersWaitForNeitherTheLockNorAnotherReader) {
  RegistryFolder dir;
  const Registry registry(dir / "agents.tsv");
  seed(registry);
  const pid_t holder = start_writer({"hold", registry.path().string(), (dir / "held").string()});
  const pid_t stalled =
      start_writer({"read-stall", registry.path().string(), (dir / "stalled").string()});
  wait_for_file(dir / "held");
  wait_for_file(dir / "stalled");

  constexpr int kReaders = 4;
  std::vector<pid_t> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(start_writer({"read", registry.path().string(), "20"}));
  }
  int finished = 0;
  for (pid_t pid : readers) finished += wait_exit_within_bound(pid) == 0 ? 1 : 0;
  EXPECT_EQ(finished, kReaders);
  // Both were still where they stopped while the readers ran.
  int status = 0;
  EXPECT_EQ(waitpid(holder, &status, WNOHANG), 0);
  EXPECT_EQ(waitpid(stalled, &status, WNOHANG), 0);
  kill_writer(holder);
  kill_writer(stalled);
}

// Readers running while commits replace the file see one whole commit on every read.
TEST(RegistryProcesses, ReadersBesideCommitsSeeWholeRegistries) {
  RegistryFolder dir;
  const Registry registry(dir / "agents.tsv");
  seed(registry);
  const pid_t churn = start_writer({"churn", registry.path().string()});
  constexpr int kReaders = 4;
  std::vector<pid_t> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(start_writer({"read", registry.path().string(), "150"}));
  }
  int whole = 0;
  for (pid_t pid : readers) whole += wait_exit_within_bound(pid) == 0 ? 1 : 0;
  kill_writer(churn);
  EXPECT_EQ(whole, kReaders);
  expect_whole_registry_text(read_file(registry.path()));
}

}  // namespace
}  // namespace tamrel
