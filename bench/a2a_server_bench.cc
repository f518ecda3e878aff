// The loopback A2A server beside the A2A JS SDK's own express server, on the same machine and
// driven by the same client: requests per second for the gateway Agent Card (GET), SendMessage
// to the built-in mailbox, GetTask and ListTasks over JSON-RPC, with 10, 1,000 and 10,000 stored
// tasks, over a new connection per request and over kept-alive connections, with 1 and 8
// clients; SendMessage's answer time beside `tamrel send`'s start to receipt; SendMessage beside
// its floor (bench/reference/handoff_floor.cc: the same request file and one detached start of
// the same delivery worker per message, nothing else), in turns; and each server's resident
// memory while 1,000 client connections are held open; and the first ListTasks sent the moment
// the port accepts, timed from then and from the spawn, with 10 and 10,000 stored tasks.
// The Tamrel side is `tamrel a2a serve`, the SDK side tests/a2a_sdk/sdk_bench_server.mjs.
// Run from the source root: build-bench/bench/a2a_server_bench [seconds per figure] [rounds]
// [floor|first|agents|changed]; with "floor", only SendMessage beside its floor, with "first",
// only the first ListTasks, with "agents", only SendMessage to an agent by its exposed id
// (/a2a/agents/<id>/a2a) and that agent's card, at 10 and 10,000 registered agents in turns,
// with "changed", only those two at 10,000 agents just after a registry commit against the same
// settled (none of the four needs the SDK server).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "a2a/server/server_options.h"
#include "a2a/tasks/task_model.h"
#include "a2a/tasks/task_store.h"
#include "bench_mailbox.h"
#include "bench_process.h"
#include "bench_registry.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/net.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using tamrel::bench::wait_for_deliveries;
using namespace tamrel;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-token";
constexpr int kHeldConnections = 1000;
constexpr int kReadyAttempts = 3000;
constexpr auto kReadyPause = std::chrono::milliseconds(10);
constexpr int kClientTimeoutMs = 10000;
constexpr int kWarmUpRequests = 20;
constexpr int kSendRuns = 40;
constexpr const char* kSdkScript = "tests/a2a_sdk/sdk_bench_server.mjs";
// The figures before this work, from the issue's run.
constexpr double kOldSendOneClient = 16.6;
constexpr double kOldSendEightClients = 10.8;
// SendMessage against the floor program's messages per second.
constexpr double kFloorTarget = 0.9;
// The first ListTasks at 10,000 tasks against the one at 10.
constexpr double kFirstListTarget = 3.0;
// The first answer timed from the spawn (the index is built before the listen), the same ratio.
constexpr double kFirstFromSpawnTarget = 5.0;
constexpr auto kFirstPortBound = std::chrono::seconds(60);
constexpr auto kFirstPortPoll = std::chrono::microseconds(500);
// SendMessage and the card by exposed id at 10,000 agents against the same at 10.
constexpr double kByIdTarget = 0.9;
constexpr int kByIdAgentCounts[] = {10, 10000};
// The requests after the first in the settled age after a commit against the same settled.
constexpr double kChangedTarget = 0.75;
// What of the settled age the requests after a commit may take (the first one and the warm-up
// before them), and the part of it they leave unused.
constexpr double kChangedSecondsBound = 1.2;
constexpr double kChangedMarginSeconds = 0.2;

// The agent the by-id rows name: its exposed id, set before they run.
std::string scoped_agent_id;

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
  bool closes = true;  // the server ends the connection after this answer
  std::string text;
};

bool send_all(const platform::Socket& socket, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    platform::SocketIo io = platform::socket_send(socket, data.data() + sent, data.size() - sent);
    if (io.count <= 0) return false;
    sent += static_cast<std::size_t>(io.count);
  }
  return true;
}

// One answer: the head, then Content-Length bytes of body (or everything until the close).
Reply read_reply(const platform::Socket& socket) {
  Reply reply;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  std::size_t wanted = std::string::npos;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = reply.text.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = to_lower_ascii(reply.text.substr(0, head_end));
        const std::size_t length = head.find("\r\ncontent-length:");
        if (length != std::string::npos)
          wanted = head_end + 4 + std::strtoull(head.c_str() + length + 17, nullptr, 10);
        reply.closes =
            head.find("\r\nconnection: close") != std::string::npos || length == std::string::npos;
      }
    }
    if (wanted != std::string::npos && reply.text.size() >= wanted) break;
    platform::SocketIo io = platform::socket_receive(socket, buffer, sizeof buffer);
    if (io.count <= 0) {
      reply.closes = true;
      break;
    }
    reply.text.append(buffer, static_cast<std::size_t>(io.count));
  }
  if (reply.text.starts_with("HTTP/1.1 ") && reply.text.size() >= 12)
    reply.status = std::atoi(reply.text.substr(9, 3).c_str());
  return reply;
}

// A client's connection: kept between requests when `keep_alive`, else one per request.
class Client {
 public:
  Client(std::uint16_t port, bool keep_alive) : port_(port), keep_alive_(keep_alive) {}
  Reply request(const std::string& text) {
    if (!open_) {
      socket_ = platform::Socket();
      if (platform::connect_tcp_loopback(port_, socket_)) return {};
      (void)platform::set_socket_timeouts(socket_, kClientTimeoutMs, kClientTimeoutMs);
      open_ = true;
    }
    if (!send_all(socket_, text)) {
      open_ = false;
      return {};
    }
    Reply reply = read_reply(socket_);
    if (!keep_alive_ || reply.closes) {
      socket_ = platform::Socket();
      open_ = false;
    }
    return reply;
  }

 private:
  std::uint16_t port_;
  bool keep_alive_;
  bool open_ = false;
  platform::Socket socket_;
};

// A kept connection is asked for with the header, or (as wrk, curl and most HTTP/1.1 clients
// do) by sending none: HTTP/1.1 keeps its connections unless a side says close.
bool ask_kept_without_header = false;

std::string connection_header(bool keep_alive) {
  if (keep_alive && ask_kept_without_header) return "";
  return keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
}

std::string card_request(bool keep_alive) {
  return "GET /.well-known/agent-card.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         connection_header(keep_alive) + "\r\n";
}

std::string rpc_request(bool keep_alive, const std::string& method, const std::string& params) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
  return "POST /a2a HTTP/1.1\r\nHost: 127.0.0.1\r\n" + connection_header(keep_alive) +
         "Content-Type: application/json\r\nA2A-Version: 1.0\r\nAuthorization: Bearer " +
         std::string(kToken) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string scoped_card_request(bool keep_alive) {
  return "GET /a2a/agents/" + scoped_agent_id +
         "/.well-known/agent-card.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         connection_header(keep_alive) + "Authorization: Bearer " + std::string(kToken) +
         "\r\n\r\n";
}

// The send names no target: the endpoint stands for its agent.
std::string scoped_send_request(bool keep_alive, int client) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":{"message":{"messageId":"bench-)" +
      std::to_string(client) + "-" + random_hex_id() +
      R"(","role":"ROLE_USER","parts":[{"text":"benchmark message"}]}}})";
  return "POST /a2a/agents/" + scoped_agent_id + "/a2a HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         connection_header(keep_alive) +
         "Content-Type: application/json\r\nA2A-Version: 1.0\r\nAuthorization: Bearer " +
         std::string(kToken) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

enum class Operation { card, send, get_task, list_tasks, agent_card, agent_send };

const char* operation_name(Operation operation) {
  switch (operation) {
    case Operation::card:
      return "Agent Card";
    case Operation::send:
      return "SendMessage";
    case Operation::get_task:
      return "GetTask";
    case Operation::list_tasks:
      return "ListTasks";
    case Operation::agent_card:
      return "the agent's card by its exposed id";
    case Operation::agent_send:
      return "SendMessage to the agent by its exposed id";
  }
  return "";
}

// The request a client sends as its `index`th, and what its answer must hold.
std::string make_request(Operation operation, bool keep_alive, int tasks, int client, int index) {
  switch (operation) {
    case Operation::card:
      return card_request(keep_alive);
    case Operation::send:
      return rpc_request(keep_alive, "SendMessage",
                         R"({"message":{"messageId":"bench-)" + std::to_string(client) + "-" +
                             random_hex_id() +
                             R"(","role":"ROLE_USER","parts":[{"text":"benchmark message"}]},)"
                             R"("metadata":{"targetAgent":"mailbox"}})");
    case Operation::get_task:
      return rpc_request(keep_alive, "GetTask",
                         R"({"id":")" + bench_task_id((index * 7919 + client) % tasks) + R"("})");
    case Operation::list_tasks:
      return rpc_request(keep_alive, "ListTasks", R"({"pageSize":50})");
    case Operation::agent_card:
      return scoped_card_request(keep_alive);
    case Operation::agent_send:
      return scoped_send_request(keep_alive, client);
  }
  return {};
}

const char* expected_text(Operation operation) {
  switch (operation) {
    case Operation::card:
      return "Tamrel Local A2A Gateway";
    case Operation::send:
      return "TASK_STATE_WORKING";
    case Operation::get_task:
      return "TASK_STATE_COMPLETED";
    case Operation::list_tasks:
      return "\"tasks\":[{";
    case Operation::agent_card:
      return "\"tamrelTargetId\"";
    case Operation::agent_send:
      return "TASK_STATE_WORKING";
  }
  return "";
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Load {
  double per_second = 0;
  double p50_ms = 0;
  int requests = 0;  // the warm-up ones included
};

// `clients` threads, each sending one request at a time for `seconds`; every answer must be a
// 200 holding the operation's expected text.
Load run_load(std::uint16_t port, Operation operation, bool keep_alive, int clients, int tasks,
              double seconds, int warm_up = kWarmUpRequests) {
  std::atomic<bool> failed{false};
  std::string failure;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  const auto check = [&](const Reply& reply) {
    if (reply.status == 200 && reply.text.find(expected_text(operation)) != std::string::npos)
      return true;
    if (!failed.exchange(true)) failure = reply.text.substr(0, 600);
    return false;
  };
  const auto duration =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point start;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Client client(port, keep_alive);
      for (int i = 0; i < warm_up && !failed; ++i)
        check(client.request(make_request(operation, keep_alive, tasks, c, i)));
      ++ready;
      while (!go) std::this_thread::yield();
      std::vector<double>& mine = latencies[static_cast<std::size_t>(c)];
      for (int i = 0; !failed && Clock::now() < start + duration; ++i) {
        const Clock::time_point sent = Clock::now();
        if (!check(client.request(make_request(operation, keep_alive, tasks, c, i)))) break;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      }
    });
  }
  while (ready < clients && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  start = Clock::now();
  go = true;
  for (std::thread& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) throw std::runtime_error(std::string(operation_name(operation)) + ": " + failure);
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  return Load{static_cast<double>(all.size()) / elapsed, median(all),
              static_cast<int>(all.size()) + clients * warm_up};
}

long peak_memory_with_held_connections(const Child& child, int count) {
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
  std::ifstream status("/proc/" + std::to_string(child.pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

// `tamrel send` to the mailbox, start to receipt (its exit), as the send benchmark runs it.
double send_command_p50_ms(int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    platform::SpawnRequest request;
    request.executable = TAMREL_PROGRAM;
    request.arguments = {"send",
                         "--to",
                         "tamrel_mailbox:default",
                         "--from",
                         "Bench",
                         "--body",
                         "benchmark message " + std::to_string(i)};
    request.environment = platform::environment_entries();
    const Clock::time_point start = Clock::now();
    platform::SpawnOutcome outcome = platform::spawn(request);
    if (outcome.pid < 0) throw std::runtime_error("could not start tamrel send");
    const std::optional<int> code = platform::reap(outcome.pid, true);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!code || *code != 0) throw std::runtime_error("tamrel send failed");
  }
  return median(times);
}

struct Row {
  std::string figure;
  std::string tamrel, sdk, ratio, target, met;
};

std::string number(double value, const char* unit) {
  char text[64];
  std::snprintf(text, sizeof text, value >= 100 ? "%.0f%s" : "%.1f%s", value, unit);
  return text;
}

std::string times(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", value);
  return text;
}

// The floor program's messages per second over `seconds`; its workers deliver to the mailbox as
// SendMessage's do.
double floor_messages_per_second(double seconds) {
  const bench::Run run = bench::run(
      TAMREL_HANDOFF_FLOOR,
      {std::to_string(seconds), TAMREL_PROGRAM, "delivery-worker", "--request", "{request}"},
      platform::environment_entries());
  return std::atof(run.out.c_str());
}

// SendMessage from one client beside the floor, in turns (the first side changing each round,
// as each leaves its workers running into the other's turn).
void floor_rows(std::vector<Row>& rows, std::uint16_t port, int tasks, double seconds, int rounds) {
  for (bool keep_alive : {true, false}) {
    ask_kept_without_header = false;
    std::vector<double> ours, floor;
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) floor.push_back(floor_messages_per_second(seconds));
      ours.push_back(run_load(port, Operation::send, keep_alive, 1, tasks, seconds).per_second);
      if (round % 2 == 1) floor.push_back(floor_messages_per_second(seconds));
    }
    wait_for_deliveries();
    const double a = median(ours), b = median(floor);
    Row row{std::string("SendMessage, ") + (keep_alive ? "kept alive" : "new connection") +
                ", 1 client, beside the floor (request file and one detached start)",
            number(a, " req/s"),
            number(b, " msg/s") + " (floor)",
            times(b > 0 ? a / b : 0),
            "at least " + times(kFloorTarget),
            b > 0 && a / b >= kFloorTarget ? "yes" : "no"};
    std::fprintf(stderr, "%s: %s / %s\n", row.figure.c_str(), row.tamrel.c_str(), row.sdk.c_str());
    rows.push_back(row);
  }
}

// SendMessage to a bench agent by its exposed id and its card, kept alive, 1 and 8 clients, at
// 10 and 10,000 registered agents: the registry is switched between them, the first side
// changing each round, and each side's figures (requests per second, and the server's CPU time
// per request) are medians of its rounds.
void by_id_rows(std::vector<Row>& rows, const Child& server, double seconds, int rounds) {
  const std::uint16_t port = server.port;
  std::map<std::string, std::map<int, std::vector<double>>> rates, cpu;
  std::vector<std::string> order;
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const int agents = kByIdAgentCounts[(round + side) % 2];
      set_bench_agent_count(agents);
      scoped_agent_id = bench_target_exposed_id();
      for (Operation operation : {Operation::agent_card, Operation::agent_send}) {
        for (int clients : {1, 8}) {
          const std::string key = std::string(operation_name(operation)) + ", kept alive, " +
                                  std::to_string(clients) + (clients == 1 ? " client" : " clients");
          if (rates.find(key) == rates.end()) order.push_back(key);
          const double cpu_before = bench::process_cpu_ms(server.pid);
          const Load load = run_load(port, operation, true, clients, 10, seconds);
          const double cpu_per_request =
              (bench::process_cpu_ms(server.pid) - cpu_before) / std::max(1, load.requests);
          rates[key][agents].push_back(load.per_second);
          cpu[key][agents].push_back(cpu_per_request);
          std::fprintf(stderr, "%s, %d agents, round %d: %.0f req/s, %.3f ms CPU a request\n",
                       key.c_str(), agents, round, load.per_second, cpu_per_request);
          if (operation == Operation::agent_send) wait_for_deliveries();
        }
      }
    }
  }
  for (const std::string& key : order) {
    const double few = median(rates[key][kByIdAgentCounts[0]]);
    const double many = median(rates[key][kByIdAgentCounts[1]]);
    const double ratio = few > 0 ? many / few : 0;
    rows.push_back({key + ", 10,000 against 10 agents", number(many, " req/s"),
                    number(few, " req/s") + " (at 10)", times(ratio),
                    "at least " + times(kByIdTarget), ratio >= kByIdTarget ? "yes" : "no"});
  }
  for (const std::string& key : order) {
    const double few = median(cpu[key][kByIdAgentCounts[0]]);
    const double many = median(cpu[key][kByIdAgentCounts[1]]);
    char at_many[32], at_few[32];
    std::snprintf(at_many, sizeof at_many, "%.3f ms", many);
    std::snprintf(at_few, sizeof at_few, "%.3f ms (at 10)", few);
    rows.push_back({"the server's CPU time per request: " + key + ", 10,000 against 10 agents",
                    at_many, at_few, times(few > 0 ? many / few : 0), "", ""});
  }
}

// The same two requests at 10,000 agents in the kRegistrySettledAge after a commit, against
// the same once the file has settled. Every round of each side commits a change first (a row
// added or taken away), asks once (the load that parses the new rows and makes their keys) and
// then times the requests after that first one, at once or after the settled age; the first
// side changes each round. A round whose requests would run past the settled age is left out
// and counted.
void changed_rows(std::vector<Row>& rows, const Child& server, double seconds, int rounds) {
  const std::uint16_t port = server.port;
  set_bench_agent_count(kByIdAgentCounts[1]);
  scoped_agent_id = bench_target_exposed_id();
  std::map<std::string, std::map<bool, std::vector<double>>> rates, cpu, first_ms;
  std::vector<std::string> order;
  int overran = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool settled = (round + side) % 2 == 1;
      for (Operation operation : {Operation::agent_card, Operation::agent_send}) {
        for (int clients : {1, 8}) {
          const std::string key = std::string(operation_name(operation)) + ", kept alive, " +
                                  std::to_string(clients) + (clients == 1 ? " client" : " clients");
          if (std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
          const Clock::time_point committed = commit_bench_registry_change();
          if (settled)
            std::this_thread::sleep_for(kRegistrySettledAge + std::chrono::milliseconds(500));
          const Clock::time_point asked = Clock::now();
          Client first(port, true);
          const Reply reply = first.request(make_request(operation, true, 10, 0, 0));
          if (reply.status != 200)
            throw std::runtime_error("the first request after the commit: " +
                                     reply.text.substr(0, 600));
          first_ms[key][settled].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
          // Just after the commit, the requests end before the file settles.
          const double left =
              std::chrono::duration<double>(committed + kRegistrySettledAge - Clock::now())
                  .count() -
              kChangedMarginSeconds;
          const double duration = settled ? seconds : std::min(seconds, left);
          if (duration < kChangedMarginSeconds) {
            ++overran;
            continue;
          }
          const double cpu_before = bench::process_cpu_ms(server.pid);
          // One request per client opens its connection: a warm-up of many would use up the
          // settled age.
          const Load load = run_load(port, operation, true, clients, 10, duration, 1);
          const double cpu_per_request =
              (bench::process_cpu_ms(server.pid) - cpu_before) / std::max(1, load.requests);
          const bool late = !settled && Clock::now() - committed >= kRegistrySettledAge;
          std::fprintf(stderr, "%s, %s, round %d: %.0f req/s, %.3f ms CPU a request%s\n",
                       key.c_str(), settled ? "settled" : "just committed", round, load.per_second,
                       cpu_per_request, late ? " (ran past the settled age: left out)" : "");
          if (operation == Operation::agent_send) wait_for_deliveries();
          if (late) {
            ++overran;
            continue;
          }
          rates[key][settled].push_back(load.per_second);
          cpu[key][settled].push_back(cpu_per_request);
        }
      }
    }
  }
  for (const std::string& key : order) {
    const std::string figure =
        key + ", within the settled age after a commit against settled, 10,000 agents";
    const double old = median(rates[key][true]);
    if (rates[key][false].empty()) {
      rows.push_back({figure, "none (every round ran past the settled age)",
                      number(old, " req/s") + " (settled)", "", "at least " + times(kChangedTarget),
                      "no"});
      continue;
    }
    const double fresh = median(rates[key][false]);
    const double ratio = old > 0 ? fresh / old : 0;
    rows.push_back({figure, number(fresh, " req/s"), number(old, " req/s") + " (settled)",
                    times(ratio), "at least " + times(kChangedTarget),
                    ratio >= kChangedTarget ? "yes" : "no"});
  }
  const auto times_rows = [&](const std::string& what, const char* format,
                              std::map<std::string, std::map<bool, std::vector<double>>>& ms) {
    for (const std::string& key : order) {
      if (ms[key][false].empty()) continue;
      char fresh[32], old[32];
      std::snprintf(fresh, sizeof fresh, format, median(ms[key][false]), "");
      std::snprintf(old, sizeof old, format, median(ms[key][true]), " (settled)");
      rows.push_back({what + key, fresh, old, "", "", ""});
    }
  };
  times_rows("the server's CPU time per request: ", "%.3f ms%s", cpu);
  times_rows("the first request after the commit: ", "%.1f ms%s", first_ms);
  if (overran > 0)
    rows.push_back({"rounds left out: their requests would have run past the settled age",
                    std::to_string(overran), "", "", "", ""});
}

void print_rows(const std::vector<Row>& rows, const char* beside = "SDK") {
  std::printf("| figure | tamrel | %s | ratio | target | met |\n|---|---|---|---|---|---|\n",
              beside);
  for (const Row& row : rows)
    std::printf("| %s | %s | %s | %s | %s | %s |\n", row.figure.c_str(), row.tamrel.c_str(),
                row.sdk.c_str(), row.ratio.c_str(), row.target.c_str(), row.met.c_str());
  std::fflush(stdout);
}

std::vector<std::string> tamrel_server_arguments(std::uint16_t port) {
  return {"a2a",  "serve",    "--port", std::to_string(port), "--token",
          kToken, "--sender", "Lead",   "--scopes",           "agent.read,agent.send,task.read"};
}

// `tamrel a2a serve` on `port`; the local token's caller "Lead" owns the stored tasks.
Child start_tamrel_server(std::uint16_t port) {
  return start_child(TAMREL_PROGRAM, tamrel_server_arguments(port), port);
}

// The server's start up to its port accepting, and its first ListTasks sent on the first
// connection the port accepts, timed from that moment to the whole answer.
struct FirstAnswer {
  Child child;
  double start_to_port_ms = 0;
  double first_list_ms = 0;
};

FirstAnswer start_tamrel_and_ask_first(std::uint16_t port, int tasks) {
  platform::SpawnRequest request;
  request.executable = TAMREL_PROGRAM;
  request.arguments = tamrel_server_arguments(port);
  request.environment = platform::environment_entries();
  const Clock::time_point started = Clock::now();
  platform::SpawnOutcome outcome = platform::spawn(request);
  if (outcome.pid < 0) throw std::runtime_error("could not start tamrel a2a serve");
  FirstAnswer first;
  first.child = Child{outcome.pid, port};
  for (;;) {
    platform::Socket socket;
    if (!platform::connect_tcp_loopback(port, socket)) {
      const Clock::time_point accepted = Clock::now();
      (void)platform::set_socket_timeouts(socket, kClientTimeoutMs, kClientTimeoutMs);
      if (!send_all(socket, make_request(Operation::list_tasks, false, tasks, 0, 0)))
        throw std::runtime_error("first ListTasks: the request was not sent");
      const Reply reply = read_reply(socket);
      const Clock::time_point answered = Clock::now();
      if (reply.status != 200 ||
          reply.text.find(expected_text(Operation::list_tasks)) == std::string::npos)
        throw std::runtime_error("first ListTasks: " + reply.text.substr(0, 600));
      first.start_to_port_ms =
          std::chrono::duration<double, std::milli>(accepted - started).count();
      first.first_list_ms = std::chrono::duration<double, std::milli>(answered - accepted).count();
      return first;
    }
    if (platform::exited_code(outcome.pid)) throw std::runtime_error("tamrel a2a serve ended");
    if (Clock::now() - started > kFirstPortBound)
      throw std::runtime_error("tamrel a2a serve did not listen on port " + std::to_string(port));
    std::this_thread::sleep_for(kFirstPortPoll);
  }
}

// The first ListTasks from the moment the port accepts and from the spawn, at 10 and 10,000
// tasks, `rounds` starts each (medians) in turns (the first side changing each round, the log
// written afresh before each start), and the ratios against their targets.
void first_list_rows(std::vector<Row>& rows, int rounds) {
  std::map<int, std::vector<double>> firsts, starts, spawned;
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const int tasks = (round + side) % 2 == 0 ? 10 : 10000;
      write_task_log(a2a_task_log_path(construct_a2a_server_options()), tasks);
      FirstAnswer first = start_tamrel_and_ask_first(platform::free_loopback_port(), tasks);
      stop_child(first.child);
      firsts[tasks].push_back(first.first_list_ms);
      starts[tasks].push_back(first.start_to_port_ms);
      spawned[tasks].push_back(first.start_to_port_ms + first.first_list_ms);
    }
  }
  for (int tasks : {10, 10000}) {
    const std::string at = tasks == 10 ? "10" : "10,000";
    rows.push_back({"first ListTasks from the moment the port accepts, " + at + " tasks",
                    number(median(firsts[tasks]), " ms"), "", "", "", ""});
    rows.push_back({"start to the port accepting (the task index is built first), " + at + " tasks",
                    number(median(starts[tasks]), " ms"), "", "", "", ""});
    rows.push_back({"first answer from the spawn, " + at + " tasks",
                    number(median(spawned[tasks]), " ms"), "", "", "", ""});
  }
  const auto ratio_row = [&](const std::string& name, std::map<int, std::vector<double>>& ms,
                             double target, const std::string& before) {
    const double at_10 = median(ms[10]);
    const double at_10000 = median(ms[10000]);
    const double ratio = at_10 > 0 ? at_10000 / at_10 : 0;
    rows.push_back({name + ", 10,000 against 10 tasks", number(at_10000, " ms"),
                    number(at_10, " ms") + " (at 10)", times(ratio),
                    "at most " + times(target) + " (was " + before + ")",
                    ratio <= target ? "yes" : "no"});
  };
  ratio_row("first ListTasks from the moment the port accepts", firsts, kFirstListTarget,
            "503 / 40 ms: 12.6x");
  ratio_row("first answer from the spawn", spawned, kFirstFromSpawnTarget, "130 / 10 ms: 12.8x");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const bool only_floor = argc > 3 && std::string(argv[3]) == "floor";
  const bool only_first = argc > 3 && std::string(argv[3]) == "first";
  const bool only_agents = argc > 3 && std::string(argv[3]) == "agents";
  const bool only_changed = argc > 3 && std::string(argv[3]) == "changed";
  if (!only_floor && !only_first && !only_agents && !only_changed &&
      !fs::is_regular_file(kSdkScript)) {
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
  fs::create_directories(root / "tmp");
  setenv("LOCALAPPDATA", root.c_str(), 1);
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  setenv("TAMREL_EXE", TAMREL_PROGRAM, 1);
  ensure_state_directories();

  std::vector<Row> rows;
  int failures = 0;
  if (only_first) {
    try {
      first_list_rows(rows, rounds);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "first: %s\n", error.what());
      ++failures;
    }
    print_rows(rows);
    fs::remove_all(root);
    return failures == 0 ? 0 : 1;
  }
  if (only_agents) {
    write_task_log(a2a_task_log_path(construct_a2a_server_options()), 10);
    Child tamrel_child;
    try {
      const std::uint16_t port = platform::free_loopback_port();
      tamrel_child = start_tamrel_server(port);
      by_id_rows(rows, tamrel_child, seconds, rounds);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "agents: %s\n", error.what());
      ++failures;
    }
    stop_child(tamrel_child);
    print_rows(rows, "at 10 agents");
    fs::remove_all(root);
    return failures == 0 ? 0 : 1;
  }
  if (only_changed) {
    write_task_log(a2a_task_log_path(construct_a2a_server_options()), 10);
    Child tamrel_child;
    try {
      const std::uint16_t port = platform::free_loopback_port();
      tamrel_child = start_tamrel_server(port);
      changed_rows(rows, tamrel_child, std::min(seconds, kChangedSecondsBound), rounds);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "changed: %s\n", error.what());
      ++failures;
    }
    stop_child(tamrel_child);
    print_rows(rows, "settled");
    fs::remove_all(root);
    return failures == 0 ? 0 : 1;
  }
  if (only_floor) {
    const int tasks = 10;
    write_task_log(a2a_task_log_path(construct_a2a_server_options()), tasks);
    Child tamrel_child;
    try {
      const std::uint16_t port = platform::free_loopback_port();
      tamrel_child = start_tamrel_server(port);
      floor_rows(rows, port, tasks, seconds, rounds);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "floor: %s\n", error.what());
      ++failures;
    }
    stop_child(tamrel_child);
    print_rows(rows);
    fs::remove_all(root);
    return failures == 0 ? 0 : 1;
  }
  double send_command_ms = 0;
  try {
    send_command_ms = send_command_p50_ms(kSendRuns);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tamrel send: %s\n", error.what());
    ++failures;
  }
  // (operation, keep-alive, clients) -> tasks -> req/s, for the rows against 10,000 tasks.
  std::map<std::string, std::map<int, double>> tamrel_by_tasks;
  std::map<std::string, double> send_p50;
  for (int tasks : {10, 1000, 10000}) {
    write_task_log(a2a_task_log_path(construct_a2a_server_options()), tasks);
    Child tamrel_child, sdk_child;
    try {
      const std::uint16_t tamrel_port = platform::free_loopback_port();
      // The first request, on the first connection the port accepts (before the SDK server
      // starts beside it).
      FirstAnswer first = start_tamrel_and_ask_first(tamrel_port, tasks);
      tamrel_child = first.child;
      rows.push_back(
          {"first ListTasks from the moment the port accepts, " + std::to_string(tasks) + " tasks",
           number(first.first_list_ms, " ms"), "", "", "", ""});
      const std::uint16_t sdk_port = platform::free_loopback_port();
      sdk_child = start_child("/usr/bin/env",
                              {"node", kSdkScript, "--tasks", std::to_string(tasks), "--port",
                               std::to_string(sdk_port)},
                              sdk_port);
      // The sends come last: they add tasks and leave delivery workers running.
      for (Operation operation :
           {Operation::card, Operation::get_task, Operation::list_tasks, Operation::send}) {
        for (int mode : {0, 1, 2}) {
          const bool keep_alive = mode > 0;
          ask_kept_without_header = mode == 2;
          // Without the header only for the kept figures it changes, one client.
          for (int clients : {1, 8}) {
            if (mode == 2 && (clients != 1 || operation == Operation::send)) continue;
            std::vector<double> ours, theirs;
            Load last_ours;
            // In turns, so that a change in the machine's load touches both sides alike.
            for (int round = 0; round < rounds; ++round) {
              last_ours = run_load(tamrel_port, operation, keep_alive, clients, tasks, seconds);
              ours.push_back(last_ours.per_second);
              theirs.push_back(
                  run_load(sdk_port, operation, keep_alive, clients, tasks, seconds).per_second);
            }
            const std::string key = std::string(operation_name(operation)) + ", " +
                                    (mode == 2    ? "kept alive without the header"
                                     : keep_alive ? "kept alive"
                                                  : "new connection") +
                                    ", " + std::to_string(clients) +
                                    (clients == 1 ? " client" : " clients");
            const double a = median(ours), b = median(theirs);
            Row row{key + ", " + std::to_string(tasks) + " tasks",
                    number(a, " req/s"),
                    number(b, " req/s"),
                    times(b > 0 ? a / b : 0),
                    "",
                    ""};
            if (operation == Operation::send) {
              const double old = clients == 1 ? kOldSendOneClient : kOldSendEightClients;
              row.target = "at least " + number(10 * old, " req/s") + " (10x)";
              row.met = a >= 10 * old ? "yes" : "no";
              send_p50[key + ", " + std::to_string(tasks) + " tasks"] = last_ours.p50_ms;
            } else {
              row.target = "at least 1x";
              row.met = a >= b ? "yes" : "no";
              tamrel_by_tasks[key][tasks] = a;
            }
            rows.push_back(row);
            std::fprintf(stderr, "%s: %s / %s\n", row.figure.c_str(), row.tamrel.c_str(),
                         row.sdk.c_str());
          }
        }
        if (operation == Operation::send) wait_for_deliveries();
      }
      if (tasks == 10) floor_rows(rows, tamrel_port, tasks, seconds, rounds);
      const long ours = peak_memory_with_held_connections(tamrel_child, kHeldConnections);
      const long theirs = peak_memory_with_held_connections(sdk_child, kHeldConnections);
      rows.push_back({"peak memory, " + std::to_string(kHeldConnections) + " connections held, " +
                          std::to_string(tasks) + " tasks",
                      number(ours / 1024.0, " MiB"), number(theirs / 1024.0, " MiB"),
                      times(theirs > 0 ? static_cast<double>(ours) / theirs : 0), "", ""});
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%d tasks: %s\n", tasks, error.what());
      ++failures;
    }
    stop_child(tamrel_child);
    stop_child(sdk_child);
  }
  for (const auto& [key, by_tasks] : tamrel_by_tasks) {
    if (key.starts_with("Agent Card") || !by_tasks.contains(10000)) continue;
    // A ListTasks page holds 10 tasks at 10 and 50 beyond: its flat figure is 1,000 against
    // 10,000, where the answers are alike.
    const int base = key.starts_with("ListTasks") ? 1000 : 10;
    if (!by_tasks.contains(base)) continue;
    const double slower = by_tasks.at(base) / by_tasks.at(10000);
    const std::string at = base == 10 ? "10" : "1,000";
    rows.push_back({key + ", " + at + " against 10,000 tasks", number(by_tasks.at(10000), " req/s"),
                    number(by_tasks.at(base), " req/s") + " (tamrel at " + at + ")",
                    times(slower) + " slower", "at most 1.50x", slower <= 1.5 ? "yes" : "no"});
  }
  for (const auto& [key, p50] : send_p50) {
    if (key.find("8 clients") != std::string::npos) continue;
    const double ratio = send_command_ms > 0 ? p50 / send_command_ms : 0;
    rows.push_back({key + ": answer p50 against tamrel send's start to receipt", number(p50, " ms"),
                    number(send_command_ms, " ms") + " (tamrel send)", times(ratio),
                    "at most 1.50x", ratio <= 1.5 ? "yes" : "no"});
  }
  print_rows(rows);
  fs::remove_all(root);
  return failures == 0 ? 0 : 1;
}
