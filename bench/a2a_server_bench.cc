// The loopback A2A server beside the A2A JS SDK's own express server, on the same machine and
// driven by the same client: requests per second for the gateway Agent Card (GET) and for
// GetTask over JSON-RPC with 10 and 10,000 stored tasks, one new connection per request and one
// request at a time; and each server's resident memory idle and while 1,000 client connections
// are held open.
// The Tamrel side is `tamrel a2a serve`, the SDK side tests/a2a_sdk/sdk_bench_server.mjs.
// Run from the source root: build-bench/bench/a2a_server_bench [seconds per figure] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "a2a/server/server_options.h"
#include "a2a/tasks/task_model.h"
#include "a2a/tasks/task_store.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/net.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace tamrel;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-token";
constexpr int kHeldConnections = 1000;
constexpr int kReadyAttempts = 3000;
constexpr auto kReadyPause = std::chrono::milliseconds(10);
constexpr int kClientTimeoutMs = 5000;
constexpr int kWarmUpRequests = 100;
constexpr const char* kSdkScript = "tests/a2a_sdk/sdk_bench_server.mjs";

std::string bench_task_id(int index) {
  char id[64];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", index);
  return id;
}

// The tasks as the gateway stores them for the local token's caller "Lead", completed.
void write_task_log(const fs::path& path, int count) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  for (int i = 0; i < count; ++i) {
    A2aTaskRecord record;
    record.id = bench_task_id(i);
    record.context_id = "context-" + record.id;
    record.target_agent = "Bench Target";
    record.target_provider = "codex";
    record.target_provider_session_id = "bench-session";
    record.requester_client_id = "inline-token";
    record.requester_agent = "Lead";
    record.state = "TASK_STATE_COMPLETED";
    record.message_id = "message-" + record.id;
    record.reply_body = "Delivered to the target agent.";
    record.history = nlohmann::json::array(
        {a2a_message_document(record.message_id, record.context_id, record.id, "ROLE_USER",
                              "benchmark message " + std::to_string(i), false)});
    append_task_event(record, record.state, "stored", "stored for the benchmark");
    out << a2a_task_to_json_for_version(record, "1.0") << "\n";
  }
}

struct Child {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

Child start_child(const fs::path& program, const std::vector<std::string>& arguments,
                  std::uint16_t port) {
  platform::SpawnRequest request;
  request.executable = program;
  request.arguments = arguments;
  request.environment = platform::environment_entries();
  platform::SpawnOutcome outcome = platform::spawn(request);
  if (outcome.pid < 0)
    throw std::runtime_error("could not start " + program.string() + ": errno " +
                             std::to_string(outcome.error));
  Child child{outcome.pid, port};
  for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
    platform::Socket probe;
    if (!platform::connect_tcp_loopback(port, probe)) return child;
    if (platform::exited_code(child.pid))
      throw std::runtime_error(program.string() + " ended before it listened");
    std::this_thread::sleep_for(kReadyPause);
  }
  throw std::runtime_error(program.string() + " did not listen on port " + std::to_string(port));
}

void stop_child(Child& child) {
  if (child.pid <= 0) return;
  platform::kill_tree(child.pid, 2000);
  platform::reap(child.pid, true);
  child.pid = -1;
}

struct Reply {
  int status = 0;
  std::string text;
};

// One connection: the whole request written, everything read until the server closes.
Reply one_request(std::uint16_t port, const std::string& request) {
  platform::Socket socket;
  if (platform::connect_tcp_loopback(port, socket)) return {};
  (void)platform::set_socket_timeouts(socket, kClientTimeoutMs, kClientTimeoutMs);
  std::size_t sent = 0;
  while (sent < request.size()) {
    platform::SocketIo io =
        platform::socket_send(socket, request.data() + sent, request.size() - sent);
    if (io.count <= 0) return {};
    sent += static_cast<std::size_t>(io.count);
  }
  Reply reply;
  char buffer[16384];
  for (;;) {
    platform::SocketIo io = platform::socket_receive(socket, buffer, sizeof buffer);
    if (io.count <= 0) break;
    reply.text.append(buffer, static_cast<std::size_t>(io.count));
  }
  if (reply.text.starts_with("HTTP/1.1 ") && reply.text.size() >= 12)
    reply.status = std::atoi(reply.text.substr(9, 3).c_str());
  return reply;
}

std::string card_request() {
  return "GET /.well-known/agent-card.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
         "close\r\n\r\n";
}

std::string get_task_request(const std::string& id) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"GetTask","params":{"id":")" + id + R"("}})";
  return "POST /a2a HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
         "application/json\r\nA2A-Version: 1.0\r\nAuthorization: Bearer " +
         std::string(kToken) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Requests per second over `seconds`, each request built by `make` from its index; every answer
// must be a 200 holding `expected`.
template <typename Make>
double requests_per_second(std::uint16_t port, double seconds, const std::string& expected,
                           Make make) {
  for (int i = 0; i < kWarmUpRequests; ++i) {
    Reply reply = one_request(port, make(i));
    if (reply.status != 200 || reply.text.find(expected) == std::string::npos)
      throw std::runtime_error("unexpected answer: " + reply.text.substr(0, 600));
  }
  int count = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    Reply reply = one_request(port, make(count));
    if (reply.status != 200) throw std::runtime_error("status " + std::to_string(reply.status));
    ++count;
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Memory {
  long peak_kib = 0;
  long current_kib = 0;
};

Memory read_memory(pid_t pid) {
  Memory memory;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) memory.peak_kib = std::atol(line.c_str() + 6);
    if (line.starts_with("VmRSS:")) memory.current_kib = std::atol(line.c_str() + 6);
  }
  return memory;
}

// The server's memory while `count` connections are open and silent; a server that serves one
// connection at a time keeps the rest in its backlog.
Memory memory_with_held_connections(const Child& child, int count) {
  std::vector<platform::Socket> held;
  held.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    platform::Socket socket;
    if (platform::connect_tcp_loopback(child.port, socket))
      throw std::runtime_error("connection " + std::to_string(i) + " was refused");
    held.push_back(std::move(socket));
  }
  // Let the server take in what it will of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return read_memory(child.pid);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Figures {
  std::vector<double> card, get_task;
  Memory idle, after_load, held;
};

void measure(Child& child, int tasks, double seconds, Figures& figures, bool first_round) {
  if (first_round) figures.idle = read_memory(child.pid);
  figures.card.push_back(requests_per_second(child.port, seconds, "Tamrel Local A2A Gateway",
                                             [](int) { return card_request(); }));
  figures.get_task.push_back(
      requests_per_second(child.port, seconds, "TASK_STATE_COMPLETED",
                          [tasks](int i) { return get_task_request(bench_task_id(i % tasks)); }));
  figures.after_load = read_memory(child.pid);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (!fs::is_regular_file(kSdkScript)) {
    std::fprintf(stderr, "run from the source root: %s is missing\n", kSdkScript);
    return 2;
  }
  platform::block_broken_pipe_signal();
  const std::uint64_t files = platform::raise_open_file_limit(4 * kHeldConnections);
  if (files < 2 * kHeldConnections) {
    std::fprintf(stderr, "open-file limit %llu is too low\n",
                 static_cast<unsigned long long>(files));
    return 2;
  }
  const fs::path root = fs::temp_directory_path() / ("tamrel-a2a-bench-" + random_hex_id());
  fs::create_directories(root);
  setenv("LOCALAPPDATA", root.c_str(), 1);

  std::printf(
      "| server | tasks | card GET req/s | GetTask req/s | idle peak/current KiB | "
      "after load peak/current KiB | %d connections held peak/current KiB |\n",
      kHeldConnections);
  std::printf("|---|---|---|---|---|---|---|\n");
  int failures = 0;
  for (int tasks : {10, 10000}) {
    write_task_log(a2a_task_log_path(construct_a2a_server_options()), tasks);
    Figures tamrel, sdk;
    Child tamrel_child, sdk_child;
    try {
      const std::uint16_t tamrel_port = platform::free_loopback_port();
      // The local token's caller "Lead" owns the stored tasks.
      tamrel_child = start_child(TAMREL_PROGRAM,
                                 {"a2a", "serve", "--port", std::to_string(tamrel_port), "--token",
                                  kToken, "--sender", "Lead", "--scopes", "agent.read,task.read"},
                                 tamrel_port);
      const std::uint16_t sdk_port = platform::free_loopback_port();
      sdk_child = start_child("/usr/bin/env",
                              {"node", kSdkScript, "--tasks", std::to_string(tasks), "--port",
                               std::to_string(sdk_port)},
                              sdk_port);
      // In turns, so that a change in the machine's load touches both sides alike.
      for (int round = 0; round < rounds; ++round) {
        measure(tamrel_child, tasks, seconds, tamrel, round == 0);
        measure(sdk_child, tasks, seconds, sdk, round == 0);
      }
      tamrel.held = memory_with_held_connections(tamrel_child, kHeldConnections);
      sdk.held = memory_with_held_connections(sdk_child, kHeldConnections);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%d tasks: %s\n", tasks, error.what());
      ++failures;
    }
    stop_child(tamrel_child);
    stop_child(sdk_child);
    for (const auto& [name, figures] :
         {std::pair<const char*, const Figures*>{"tamrel a2a", &tamrel},
          {"A2A JS SDK express", &sdk}}) {
      std::printf("| %s | %d | %.0f | %.0f | %ld / %ld | %ld / %ld | %ld / %ld |\n", name, tasks,
                  median(figures->card), median(figures->get_task), figures->idle.peak_kib,
                  figures->idle.current_kib, figures->after_load.peak_kib,
                  figures->after_load.current_kib, figures->held.peak_kib,
                  figures->held.current_kib);
    }
    std::fflush(stdout);
  }
  fs::remove_all(root);
  return failures == 0 ? 0 : 1;
}
