// The per-user broker's hop: GetTask and SendMessage over JSON-RPC sent by one client, one
// request at a time, to the machine service, which hands each to the broker of an unprivileged
// user, beside the same requests to `tamrel api serve` without "--user-broker" (requests per
// second, and the time the hop adds to one request); and the broker's resident memory idle,
// before and after the requests. Needs root (the service manager and setpriv) and a machine
// whose init system is not systemd. Argument: requests per figure (default 300).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "a2a/server/server_options.h"
#include "a2a/tasks/task_model.h"
#include "a2a/tasks/task_store.h"
#include "api/access_tokens.h"
#include "api/api_options.h"
#include "api/service_layout.h"
#include "foundation/api_credentials.h"
#include "foundation/text.h"
#include "platform/init.h"
#include "platform/local_ipc.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/service.h"
#include "registry/node_registry.h"

namespace {

using namespace tamrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPairingCode = "tpc-0badc0de-0badc0de-0badc0de";
// The id and name must be the same in issue_clients and store_tasks: the tokens are issued to this
// node and the stored tasks name it as their requester.
constexpr const char* kBenchNode = "bench-node";
constexpr const char* kBenchNodeName = "Bench Node";
// get_task_body wraps its index at this count, so GetTask asks only for ids that store_tasks has
// written.
constexpr int kStoredTasks = 100;
// The API admits 60 requests a minute per client: the requests rotate over this many clients.
constexpr int kClientPool = 32;
constexpr auto kReadyBound = std::chrono::seconds(60);

// Throws instead of exiting, so that in main the handler prints the reason and the cleanup after
// it still runs.
void fail(const std::string& what) {
  throw std::runtime_error(what);
}

// The id depends on the index alone, so store_tasks and get_task_body agree on it without sharing
// a list. The index is written in hex: 10 ends in 00000000000a.
std::string bench_task_id(int index) {
  char text[64];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", index);
  return text;
}

// One request on a new connection; the whole response (the server closes after it).
std::string send_over_connection(std::uint16_t port, const std::string& request) {
  platform::Socket socket;
  if (platform::connect_tcp_loopback(port, socket)) fail("connect failed");
  (void)platform::set_socket_no_delay(socket);
  // One send may take only part of the request, so the loop goes on from the first byte not yet
  // sent.
  for (std::size_t sent = 0; sent < request.size();) {
    const platform::SocketIo io =
        platform::socket_send(socket, request.data() + sent, request.size() - sent);
    if (io.count <= 0) fail("send failed");
    sent += static_cast<std::size_t>(io.count);
  }
  std::string response;
  char buffer[16384];
  for (;;) {
    const platform::SocketIo io = platform::socket_receive(socket, buffer, sizeof buffer);
    // A close and a receive error both end the reading, and whatever has arrived is returned; the
    // callers judge the text. The requests ask for "Connection: close", without which this loop
    // could wait on an open connection.
    if (io.count <= 0) break;
    response.append(buffer, static_cast<std::size_t>(io.count));
  }
  return response;
}

// While the server is starting, the connect fails and send_over_connection throws; turning that
// into false lets wait_until keep polling.
bool health_answers(std::uint16_t port) {
  try {
    return send_over_connection(
               port, "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        .starts_with("HTTP/1.1 200");
  } catch (const std::exception&) {
    return false;
  }
}

// The condition is tested before the deadline, so it is tried at least once, and a condition that
// already holds returns without a pause.
void wait_until(const std::function<bool()>& done, const std::string& what) {
  const auto deadline = Clock::now() + kReadyBound;
  while (!done()) {
    if (Clock::now() > deadline) fail(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The six characters of "VmRSS:" are cut off and stol reads the number after the blanks, in KiB.
// The result is 0 when the process no longer has a status file.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// `next` only grows and is reduced modulo the number of tokens on use, so the rotation carries on
// from the warm-up requests into the measured ones.
struct Served {
  std::uint16_t port = 0;
  std::vector<std::string> tokens;
  std::size_t next = 0;
};

// Clients of one node in the current state root, so that each sees the stored tasks (requester
// by sender and node).
void issue_clients(Served& served) {
  NodeRecord node;
  node.node_id = kBenchNode;
  node.display_name = kBenchNodeName;
  for (int i = 0; i < kClientPool; ++i)
    served.tokens.push_back(
        issue_api_client(node, "bench", "agents.read,messages.send").access_token);
}

// Writes into the state root in force at the time, so main calls it once for each side, after
// use_state_root. Both sides then hold the same task ids.
void store_tasks() {
  const fs::path log = a2a_task_log_path(A2aServerOptions{});
  fs::create_directories(log.parent_path());
  for (int i = 0; i < kStoredTasks; ++i) {
    A2aTaskRecord record;
    record.id = bench_task_id(i);
    record.context_id = "context-" + record.id;
    record.target_agent = "mailbox";
    record.target_provider = "mailbox";
    record.requester_agent = kBenchNodeName;
    record.requester_node = kBenchNode;
    record.state = "TASK_STATE_COMPLETED";
    record.message_id = "message-" + record.id;
    record.history = nlohmann::json::array({a2a_message_document(
        record.message_id, record.context_id, record.id, "ROLE_USER", "benchmark message", false)});
    append_task_event(record, record.state, "stored", "stored for the benchmark");
    append_a2a_task_log(log, record);
  }
}

// This changes the environment of the whole process, so the order of calls in main decides which
// state root the clients and tasks after it belong to.
void use_state_root(const fs::path& local_app_data) {
  ::setenv("LOCALAPPDATA", local_app_data.c_str(), 1);
}

// Each call takes the next token: with 32 clients, request 33 uses the first one again. At 60
// requests a minute each, the pool allows 1,920 a minute. The request id and timestamp are made
// anew every time.
std::string rpc_request(Served& served, const std::string& body) {
  const std::string& token = served.tokens[served.next++ % served.tokens.size()];
  return "POST /a2a HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
         "application/json\r\nA2A-Version: 1.0\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nAuthorization: Bearer " + token +
         "\r\nX-Tamrel-Request-Id: " + random_hex_id() +
         "\r\nX-Tamrel-Timestamp: " + std::to_string(current_unix_seconds()) + "\r\n\r\n" + body;
}

std::string get_task_body(int index) {
  return R"({"jsonrpc":"2.0","id":1,"method":"GetTask","params":{"id":")" +
         bench_task_id(index % kStoredTasks) + "\"}}";
}

// A new messageId for each call keeps every request a separate message, even when the warm-up and
// the measured run use the same index.
std::string send_message_body(int index) {
  return R"({"jsonrpc":"2.0","id":2,"method":"SendMessage","params":{"message":{"messageId":")" +
         random_hex_id() + R"(","role":"ROLE_USER","parts":[{"text":"benchmark send )" +
         std::to_string(index) + R"("}]},"metadata":{"tamrelTargetAgent":"mailbox"}}})";
}

// Requests per second over `count` requests sent one after another; every answer must be a
// JSON-RPC result.
double requests_per_second(Served& served, int count, const std::function<std::string(int)>& body) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string response = send_over_connection(served.port, rpc_request(served, body(i)));
    // A JSON-RPC error can arrive with HTTP status 200, so the body must hold a result as well.
    // One bad answer ends the run, since quick refusals would otherwise raise the rate.
    if (!response.starts_with("HTTP/1.1 200") || response.find("\"result\"") == std::string::npos)
      fail("unexpected answer: " + response.substr(0, 300));
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// Every name in `changes` is first dropped from the inherited entries, then added back only if it
// has a value. So {"HOME", "/x"} replaces HOME without leaving a second entry, and {"TMPDIR",
// nullopt} removes it.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> entries;
  for (const std::string& entry : platform::environment_entries()) {
    const std::string name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& change : changes) changed = changed || change.first == name;
    if (!changed) entries.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) entries.push_back(name + "=" + *value);
  return entries;
}

}  // namespace

int main(int argc, char** argv) {
  tamrel::platform::init_process();
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  if (::geteuid() != 0 || platform::systemd_is_init()) {
    std::printf("skipped: needs root and the built-in service manager\n");
    return 0;
  }
  const fs::path build = fs::path(TAMREL_PROGRAM).parent_path();
  const fs::path dir = fs::temp_directory_path() / ("tamrel-broker-bench-" + random_hex_id());
  // A numeric uid from 62000 to 62999, taken from this process's pid: pid 41234 gives 62234.
  const uid_t uid = 62000 + static_cast<uid_t>(::getpid() % 1000);
  const fs::path home = dir / "home";
  const fs::path runtime = platform::user_broker_socket_path(uid).parent_path();
  const ServiceLayout layout = machine_service_layout(dir / "Tamrel");
  const std::string service_name = "TamrelBrokerBench";
  // Stays -1 until the broker has been spawned; the cleanup at the end relies on that to know
  // whether there is a process to signal.
  pid_t broker = -1;
  int exit_code = 0;
  try {
    // Folders the user can pass through down to the broker program.
    for (const fs::path& folder : {dir, layout.root, layout.service_dir, layout.service_bin_dir}) {
      // The mode is set explicitly because create_directories leaves it to the umask, which could
      // shut the unprivileged user out.
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms(0755));
    }
    ::setenv("PROGRAMDATA", dir.c_str(), 1);
    for (const char* name : {"tamrel-api-service", "tamrel-user-broker"}) {
      fs::copy_file(build / name, layout.service_bin_dir / name);
      ::chmod((layout.service_bin_dir / name).c_str(), 0755);
    }

    // The user's state: its tasks and its own `tamrel` for the deliveries, all the user's.
    Served through_broker, direct;
    use_state_root(home / "state");
    store_tasks();
    fs::create_directories(home / "state" / "Tamrel" / "bin");
    fs::copy_file(TAMREL_PROGRAM, home / "state" / "Tamrel" / "bin" / "tamrel");
    for (const auto& entry : fs::recursive_directory_iterator(home))
      if (::lchown(entry.path().c_str(), uid, uid) != 0) fail("chown failed");
    // The iterator above yields what is inside the home folder but not the folder itself, so that
    // needs its own chown. Until here root has created everything in it.
    if (::chown(home.c_str(), uid, uid) != 0) fail("chown failed");
    fs::permissions(home, fs::perms(0700));

    // The machine service's own state holds the clients.
    through_broker.port = platform::free_loopback_port();
    ApiOptions api;
    api.port = through_broker.port;
    api.pairing_code = kPairingCode;
    // The service forwards only to the broker of the user root binds it to.
    api.user_binding = std::to_string(uid);
    api.write_service_config(layout.config_file);
    // Must come before issue_clients: until this call the state root is still the user's, and the
    // tokens would be stored there instead of with the service.
    use_state_root(layout.service_state_dir);
    issue_clients(through_broker);

    // setpriv drops to the user's uid and gid, clears the supplementary groups and then executes
    // the broker in its own place, so the pid kept here is the broker's and the memory figures are
    // not those of a wrapper.
    platform::SpawnRequest broker_request;
    broker_request.executable = "/usr/bin/setpriv";
    broker_request.arguments = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                "--clear-groups",
                                (layout.service_bin_dir / "tamrel-user-broker").string()};
    // PROGRAMDATA was set above for this process, so it has to be removed here explicitly or the
    // broker would inherit it.
    broker_request.environment = environment_with({{"HOME", home.string()},
                                                   {"LOCALAPPDATA", (home / "state").string()},
                                                   {"PROGRAMDATA", std::nullopt},
                                                   {"TAMREL_EXE", std::nullopt},
                                                   {"TMPDIR", std::nullopt}});
    broker_request.die_with_parent = false;
    broker = platform::spawn(broker_request).pid;
    if (broker < 0) fail("could not start the broker");
    const fs::path socket = platform::user_broker_socket_path(uid);
    // The socket's appearance is the sign that the broker is up; the service is created and
    // started only after that.
    wait_until([&] { return fs::exists(socket); }, "the broker never listened");

    platform::ServiceConfig config;
    config.name = service_name;
    config.display_name = "Tamrel Local Agent API";
    config.command = {layout.api_service_executable.string(), "--config",
                      layout.config_file.string(), "--service-name", service_name};
    if (platform::create_service(config) != 0) fail("could not create the service");
    if (platform::start_service(service_name) != 0) fail("could not start the service");
    wait_until([&] { return health_answers(through_broker.port); }, "the service never answered");

    // Picked while the service is already answering on its own port, so the two servers cannot be
    // given the same one.
    direct.port = platform::free_loopback_port();
    use_state_root(dir / "direct");
    issue_clients(direct);
    store_tasks();
    platform::SpawnRequest serve;
    serve.executable = TAMREL_PROGRAM;
    serve.arguments = {
        "api", "serve", "--port", std::to_string(direct.port), "--pairing-code", kPairingCode};
    serve.environment = platform::environment_entries();
    platform::SpawnOutcome served = platform::spawn(serve);
    if (served.pid < 0) fail("could not start tamrel api serve");
    wait_until([&] { return health_answers(direct.port); }, "tamrel api serve never answered");

    // Read after the health checks but before any GetTask or SendMessage has been sent, as the
    // base for the reading after the load.
    const long idle_before = resident_kib(broker);
    struct Figure {
      const char* name;
      double broker, direct;
    };
    std::vector<Figure> figures;
    for (const auto& [name, body] :
         std::vector<std::pair<const char*, std::function<std::string(int)>>>{
             {"GetTask", get_task_body}, {"SendMessage", send_message_body}}) {
      // A few requests first, so neither side pays its first-request costs in the figure.
      requests_per_second(through_broker, 5, body);
      requests_per_second(direct, 5, body);
      // Both measured runs count their index from 0, so they ask for the same tasks in the same
      // order. They run one after the other, not in turns.
      const double a = requests_per_second(through_broker, count, body);
      const double b = requests_per_second(direct, count, body);
      figures.push_back({name, a, b});
    }
    // Gives the broker two seconds without requests, so that the second reading is an idle one
    // too.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long idle_after = resident_kib(broker);
    platform::kill_tree(served.pid, 2000);
    platform::reap(served.pid, true);

    std::printf(
        "| figure (%d requests, one client) | service + broker | api serve | hop added "
        "per request | target | met |\n",
        count);
    std::printf("|---|---|---|---|---|---|\n");
    for (const Figure& figure : figures) {
      // 1000 divided by a rate is the milliseconds one request takes: 250 req/s against 400 req/s
      // is 4.0 - 2.5 = 1.5 ms added, which meets the target.
      const double added_ms = 1000.0 / figure.broker - 1000.0 / figure.direct;
      std::printf("| %s | %.0f req/s | %.0f req/s | %.2f ms | under 5 ms | %s |\n", figure.name,
                  figure.broker, figure.direct, added_ms, added_ms < 5 ? "yes" : "no");
    }
    std::printf(
        "| broker resident memory, idle | %ld KiB before the requests, %ld KiB after | "
        "| | | |\n",
        idle_before, idle_after);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "user_broker_bench: %s\n", failure.what());
    exit_code = 1;
  }
  // Reached after success and failure alike, so the service may not exist at this point; the
  // results of both calls are left unused.
  platform::stop_service(service_name, std::chrono::milliseconds(5000));
  platform::remove_service(service_name);
  if (broker > 0) {
    ::kill(broker, SIGTERM);
    // The broker is collected before its socket folder and its home are deleted below.
    platform::reap(broker, true);
  }
  // With an error_code, remove_all reports a failure instead of throwing; out here no handler
  // would catch it and the exit code would be lost.
  std::error_code ignored;
  fs::remove_all(runtime, ignored);
  fs::remove_all(dir, ignored);
  return exit_code;
}
