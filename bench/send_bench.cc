// Time from starting `tamrel send` to its receipt and to the mailbox file, and the throughput
// of concurrent senders into the built-in mailbox.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/state_paths.h"
#include "pipeline/mailbox_store.h"
#include "registry/agent_identity.h"
#include "registry/builtin_mailbox.h"
#include "registry/registry_transaction.h"

// These benchmarks start the real program as a child process for each send, so process start-up is
// part of what they measure. A BenchState must exist first: it points the environment at a fresh
// directory and fills the registry there, and run_send hands that same environment to the child.
// Two benchmarks time a single send, up to its receipt or up to its mailbox file, at two registry
// sizes. The third times many threads sending at once and counts what arrived.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A throw-away state root with `agents` registered rows (the mailbox row comes on top).
class BenchState {
 public:
  explicit BenchState(int agents) {
    // mkdtemp overwrites the X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/tamrel-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("LOCALAPPDATA", dir_.c_str(), 1);
    setenv("TMPDIR", dir_.c_str(), 1);
    unsetenv("TEMP");
    setenv("TAMREL_EXE", TAMREL_PROGRAM, 1);
    tamrel::ensure_state_directories();
    std::vector<tamrel::AgentRecord> rows;
    for (int i = 0; i < agents; ++i) {
      tamrel::AgentRecord row;
      row.agent_id = "bench-" + std::to_string(i);
      row.display_name = "Bench Agent " + std::to_string(i);
      row.provider = "codex";
      row.provider_session_id = "thread-" + std::to_string(i);
      row.node_id = "local";
      row.sendable = true;
      row.source = "manual";
      tamrel::normalize_agent_record(row);
      rows.push_back(std::move(row));
    }
    tamrel::RegistryMutationOptions options;
    options.deadline = Clock::now() + std::chrono::seconds(60);
    // All rows go in through one mutation, so 10000 agents do not cost 10000 registry updates
    // during setup.
    tamrel::mutate_agents(
        tamrel::Registry(tamrel::agents_registry_path()),
        [&rows](std::vector<tamrel::AgentRecord>& current,
                const tamrel::RegistrySnapshotMetadata&) {
          current.insert(current.end(), rows.begin(), rows.end());
          return true;
        },
        options);
    tamrel::ensure_builtin_mailbox_agent(tamrel::Registry(tamrel::agents_registry_path()));
  }
  ~BenchState() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

// Runs one send and returns its receipt.
std::string run_send(const std::string& body) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes into the pipe; the child's standard error stays that of the
  // benchmark.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {"tamrel", "send",  "--to",   "tamrel_mailbox:default",
                                   "--from", "Bench", "--body", body};
  // These pointers refer to the strings in args, which must stay unchanged until the spawn call
  // returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, TAMREL_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("spawn failed");
  }
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end open, the read loop below would never see end of file.
  close(out[1]);
  std::string receipt;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) receipt.append(buffer, n);
  close(out[0]);
  int status = 0;
  // Waiting comes after draining the pipe, since a child blocked on a full pipe could not exit.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(receipt);
  return receipt;
}

std::string message_id_of(const std::string& receipt) {
  // The label is 12 characters long: found at position 20, it puts the 32-character id at 32 to
  // 63.
  return receipt.substr(receipt.find("Message ID: ") + 12, 32);
}

bool mailbox_has(const std::string& message_id) {
  for (const auto& entry : fs::directory_iterator(tamrel::mailbox_messages_dir())) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name.ends_with("_" + message_id + ".json")) return true;
  }
  return false;
}

void BM_SendReceipt(benchmark::State& state) {
  BenchState bench(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(run_send("hello"));
}
BENCHMARK(BM_SendReceipt)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendToMailboxFile(benchmark::State& state) {
  BenchState bench(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The file may appear after the child has exited, hence the polling; its 200 microsecond pause
    // limits the precision of the result.
    const std::string id = message_id_of(run_send("hello"));
    while (!mailbox_has(id)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}
BENCHMARK(BM_SendToMailboxFile)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 8 senders x 200 messages; the time runs until every message is in the mailbox once.
void BM_ConcurrentSendersToMailbox(benchmark::State& state) {
  constexpr int kSenders = 8;
  constexpr int kPerSender = 200;
  for (auto _ : state) {
    BenchState bench(10);
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int s = 0; s < kSenders; ++s) {
      // s is copied because the loop changes it while threads run. An exception leaving a thread
      // would end the process, so failures are counted instead.
      senders.emplace_back([s, &failures] {
        for (int i = 0; i < kPerSender; ++i) {
          try {
            run_send("sender " + std::to_string(s) + " message " + std::to_string(i));
          } catch (...) {
            ++failures;
          }
        }
      });
    }
    for (auto& t : senders) t.join();
    std::vector<tamrel::MailboxMessage> messages;
    // A failed send may leave the count short of 1600, and this limit then ends the wait.
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      messages = tamrel::read_mailbox_messages(tamrel::mailbox_messages_dir());
    } while (messages.size() < kSenders * kPerSender && Clock::now() < deadline);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // 1601 arrived with 1600 unique would mean one message was stored twice.
    std::set<std::string> ids;
    for (const auto& m : messages) ids.insert(m.message_id);
    state.SetIterationTime(seconds);
    state.counters["messages_per_second"] = kSenders * kPerSender / seconds;
    state.counters["arrived"] = static_cast<double>(messages.size());
    state.counters["unique"] = static_cast<double>(ids.size());
    state.counters["send_failures"] = failures.load();
  }
}
// Manual time keeps creating and deleting the state directory out of the result.
BENCHMARK(BM_ConcurrentSendersToMailbox)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
