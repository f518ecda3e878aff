// MCP server figures: start-up to the first tools/list answer, and tools/call round trips of
// the version tool and of the agent list over 1,000 registered agents.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_registry.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/process.h"

namespace {

using namespace tamrel;
namespace fs = std::filesystem;

constexpr int kRegisteredAgents = 1000;
constexpr const char* kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
constexpr const char* kVersionCall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tamrel_version"}})";
constexpr const char* kListAgentsCall =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tamrel_list_agents"}})";

// A state root of its own, so the figures do not depend on the user's registry.
const fs::path& bench_state_dir() {
  // The initialiser runs once, on the first call. It must run before a ServerProcess is built,
  // because the constructor copies the environment, LOCALAPPDATA included, into the child; so each
  // benchmark calls this first.
  static const fs::path dir = [] {
    const fs::path path = fs::temp_directory_path() / ("tamrel-mcp-bench-" + random_hex_id());
    fs::create_directories(path);
    setenv("LOCALAPPDATA", path.c_str(), 1);
    return path;
  }();
  return dir;
}

// One `tamrel mcp-server` child on two pipes.
class ServerProcess {
 public:
  ServerProcess() {
    platform::PipeEnds in;
    platform::PipeEnds out;
    if (platform::make_pipe(in) != 0 || platform::make_pipe(out) != 0) {
      throw std::runtime_error("pipe failed");
    }
    platform::SpawnRequest request;
    request.executable = TAMREL_PROGRAM;
    request.arguments = {"mcp-server"};
    request.environment = platform::environment_entries();
    // The child reads from one pipe and writes to the other, while this side keeps the two
    // opposite ends. The child's ends stay in the local pipes and close with them; a write end
    // left open here would hide the server's exit from read_some.
    request.stdin_fd = in.read_end.get();
    request.stdout_fd = out.write_end.get();
    const platform::SpawnOutcome outcome = platform::spawn(request);
    if (outcome.pid < 0) throw std::runtime_error("spawn failed");
    pid_ = outcome.pid;
    to_server_ = std::move(in.write_end);
    from_server_ = std::move(out.read_end);
  }
  ~ServerProcess() {
    // Closing the pipe gives the server end of input. Reaping first could wait for a server that
    // is itself still waiting for a request.
    to_server_.reset();
    platform::reap(pid_, true);
  }

  // Writes one line and reads the one-line reply.
  std::string exchange(const std::string& request) {
    const std::string line = request + "\n";
    // One write may take only part of the line, so it goes on from the first unsent byte.
    for (size_t sent = 0; sent < line.size();) {
      const auto result =
          platform::write_some(to_server_.get(), line.data() + sent, line.size() - sent);
      if (result.error) throw std::runtime_error("write failed");
      sent += result.bytes;
    }
    while (true) {
      // Bytes past the newline stay in buffered_ for the next call: "A\nB" returns A and keeps B.
      // A reply longer than one chunk is gathered over several reads.
      const size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        std::string reply = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return reply;
      }
      char chunk[65536];
      const auto result = platform::read_some(from_server_.get(), chunk, sizeof chunk);
      // Zero bytes mean that the pipe has closed; without this check the loop would never end.
      if (result.error || result.bytes == 0) throw std::runtime_error("server ended");
      buffered_.append(chunk, result.bytes);
    }
  }

 private:
  pid_t pid_ = -1;
  platform::OwnedFd to_server_;
  platform::OwnedFd from_server_;
  std::string buffered_;
};

void BM_StartToFirstToolsList(benchmark::State& state) {
  bench_state_dir();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ServerProcess server;
    benchmark::DoNotOptimize(server.exchange(kToolsList));
    // Taken before the server goes out of scope, so its shutdown is not part of the figure.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_StartToFirstToolsList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_VersionToolRoundTrip(benchmark::State& state) {
  bench_state_dir();
  ServerProcess server;
  // Absorbs start-up, so the loop times calls to a server that is already answering.
  server.exchange(kToolsList);
  for (auto _ : state) benchmark::DoNotOptimize(server.exchange(kVersionCall));
}
BENCHMARK(BM_VersionToolRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_ListAgentsRoundTrip1000(benchmark::State& state) {
  bench_state_dir();
  // The library may call this function several times with growing iteration counts; the static
  // makes the agents register once.
  static const bool registered = (register_bench_agents(kRegisteredAgents), true);
  benchmark::DoNotOptimize(registered);
  ServerProcess server;
  server.exchange(kToolsList);
  for (auto _ : state) benchmark::DoNotOptimize(server.exchange(kListAgentsCall));
}
BENCHMARK(BM_ListAgentsRoundTrip1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
