// A send to a name nothing knows, at 10 and at 10,000 registered agents in turns: `tamrel send
// --to <unknown>` from its start to its end, SendMessage with an unknown targetAgent to
// `tamrel a2a serve` (which serves one request at a time), and the Agent Card another client asks
// that server for meanwhile. Every provider's targeted discovery runs and finds nothing (the
// home holds no provider state and the A2A port probes are off), so only the registry's size
// differs between the two sides.
// Run: build-bench/bench/send_miss_bench [rounds, default 5] [misses per round and side,
// default 5] [tamrel program, default this build's]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "bench_registry.h"
#include "foundation/http_client.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/net.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace tamrel;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "miss-bench-token";
constexpr const char* kUnknown = "Nobody By This Name";
constexpr int kAgentCounts[] = {10, 10000};
// A miss at 10,000 agents against the same miss at 10.
constexpr double kTarget = 3.0;
constexpr int kReadyAttempts = 3000;
constexpr auto kReadyPause = std::chrono::milliseconds(10);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double slowest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

struct Server {
  pid_t pid = -1;
  std::string base;
};

Server start_server(const std::string& program) {
  const std::uint16_t port = platform::free_loopback_port();
  platform::SpawnRequest request;
  request.executable = program;
  request.arguments = {"a2a",  "serve",    "--port", std::to_string(port), "--token",
                       kToken, "--sender", "Lead",   "--scopes",           "agent.read,agent.send"};
  request.environment = platform::environment_entries();
  const platform::SpawnOutcome outcome = platform::spawn(request);
  if (outcome.pid < 0) throw std::runtime_error("could not start tamrel a2a serve");
  Server server{outcome.pid, "http://127.0.0.1:" + std::to_string(port)};
  for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
    platform::Socket probe;
    if (!platform::connect_tcp_loopback(port, probe)) return server;
    if (platform::exited_code(server.pid)) throw std::runtime_error("tamrel a2a serve ended");
    std::this_thread::sleep_for(kReadyPause);
  }
  throw std::runtime_error("tamrel a2a serve did not listen");
}

void stop_server(Server& server) {
  if (server.pid <= 0) return;
  platform::kill_tree(server.pid, 2000);
  platform::reap(server.pid, true);
  server.pid = -1;
}

double send_command_miss_ms(const std::string& program) {
  const Clock::time_point start = Clock::now();
  const bench::Run run =
      bench::run(program, {"send", "--to", kUnknown, "--from", "mailbox", "--body", "hello"},
                 platform::environment_entries(), {}, false, 1);
  const double ms = ms_since(start);
  if (run.out.find("not in registry after targeted discovery") == std::string::npos)
    throw std::runtime_error("tamrel send: " + run.out.substr(0, 600));
  return ms;
}

double send_message_miss_ms(const Server& server, int n) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":{"message":{"messageId":"miss-)" +
      std::to_string(n) + "-" + random_hex_id() +
      R"(","role":"ROLE_USER","parts":[{"text":"hello"}]},"metadata":{"targetAgent":")" + kUnknown +
      R"("}}})";
  const Clock::time_point start = Clock::now();
  const HttpClientResult answer =
      http_post(server.base + "/a2a", body,
                {{"Authorization", std::string("Bearer ") + kToken}, {"A2A-Version", "1.0"}},
                "application/json");
  const double ms = ms_since(start);
  if (answer.status_code != 200 ||
      answer.body.find("not in registry after targeted discovery") == std::string::npos)
    throw std::runtime_error("SendMessage: " + answer.error + answer.body.substr(0, 600));
  return ms;
}

struct Side {
  std::vector<double> send, send_message, card;
};

// One side of a round: the command's misses, then the server's, while another client asks for
// the gateway's card again and again.
void measure(Side& side, const std::string& program, const Server& server, int runs) {
  for (int i = 0; i < runs; ++i) side.send.push_back(send_command_miss_ms(program));
  std::atomic<bool> done{false};
  std::vector<double> cards;
  std::string card_failure;
  std::thread card_client([&] {
    while (!done) {
      const Clock::time_point start = Clock::now();
      const HttpClientResult card = http_get(server.base + "/.well-known/agent-card.json", {});
      if (card.status_code != 200) {
        card_failure = card.error + card.body.substr(0, 300);
        return;
      }
      cards.push_back(ms_since(start));
    }
  });
  for (int i = 0; i < runs; ++i) side.send_message.push_back(send_message_miss_ms(server, i));
  done = true;
  card_client.join();
  if (!card_failure.empty()) throw std::runtime_error("Agent Card: " + card_failure);
  side.card.insert(side.card.end(), cards.begin(), cards.end());
}

std::string ms_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, value >= 100 ? "%.0f ms" : "%.1f ms", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string program = argc > 3 ? argv[3] : TAMREL_PROGRAM;
  platform::block_broken_pipe_signal();
  const fs::path root = fs::temp_directory_path() / ("tamrel-miss-bench-" + random_hex_id());
  fs::create_directories(root / "tmp");
  fs::create_directories(root / "home");
  setenv("LOCALAPPDATA", root.c_str(), 1);
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  setenv("HOME", (root / "home").c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "CODEX_HOME",
                           "TAMREL_A2A_DISCOVERY_URLS", "TAMREL_A2A_TOKEN"})
    unsetenv(name);
  // The probes would ask loopback ports that other programs on the machine may hold.
  setenv("TAMREL_A2A_DISCOVERY_DISABLE_LOCAL_SCAN", "1", 1);
  setenv("PATH", "/usr/bin:/bin", 1);
  setenv("TAMREL_EXE", program.c_str(), 1);
  ensure_state_directories();

  std::map<int, Side> sides;
  Server server;
  int failures = 0;
  try {
    server = start_server(program);
    for (int round = 0; round < rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const int agents = kAgentCounts[(round + turn) % 2];
        set_bench_agent_count(agents);
        measure(sides[agents], program, server, runs);
        std::fprintf(stderr, "round %d, %d agents: send %s, SendMessage %s, card %s\n", round,
                     agents, ms_text(median(sides[agents].send)).c_str(),
                     ms_text(median(sides[agents].send_message)).c_str(),
                     ms_text(median(sides[agents].card)).c_str());
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    ++failures;
  }
  stop_server(server);
  fs::remove_all(root);
  if (failures > 0) return 1;

  std::printf(
      "| figure | at 10,000 agents | at 10 | ratio | target | met |\n"
      "|---|---|---|---|---|---|\n");
  const auto row = [&](const char* figure, std::vector<double> Side::*values, bool targeted,
                       double (*of)(std::vector<double>) = median) {
    const double many = of(sides[10000].*values);
    const double few = of(sides[10].*values);
    const double ratio = few > 0 ? many / few : 0;
    char ratio_text[32];
    std::snprintf(ratio_text, sizeof ratio_text, "%.2fx", ratio);
    std::printf("| %s | %s | %s | %s | %s | %s |\n", figure, ms_text(many).c_str(),
                ms_text(few).c_str(), ratio_text, targeted ? "at most 3.00x" : "",
                targeted ? (ratio <= kTarget ? "yes" : "no") : "");
  };
  row("`tamrel send --to <unknown>`, start to end (median)", &Side::send, true);
  row("SendMessage with an unknown targetAgent, answer (median)", &Side::send_message, true);
  // A card asked while a miss is served waits for it; one asked between two misses does not.
  row("the Agent Card another client asks for meanwhile, answer (p50)", &Side::card, false);
  row("the same, the slowest answer", &Side::card, false,
      [](std::vector<double> values) { return slowest(values); });
  return 0;
}
