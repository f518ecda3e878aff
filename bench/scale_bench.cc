// The send path at scale: each figure is measured beside its reference in the same run, the two
// taken in turns, and printed as the ratio of their medians against its target.
// Run: build-bench/bench/scale_bench [rounds] [messages per sender] [targets]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/mailbox_store.h"
#include "platform/process.h"
#include "registry/agent_identity.h"
#include "registry/agent_lookup.h"
#include "registry/agents_tsv.h"
#include "registry/builtin_mailbox.h"
#include "registry/registry_transaction.h"

namespace {

namespace fs = std::filesystem;
using namespace tamrel;
using Clock = std::chrono::steady_clock;

// The steady clock cannot jump when the system time is set, and the double-based duration keeps
// fractions of a millisecond.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy. An even count gives the upper middle value, 1, 2, 3, 4 giving 3, and an
// empty list gives 0 instead of reading past the end.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct TargetRow {
  const char* name;
  const char* provider;
  const char* session;
};
// The names double as send targets in main, which picks them by position: 0 is the Codex CLI row,
// 1 the Claude row.
constexpr TargetRow kTargetRows[] = {
    {"Bench Codex", "codex_cli", "0190a1b2-c3d4-7e5f-8a9b-c0dec0dec0de"},
    {"Bench Claude", "claude_code_cli",
     "claude_code_cli:session:0f8fad5b-d9cb-469f-a165-70867728950e"},
};

// A throw-away state root holding `agents` registered rows besides a Codex CLI row, a Claude
// row and the mailbox row.
class StateRoot {
 public:
  // Builds the rows in memory, then commits them in one transaction, and throws if that does not
  // commit, so no measurement starts without its registry.
  explicit StateRoot(int agents) {
    dir_ = fs::temp_directory_path() / ("tamrel-scale-" + random_hex_id());
    fs::create_directories(dir_);
    std::vector<AgentRecord> rows;
    for (int i = 0; i < agents; ++i) {
      const std::string n = std::to_string(i);
      AgentRecord row;
      row.agent_id = "bench-" + n;
      row.display_name = "Bench Agent " + n;
      row.provider = "codex";
      // Pads to 12 digits: agent 5000 gets the ending 000000005000, which main uses in its lookup
      // by session.
      row.provider_session_id = "0190a1b2-c3d4-7e5f-8a9b-" + std::string(12 - n.size(), '0') + n;
      row.node_id = "local";
      row.sendable = true;
      row.source = "manual";
      row.last_seen_at = "2026-01-02T00:00:00Z";
      rows.push_back(std::move(row));
    }
    // One target of each kind besides the mailbox.
    for (const auto& [name, provider, session] : kTargetRows) {
      AgentRecord row;
      row.agent_id = std::string("target-") + provider;
      row.display_name = name;
      row.provider = provider;
      row.provider_session_id = session;
      row.node_id = "local";
      row.sendable = true;
      row.source = "manual";
      row.last_seen_at = "2026-01-02T00:00:00Z";
      normalize_agent_record(row);
      rows.push_back(std::move(row));
    }
    rows.push_back(build_builtin_mailbox_record());
    fs::create_directories(registry_path().parent_path());
    // Committed as tamrel commits rows, so the key index is written beside the file.
    RegistryMutationOptions options;
    options.deadline = Clock::now() + std::chrono::seconds(30);
    const RegistryMutationResult written = mutate_agents(
        Registry(registry_path()),
        [&](std::vector<AgentRecord>& registered, const RegistrySnapshotMetadata&) {
          registered = rows;
          return true;
        },
        options);
    if (written.outcome != RegistryMutationOutcome::committed) {
      throw std::runtime_error("could not write the bench registry: " + written.error);
    }
    ensure_builtin_mailbox_agent(Registry(registry_path()));
  }
  ~StateRoot() {
    // A failed removal is passed over, since an exception leaving a destructor would end the
    // program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The children are given dir_ itself as LOCALAPPDATA; the folder below it has to match the one
  // tamrel appends, which expect_registry_in_use checks for the registry.
  fs::path root() const { return dir_ / "Tamrel"; }
  fs::path registry_path() const { return root() / "registry" / "agents.tsv"; }
  fs::path mailbox() const { return root() / "mailbox" / "messages"; }
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (const std::string& entry : platform::environment_entries()) {
      // Inherited values are dropped before the new ones go in, so neither name appears twice and
      // the user's own state root and executable cannot win.
      if (!entry.starts_with("LOCALAPPDATA=") && !entry.starts_with("TAMREL_EXE=")) {
        env.push_back(entry);
      }
    }
    env.push_back("LOCALAPPDATA=" + dir_.string());
    env.push_back(std::string("TAMREL_EXE=") + TAMREL_PROGRAM);
    return env;
  }

 private:
  fs::path dir_;
};

using bench::Run;
using bench::run;

// The figures at 10,000 agents mean nothing unless tamrel reads the file written here.
void expect_registry_in_use(const StateRoot& state) {
  // Asks the program itself for its registry path, and includes the newline in the search so that
  // a longer path starting the same way does not match.
  const std::string status = run(TAMREL_PROGRAM, {"status"}, state.environment()).out;
  if (status.find("Registry: " + state.registry_path().string() + "\n") == std::string::npos) {
    throw std::runtime_error("tamrel reads another registry than the benchmark wrote: " + status);
  }
}

const std::vector<std::string> kSendArguments = {
    "send", "--to", "tamrel_mailbox:default", "--from", "Bench", "--body", "hello"};

Run send(const StateRoot& state, const std::string& body,
         const std::string& to = "tamrel_mailbox:default") {
  // Works on a copy of the shared arguments: position 2 is the target and the last is the body, so
  // a change in their order must be made here and in registry_opens too.
  std::vector<std::string> args = kSendArguments;
  args[2] = to;
  args.back() = body;
  return run(TAMREL_PROGRAM, args, state.environment());
}

// The opens of agents.tsv by one send's own process (not the delivery worker it starts), as
// strace sees them; -1 when strace cannot run here.
double registry_opens(const StateRoot& state, const std::string& to) {
  const fs::path trace = state.root() / ("openat-" + random_hex_id() + ".txt");
  // Without the option to follow children, strace sees only the send's own process. The trace goes
  // to a file of its own, apart from the program's output.
  std::vector<std::string> args = {"-e", "trace=openat", "-o", trace.string(), TAMREL_PROGRAM};
  args.insert(args.end(), kSendArguments.begin(), kSendArguments.end());
  // Five words stand before "send", so the target, third of the send arguments, is at 7.
  args[5 + 2] = to;
  try {
    run("/usr/bin/strace", args, state.environment());
  } catch (const std::exception&) {
    return -1;
  }
  std::FILE* f = std::fopen(trace.c_str(), "rb");
  if (f == nullptr) return -1;
  double opens = 0;
  char line[8192];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // strace prints paths in quotes. With the closing quote in the search, agents.tsv counts but a
    // neighbour such as agents.tsv.lock would not.
    if (std::string_view(line).find("agents.tsv\"") != std::string_view::npos) ++opens;
  }
  std::fclose(f);
  return opens;
}

// Peak resident memory of the program in KiB, as the small starter reports it.
double peak_kib(const std::string& program, std::vector<std::string> args,
                const std::vector<std::string>& env) {
  args.insert(args.begin(), program);
  const std::string out = run(TAMREL_PEAK_MEMORY_PROGRAM, args, env).out;
  const auto at = out.rfind("peak_kib ");
  if (at == std::string::npos) throw std::runtime_error("no peak figure: " + out);
  return std::atof(out.c_str() + at + 9);
}

std::string message_id_of(const std::string& receipt) {
  const auto at = receipt.find("Message ID: ");
  if (at == std::string::npos) throw std::runtime_error("no receipt: " + receipt);
  // The label is 12 characters long; the 32 after it are the id, which mailbox_has looks for in
  // file names.
  return receipt.substr(at + 12, 32);
}

bool mailbox_has(const StateRoot& state, const std::string& id) {
  std::error_code ec;
  // A folder that does not exist yet sets ec and gives false, so the waiting caller just asks
  // again.
  for (fs::directory_iterator it(state.mailbox(), ec), end; !ec && it != end; it.increment(ec)) {
    // Matches the end of the name only: 2026-01-01T00-00-00Z_ID.json is found for ID whatever its
    // time part.
    if (it->path().filename().string().ends_with("_" + id + ".json")) return true;
  }
  return false;
}

// The send can return its receipt before the mailbox file exists, so this also covers the delivery
// worker. The folder is polled with pauses of 200 microseconds, which limits how fine the figure
// is.
double send_to_mailbox_file(const StateRoot& state) {
  const auto start = Clock::now();
  const std::string id = message_id_of(send(state, "hello").out);
  while (!mailbox_has(state, id)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return ms_since(start);
}

struct Row {
  std::string figure;
  double measured = 0;
  double reference = 0;  // 0: an absolute figure
  std::string unit;
  // 0 means no target: the row is shown without a verdict.
  double target = 0;
  bool at_least = false;  // the ratio must reach the target instead of staying below it
  std::string note;
};

std::vector<Row> rows;

// Takes `rounds` samples of each side in turns and records the ratio of the medians.
void pair(const std::string& figure, int rounds, const std::function<double()>& subject,
          const std::function<double()>& reference, double target, const std::string& unit) {
  std::vector<double> a, b;
  subject();  // warm-up of both sides
  reference();
  // Taking turns spreads a slow spell of the machine over both sides instead of one.
  for (int i = 0; i < rounds; ++i) {
    a.push_back(subject());
    b.push_back(reference());
  }
  rows.push_back({figure, median(a), median(b), unit, target, false, ""});
  std::fprintf(stderr, "measured: %s\n", figure.c_str());
}

// Senders each sending `per_sender` messages; messages per second until every message is in the
// mailbox, and the count of messages that arrived exactly once.
double throughput(int senders, int per_sender, std::string& note) {
  // A fresh root for each call, so messages of an earlier run cannot be counted.
  StateRoot state(10);
  const auto start = Clock::now();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < per_sender; ++i) {
        // An exception that left the thread function would end the whole program, so a failed send
        // is counted instead.
        try {
          send(state, "sender " + std::to_string(s) + " message " + std::to_string(i));
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const int expected = senders * per_sender;
  std::vector<MailboxMessage> messages;
  // A receipt does not mean that the message has been delivered, so the mailbox is polled after
  // all senders finish, for about five minutes at most.
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  while (Clock::now() < deadline) {
    messages = read_mailbox_messages(state.mailbox());
    // Failed sends are not waited for: with 1,600 expected and 3 failed, 1,597 are enough.
    if (static_cast<int>(messages.size()) >= expected - failures) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double seconds = ms_since(start) / 1000;
  std::map<std::string, int> bodies;
  // Each body names its sender and number, so it is unique. A message delivered twice counts 2 and
  // a lost one has no entry; neither adds to once.
  for (const auto& m : messages) ++bodies[m.final_visible_body];
  int once = 0;
  for (const auto& [body, count] : bodies) once += count == 1 ? 1 : 0;
  // Adds rather than assigns: main passes the same string to both runs, so the text of the second,
  // such as "8x200: 1600/1600 exactly once, 0 failed; ", follows the first.
  note += std::to_string(senders) + "x" + std::to_string(per_sender) + ": " + std::to_string(once) +
          "/" + std::to_string(expected) + " exactly once, " + std::to_string(failures.load()) +
          " failed; ";
  return expected / seconds;
}

// Runs of the empty program from `threads` threads at once, `per_thread` each: runs per second.
// Measures how far this machine lets process starts run side by side, whatever they run.
double empty_starts(int threads, int per_thread, const std::vector<std::string>& env) {
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) run(TAMREL_EMPTY_PROGRAM, {}, env);
    });
  }
  for (auto& w : workers) w.join();
  return threads * per_thread / (ms_since(start) / 1000);
}

// Threads that only compute, `threads` at once: rounds per second. The cores' own scaling.
double compute_rounds(int threads) {
  constexpr int kRounds = 200;
  std::atomic<std::uint64_t> sink{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Each thread has its own seed and variable, so the threads share nothing while they
      // compute.
      std::uint64_t x = static_cast<std::uint64_t>(t) + 1;
      for (int r = 0; r < kRounds; ++r) {
        // Each step needs the result of the one before; unsigned overflow simply wraps.
        for (int i = 0; i < 1000000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      }
      // The sum gives the loop's result a use, so that the compiler has reason to keep the work.
      sink += x;
    });
  }
  for (auto& w : workers) w.join();
  return threads * kRounds / (ms_since(start) / 1000);
}

void print_rows() {
  auto figure = [](double value) {
    char text[32];
    // Fewer decimals as values grow: 1.234 prints as 1.23, 12.34 as 12.3 and 123.4 as 123.
    std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : value >= 10 ? "%.1f" : "%.2f", value);
    return std::string(text);
  };
  std::printf("| figure | measured | reference | ratio | target | met |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    // Decided before the division below, which a reference of 0 must not reach.
    const bool absolute = r.reference == 0;
    const double value = absolute ? r.measured : r.measured / r.reference;
    // Compares the ratio, or the plain figure when absolute: 5.2 ms against 5.0 ms is 1.04, which
    // meets "at most 1.1".
    const bool met = r.at_least ? value >= r.target : value <= r.target;
    const bool has_target = r.target > 0;
    const std::string target = has_target ? std::string(r.at_least ? "at least " : "at most ") +
                                                figure(r.target) + (absolute ? " " + r.unit : "x")
                                          : "-";
    // The temporary strings behind these c_str calls live until the end of the whole printf
    // statement.
    std::printf("| %s | %s %s | %s | %s | %s | %s |\n", r.figure.c_str(),
                figure(r.measured).c_str(), r.unit.c_str(),
                absolute ? "-" : (figure(r.reference) + " " + r.unit).c_str(),
                absolute ? "-" : (figure(value) + "x").c_str(), target.c_str(),
                has_target ? (met ? "yes" : "no") : "-");
    if (!r.note.empty()) std::printf("| (%s) | | | | | |\n", r.note.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const int per_sender = argc > 2 ? std::atoi(argv[2]) : 200;
  // "targets": only the rows of the sends to each kind of target.
  const bool only_targets = argc > 3 && std::string(argv[3]) == "targets";
  const auto base_env = platform::environment_entries();

  if (!only_targets) {
    pair(
        "tamrel --version vs empty C++ program", rounds,
        [&] { return run(TAMREL_PROGRAM, {"--version"}, base_env).ms; },
        [&] { return run(TAMREL_EMPTY_PROGRAM, {}, base_env).ms; }, 3, "ms");
  }

  {
    // Both roots stay alive through the block, since pair alternates between them.
    StateRoot many(10000);
    StateRoot few(10);
    expect_registry_in_use(many);
    // One row per kind of target: a send reads the registry once whatever the row is.
    for (const auto& [kind, to] :
         std::vector<std::pair<std::string, std::string>>{{"a mailbox", "tamrel_mailbox:default"},
                                                          {"a Codex CLI", kTargetRows[0].name},
                                                          {"a Claude", kTargetRows[1].name}}) {
      pair(
          "send start to receipt to " + kind + " target, 10,000 vs 10 agents", rounds,
          [&] { return send(many, "hello", to).ms; }, [&] { return send(few, "hello", to).ms; },
          1.1, "ms");
      // Traced outside the timed pairs, so strace's slowdown does not enter the times.
      const double opens_many = registry_opens(many, to);
      const double opens_few = registry_opens(few, to);
      rows.push_back({"opens of agents.tsv by a send to " + kind + " target at 10,000 agents",
                      opens_many, 0, "opens", 1, false,
                      "at 10 agents: " + std::to_string(static_cast<int>(opens_few)) +
                          "; -1: strace could not run"});
    }
    if (only_targets) {
      print_rows();
      return 0;
    }
    pair(
        "send start to mailbox file, 10,000 vs 10 agents", rounds,
        [&] { return send_to_mailbox_file(many); }, [&] { return send_to_mailbox_file(few); }, 1.5,
        "ms");
    // Takes a third of the rounds, but at least 3: 15 gives 5, 6 gives 3.
    pair(
        "send peak memory, 10,000 vs 10 agents", std::max(3, rounds / 3),
        [&] { return peak_kib(TAMREL_PROGRAM, kSendArguments, many.environment()); },
        [&] { return peak_kib(TAMREL_PROGRAM, kSendArguments, few.environment()); }, 1.5, "KiB");
    // pair has just appended its row, so back() is the memory row; a row added in between would
    // get the note instead.
    rows.back().note = "the starter's floor, measured on the empty program: " +
                       std::to_string(static_cast<long>(
                           peak_kib(TAMREL_EMPTY_PROGRAM, {}, platform::environment_entries()))) +
                       " KiB";

    const Registry registry(many.registry_path());
    // A process's first lookups stream the file; later ones use the key table it then keeps
    // while the file is unchanged. The first is shown for the record, without a target.
    {
      // Taken once, before the lookups below, as only one lookup can be a process's first.
      const auto start = Clock::now();
      if (!find_agent(registry, "bench-5000")) throw std::runtime_error("lookup missed");
      rows.push_back({"first lookup in a process at 10,000 agents (streams the file)",
                      ms_since(start), 0, "ms", 0, false, ""});
    }
    for (const auto& [label, query] : std::vector<std::pair<std::string, std::string>>{
             {"id", "bench-5000"},
             {"session", "0190a1b2-c3d4-7e5f-8a9b-000000005000"},
             {"name", "Bench Agent 5000"}}) {
      std::vector<double> samples;
      for (int i = 0; i < std::max(rounds, 20); ++i) {
        const auto start = Clock::now();
        const auto found = find_agent(registry, query);
        // The time is taken before the answer is checked, so the check adds nothing to the figure.
        samples.push_back(ms_since(start));
        if (!found || found->agent_id != "bench-5000") throw std::runtime_error("lookup missed");
      }
      rows.push_back(
          {"lookup by " + label + " at 10,000 agents", median(samples), 0, "ms", 1, false, ""});
    }
  }

  {
    StateRoot full(10);
    StateRoot empty(10);
    fs::create_directories(full.mailbox());
    // Written straight to files in the form render_mailbox_message_json gives, rather than through
    // store_mailbox_message, so filling the folder skips the work that is measured later.
    for (int i = 0; i < 10000; ++i) {
      MailboxMessage m;
      m.message_id = "filler-" + std::to_string(i);
      m.received_at = "2026-01-01T00:00:00Z";
      m.target_display_name = "Tamrel Mailbox";
      m.provider = "tamrel_mailbox";
      m.provider_session_id = "tamrel_mailbox:default";
      m.sender_name = m.sender_node = m.sender_source = "bench";
      m.final_visible_body = "filler";
      m.delivery_method = "bench";
      m.body_bytes = 6;
      std::FILE* f = std::fopen(
          (full.mailbox() / ("2026-01-01T00-00-00Z_" + m.message_id + ".json")).c_str(), "wb");
      const std::string text = render_mailbox_message_json(m);
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    // Only the store call is inside the clock; id and fields are made before it. A random id per
    // message keeps stores apart, and a store not committed stops the benchmark.
    auto store = [](const StateRoot& state) {
      MailboxMessage m;
      m.message_id = random_hex_id();
      m.target_display_name = "Tamrel Mailbox";
      m.provider = "tamrel_mailbox";
      m.provider_session_id = "tamrel_mailbox:default";
      m.sender_name = m.sender_node = m.sender_source = "bench";
      m.final_visible_body = "hello";
      m.delivery_method = "bench";
      const auto start = Clock::now();
      if (!store_mailbox_message(state.mailbox(), m).committed) throw std::runtime_error("store");
      return ms_since(start);
    };
    // The small side also gains a message per sample, 21 with the default rounds, which stays far
    // from 10,000.
    pair(
        "one mailbox store, 10,000 messages vs none", std::max(rounds, 20),
        [&] { return store(full); }, [&] { return store(empty); }, 1.2, "ms");
    // Every send starts a sweep for what killed deliveries left: it must not list the mailbox.
    pair(
        "send start to receipt, 10,000 stored messages vs a few", rounds,
        [&] { return send(full, "hello").ms; }, [&] { return send(empty, "hello").ms; }, 1.2, "ms");
  }

  {
    StateRoot state(10);
    // Requests are one per line, so the newline completes it.
    const std::string tools_list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                                   "\n";
    pair(
        "mcp-server start to first tools/list vs tamrel --version", rounds,
        [&] {
          return run(TAMREL_PROGRAM, {"mcp-server"}, state.environment(), tools_list, true).ms;
        },
        [&] { return run(TAMREL_PROGRAM, {"--version"}, state.environment()).ms; }, 2, "ms");
  }

  {
    std::string note;
    const double one = throughput(1, per_sender, note);
    const double eight = throughput(8, per_sender, note);
    // Needs at least 5 times: 1,000 msg/s against 180 would be 5.56x and pass.
    rows.push_back({"8 senders vs 1 sender, messages/s", eight, one, "msg/s", 5, true, note});
    // The same scaling for a program that does nothing: the ceiling the senders meet here.
    const double one_empty = empty_starts(1, per_sender, base_env);
    // The work per thread is the same in both runs, so perfect scaling would give a ratio of 8.
    const double eight_empty = empty_starts(8, per_sender, base_env);
    rows.push_back({"8 vs 1 concurrent runs of the empty C++ program, runs/s", eight_empty,
                    one_empty, "runs/s", 0, true, ""});
    // Braced values are evaluated from left to right, so the 8-thread run ends before the single
    // one begins.
    rows.push_back({"8 vs 1 threads that only compute, rounds/s", compute_rounds(8),
                    compute_rounds(1), "rounds/s", 0, true, ""});
  }

  print_rows();
  return 0;
}
