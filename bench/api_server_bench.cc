// API server figures against `tamrel api serve` on loopback, plain and with native TLS:
// requests per second for GET /v1/health and for an authenticated GET /v1/agents (1,000 agents)
// with 1 and 8 concurrent clients; the time one authenticated request holds the dispatch gate;
// the gateway Agent Card and GetTask over JSON-RPC through the A2A edge (GetTask plain and TLS),
// beside the A2A JS SDK's own express server (tests/a2a_sdk/sdk_bench_server.mjs) serving the
// same card and tasks, both driven by the same client; and the server's resident memory idle and
// while 1,000 connections are held; health with keep-alive; a legitimate request's answer time
// while 1,000 clients trickle their heads. Every other request is one connection, but for the
// A2A edge's rows with 1 and 8 kept-alive clients: GetTask, ListTasks, and SendMessage to the
// built-in mailbox and to a Codex agent beside the hand-off floor
// (bench/reference/handoff_floor.cc) with as many threads (no ratio when the floor itself does
// not grow with its threads); GetTask without and with request ids in turns as stored ids build
// up, GetTask and ListTasks with ids from 8 clients against 1; and 1,000 clients' first requests
// of a minute against requests that are not first; SendMessage to an agent by its exposed id
// and that agent's card, with 1 and 8 kept clients, at 10,000 against 10 registered agents in
// turns. The ratios are printed at the end as a table against their targets.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "a2a/tasks/task_model.h"
#include "a2a/tasks/task_store.h"
#include "api/access_tokens.h"
#include "api/api_connection.h"
#include "api/request_gate.h"
#include "bench_mailbox.h"
#include "bench_process.h"
#include "bench_registry.h"
#include "foundation/digest.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "platform/net.h"
#include "platform/process.h"
#include "registry/node_registry.h"

namespace {

using namespace tamrel;
namespace fs = std::filesystem;
using tamrel::bench::wait_for_deliveries;

constexpr int kRegisteredAgents = 1000;
constexpr int kStoredTasks = 1000;
constexpr int kHeldConnections = 1000;
// The API admits 60 requests a minute per client: authenticated runs rotate over this many
// clients and send a fixed number of requests (about 4,100 in all, well within a minute's
// allowance of the pool however fast they go).
constexpr int kClientPool = 160;
constexpr int kAuthenticatedRequestsPerRun = 480;
constexpr const char* kPairingCode = "tpc-0badc0de-0badc0de-0badc0de";
constexpr const char* kBenchNode = "bench-node";
constexpr const char* kBenchNodeName = "Bench Node";
constexpr std::chrono::seconds kServerReadyWait{60};

// The A2A edge rows have clients of their own: a client's first request of a minute writes its
// last-seen time durably, so each is seen once in a minute before the rows run (with time left
// in it), and the rows' requests stay within the rate limit.
constexpr int kEdgeClientPool = 320;
constexpr int kEdgeKeptRequestsPerRun = 1920;
constexpr int kEdgeSendsPerRun = 480;
constexpr std::int64_t kEdgeRowsSeconds = 25;
constexpr double kFloorSeconds = 2.0;
// Targets: SendMessage with 8 clients against the 8-thread floor; 8 kept clients against 1.
constexpr double kEdgeSendFloorTarget = 0.9;
constexpr double kEdgeReadScalingTarget = 2.0;
// A floor that does not reach this from 1 to 8 threads shows the machine, not the edge: the
// SendMessage ratios are then left out.
constexpr double kFloorGrowthNeeded = 1.5;
// GetTask with a request id against the same without one, at every number of stored ids.
constexpr double kRequestIdTarget = 0.9;
constexpr int kIdRowRequests = 640;
// Stored request ids (of other clients, appended as another server would) before each pair.
constexpr int kStoredIdSteps[] = {10, 2500, 5000, 10000};
// Clients that each send their first request of a minute, then one that is not.
constexpr int kStampClients = 1000;
constexpr double kFirstOfMinuteTarget = 0.5;

struct Fixture {
  fs::path dir;
  std::string ca_file;
  std::string thumbprint;
  std::vector<std::string> tokens;
  std::atomic<std::size_t> next_token{0};
  std::vector<std::string> edge_tokens;
  std::atomic<std::size_t> next_edge_token{0};
  std::vector<std::string> stamp_tokens;
  std::atomic<std::size_t> next_stamp_token{0};
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void fail(const std::string& what) {
  throw std::runtime_error(what);
}

// Same ids as the SDK bench server's tasks.
std::string bench_task_id(int index) {
  char text[64];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", index);
  return text;
}

void run_checked(const std::string& program, const std::vector<std::string>& args) {
  const BoundedProcessResult run = run_process(program, args);
  if (run.exit_code != 0) fail(program + " failed: " + run.output);
}

// A test CA in the ROOT store and a server certificate for 127.0.0.1 in the MY store of the
// user configuration folder; returns the server certificate's thumbprint.
std::string make_certificates(const fs::path& dir) {
  const fs::path pki = dir / "pki";
  fs::create_directories(pki);
  auto at = [&](const char* name) { return (pki / name).string(); };
  run_checked("openssl",
              {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj",
               "/CN=tamrel-bench-ca", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"});
  run_checked("openssl",
              {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", at("server.key"), "-out", at("server.csr"), "-subj", "/CN=127.0.0.1"});
  std::ofstream(at("server.ext")) << "subjectAltName=IP:127.0.0.1\n"
                                     "extendedKeyUsage=serverAuth\n"
                                     "basicConstraints=CA:FALSE\n";
  run_checked("openssl", {"x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey",
                          at("ca.key"), "-set_serial", "4242", "-days", "2", "-out",
                          at("server.pem"), "-extfile", at("server.ext")});
  const BoundedProcessResult fingerprint =
      run_process("openssl", {"x509", "-in", at("server.pem"), "-noout", "-fingerprint", "-sha1"});
  std::string thumbprint;
  const std::size_t equals = fingerprint.standard_output.find('=');
  if (equals == std::string::npos) fail("no fingerprint: " + fingerprint.output);
  for (char c : fingerprint.standard_output.substr(equals + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) thumbprint += c;
  const fs::path stores = dir / "config" / "tamrel" / "certstore";
  fs::create_directories(stores / "MY");
  fs::create_directories(stores / "ROOT");
  fs::copy_file(at("ca.pem"), stores / "ROOT" / "ca.pem");
  fs::copy_file(at("server.pem"), stores / "MY" / "server.pem");
  fs::copy_file(at("server.key"), stores / "MY" / "server.key");
  fs::permissions(stores / "MY" / "server.key", fs::perms::owner_read | fs::perms::owner_write);
  return thumbprint;
}

// Clients of one node, so that every one of them sees the stored tasks (requester by sender
// and node).
void issue_clients() {
  NodeRecord node;
  node.node_id = kBenchNode;
  node.display_name = kBenchNodeName;
  for (int i = 0; i < kClientPool; ++i)
    fixture().tokens.push_back(
        issue_api_client(node, "bench", "agents.read,messages.send").access_token);
}

void issue_edge_clients() {
  NodeRecord node;
  node.node_id = kBenchNode;
  node.display_name = kBenchNodeName;
  for (int i = 0; i < kEdgeClientPool; ++i)
    fixture().edge_tokens.push_back(
        issue_api_client(node, "bench", "agents.read,messages.send").access_token);
}

void store_tasks() {
  A2aServerOptions options;
  const fs::path log = a2a_task_log_path(options);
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
    record.history = nlohmann::json::array(
        {a2a_message_document(record.message_id, record.context_id, record.id, "ROLE_USER",
                              "benchmark message " + std::to_string(i), false)});
    append_task_event(record, record.state, "stored", "stored for the benchmark");
    append_a2a_task_log(log, record);
  }
}

const std::string& next_token() {
  Fixture& f = fixture();
  return f.tokens[f.next_token.fetch_add(1) % f.tokens.size()];
}

std::string auth_headers() {
  return "Authorization: Bearer " + next_token() + "\r\nX-Tamrel-Request-Id: " + random_hex_id() +
         "\r\nX-Tamrel-Timestamp: " + std::to_string(current_unix_seconds()) + "\r\n";
}

std::string edge_auth_headers() {
  Fixture& f = fixture();
  return "Authorization: Bearer " +
         f.edge_tokens[f.next_edge_token.fetch_add(1) % f.edge_tokens.size()] + "\r\n";
}

std::string edge_id_headers() {
  return edge_auth_headers() + "X-Tamrel-Request-Id: " + random_hex_id() +
         "\r\nX-Tamrel-Timestamp: " + std::to_string(current_unix_seconds()) + "\r\n";
}

std::string stamp_auth_headers() {
  Fixture& f = fixture();
  return "Authorization: Bearer " +
         f.stamp_tokens[f.next_stamp_token.fetch_add(1) % f.stamp_tokens.size()] + "\r\n";
}

std::string get_request(const std::string& path, const std::string& headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
}

std::string post_request(const std::string& path, const std::string& body,
                         const std::string& headers) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
         "application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

// For a kept connection: no Connection header, as HTTP/1.1 clients send.
std::string kept_post_request(const std::string& path, const std::string& body,
                              const std::string& headers) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

std::string get_task_body(int index) {
  return R"({"jsonrpc":"2.0","id":1,"method":"GetTask","params":{"id":")" + bench_task_id(index) +
         "\"}}";
}

SSL_CTX* client_tls_context() {
  static SSL_CTX* context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_load_verify_locations(made, fixture().ca_file.c_str(), nullptr) != 1)
      fail("could not load the bench CA");
    SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
    return made;
  }();
  return context;
}

// One request on a new connection; the whole response (the server closes after it).
std::string exchange(std::uint16_t port, bool tls, const std::string& request) {
  platform::Socket socket;
  if (platform::connect_tcp_loopback(port, socket)) fail("connect failed");
  // As curl and Node do: the TLS Finished and the request are two small writes in a row.
  (void)platform::set_socket_no_delay(socket);
  std::string response;
  char buffer[16384];
  if (!tls) {
    for (std::size_t sent = 0; sent < request.size();) {
      const platform::SocketIo io =
          platform::socket_send(socket, request.data() + sent, request.size() - sent);
      if (io.count <= 0) fail("send failed");
      sent += static_cast<std::size_t>(io.count);
    }
    for (;;) {
      const platform::SocketIo io = platform::socket_receive(socket, buffer, sizeof buffer);
      if (io.count <= 0) break;
      response.append(buffer, static_cast<std::size_t>(io.count));
    }
    return response;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(client_tls_context()), SSL_free);
  SSL_set_fd(ssl.get(), socket.fd());
  if (SSL_connect(ssl.get()) != 1) fail("TLS handshake failed");
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0)
    fail("TLS write failed");
  for (;;) {
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  return response;
}

// A connection kept open across requests ("Connection: keep-alive"); each answer is read by
// its Content-Length.
class KeptConnection {
 public:
  KeptConnection(std::uint16_t port, bool tls) : ssl_(nullptr, SSL_free) {
    if (platform::connect_tcp_loopback(port, socket_)) fail("connect failed");
    (void)platform::set_socket_no_delay(socket_);
    if (!tls) return;
    ssl_.reset(SSL_new(client_tls_context()));
    SSL_set_fd(ssl_.get(), socket_.fd());
    if (SSL_connect(ssl_.get()) != 1) fail("TLS handshake failed");
  }
  std::string ask(const std::string& request) {
    if (ssl_) {
      if (SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) <= 0)
        fail("TLS write failed");
    } else if (platform::socket_send(socket_, request.data(), request.size()).count !=
               static_cast<long long>(request.size())) {
      fail("send failed");
    }
    std::string response;
    char buffer[16384];
    for (;;) {
      const std::size_t head_end = response.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t at = response.find("Content-Length: ");
        if (at == std::string::npos || at > head_end) fail("no Content-Length");
        if (response.size() >= head_end + 4 + std::stoul(response.substr(at + 16))) return response;
      }
      const long long n = ssl_ ? SSL_read(ssl_.get(), buffer, sizeof buffer)
                               : platform::socket_receive(socket_, buffer, sizeof buffer).count;
      if (n <= 0) fail("the server closed a kept connection");
      response.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  platform::Socket socket_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
};

int status_of(const std::string& response) {
  return response.starts_with("HTTP/1.1 ") ? std::atoi(response.c_str() + 9) : 0;
}

// A server child: ready once a line of its standard output holds `ready_text`.
class Child {
 public:
  Child(const fs::path& program, const std::vector<std::string>& arguments,
        const std::string& ready_text) {
    platform::PipeEnds out;
    if (platform::make_pipe(out) != 0) fail("pipe failed");
    platform::SpawnRequest request;
    request.executable = program;
    request.arguments = arguments;
    request.environment = platform::environment_entries();
    request.stdout_fd = out.write_end.get();
    const platform::SpawnOutcome outcome = platform::spawn(request);
    if (outcome.pid < 0) fail("could not start " + program.string());
    pid_ = outcome.pid;
    out.write_end.reset();
    from_child_ = std::move(out.read_end);
    const auto deadline = std::chrono::steady_clock::now() + kServerReadyWait;
    while (output_.find(ready_text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline)
        fail("no ready line from " + program.string());
      char chunk[4096];
      const platform::IoResult read = platform::read_some(from_child_.get(), chunk, sizeof chunk);
      if (read.error || read.bytes == 0) fail(program.string() + " ended: " + output_);
      output_.append(chunk, read.bytes);
    }
  }
  ~Child() {
    platform::kill_tree(pid_, 2000);
    platform::reap(pid_, true);
  }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  platform::OwnedFd from_child_;
  std::string output_;
};

struct Servers {
  std::unique_ptr<Child> plain, tls, sdk, nginx;
  std::uint16_t plain_port = 0, tls_port = 0, sdk_port = 0, nginx_port = 0, nginx_tls_port = 0;
};

Servers& servers() {
  static Servers instance;
  return instance;
}

std::unique_ptr<Child> start_api(std::uint16_t port, const std::string& thumbprint) {
  std::vector<std::string> arguments = {
      "api", "serve", "--port", std::to_string(port), "--pairing-code", kPairingCode};
  if (!thumbprint.empty()) {
    arguments.push_back("--tls-cert-thumbprint");
    arguments.push_back(thumbprint);
  }
  return std::make_unique<Child>(TAMREL_PROGRAM, arguments, "Press Ctrl+C to stop.");
}

// The SDK server serves the card the gateway serves, read from the plain server.
void start_sdk_server() {
  const fs::path script =
      fs::path(TAMREL_SOURCE_DIR) / "tests" / "a2a_sdk" / "sdk_bench_server.mjs";
  if (!fs::exists(script.parent_path() / "node_modules" / "@a2a-js" / "sdk")) {
    std::cerr << "the A2A JS SDK is not installed (scripts/setup.sh); its figures are left out\n";
    return;
  }
  const std::string card =
      exchange(servers().plain_port, false, get_request("/.well-known/agent-card.json"));
  const fs::path card_file = fixture().dir / "gateway-card.json";
  std::ofstream(card_file) << card.substr(card.find("\r\n\r\n") + 4);
  servers().sdk = std::make_unique<Child>(
      "/usr/bin/node",
      std::vector<std::string>{script.string(), "--tasks", std::to_string(kStoredTasks), "--port",
                               "0", "--card", card_file.string()},
      "listening on http://127.0.0.1:");
  const std::string& line = servers().sdk->output();
  servers().sdk_port = static_cast<std::uint16_t>(std::atoi(line.c_str() + line.rfind(':') + 1));
}

// Every response must be the expected status; a refusal (a 429 above all) ends the run.
void expect_status(benchmark::State& state, const std::string& response, int expected) {
  if (status_of(response) != expected)
    state.SkipWithError(("unexpected answer: " + response.substr(0, 200)).c_str());
}

void run_requests(benchmark::State& state, std::uint16_t port, bool tls,
                  const std::function<std::string(int)>& request, int expected) {
  int i = state.thread_index();
  for (auto _ : state) {
    try {
      const std::string response = exchange(port, tls, request(i));
      expect_status(state, response, expected);
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
    }
    i += state.threads();
  }
  state.SetItemsProcessed(state.iterations());
}

// A new connection per request, and one kept-alive connection per client.
void register_health(const std::string& name, std::uint16_t port, bool tls,
                     const std::string& path) {
  benchmark::RegisterBenchmark(("Health/" + name).c_str(),
                               [port, tls, path](benchmark::State& state) {
                                 run_requests(
                                     state, port, tls, [&](int) { return get_request(path); }, 200);
                               })
      ->Threads(1)
      ->Threads(8)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  // With the header, and without it as wrk, curl and most HTTP/1.1 clients send it.
  for (const bool header : {true, false}) {
    benchmark::RegisterBenchmark(
        ((header ? "HealthKeepAlive/" : "HealthKeptNoHeader/") + name).c_str(),
        [port, tls, path, header](benchmark::State& state) {
          const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                      (header ? "Connection: keep-alive\r\n" : "") + "\r\n";
          try {
            KeptConnection connection(port, tls);
            for (auto _ : state) expect_status(state, connection.ask(request), 200);
          } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
          }
          state.SetItemsProcessed(state.iterations());
        })
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

// Debian's nginx serving a static file of the health answer's size, plain and TLS, with the
// same certificate; left out when it is not installed.
constexpr const char* kNginxProgram = "/usr/sbin/nginx";

void start_nginx() {
  if (!fs::exists(kNginxProgram)) {
    std::cerr << "nginx is not installed (scripts/setup.sh); its figures are left out\n";
    return;
  }
  const fs::path dir = fixture().dir / "nginx";
  fs::create_directories(dir / "www");
  std::ofstream(dir / "www" / "health.json") << R"({"ok":"true","service":"tamrel-api"})";
  servers().nginx_port = platform::free_loopback_port();
  servers().nginx_tls_port = platform::free_loopback_port();
  const fs::path pki = fixture().dir / "pki";
  const std::string d = dir.string();
  std::ofstream(dir / "nginx.conf")
      << "daemon off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
      << "events { worker_connections 4096; }\n"
      << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
      << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
      << "  scgi_temp_path " << d << "/scgi;\n"
      << "  server {\n    listen 127.0.0.1:" << servers().nginx_port << ";\n"
      << "    listen 127.0.0.1:" << servers().nginx_tls_port << " ssl;\n"
      << "    ssl_certificate " << (pki / "server.pem").string() << ";\n"
      << "    ssl_certificate_key " << (pki / "server.key").string() << ";\n"
      << "    root " << d << "/www;\n  }\n}\n";
  servers().nginx =
      std::make_unique<Child>(kNginxProgram,
                              std::vector<std::string>{"-c", (dir / "nginx.conf").string(), "-e",
                                                       (dir / "error.log").string()},
                              "");
  for (int attempt = 0;; ++attempt) {
    platform::Socket probe;
    if (!platform::connect_tcp_loopback(servers().nginx_tls_port, probe)) break;
    if (attempt == 100) fail("nginx did not start: see " + (dir / "error.log").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void register_throughput() {
  if (servers().nginx) {
    register_health("nginx-plain", servers().nginx_port, false, "/health.json");
    register_health("nginx-tls", servers().nginx_tls_port, true, "/health.json");
  }
  for (bool tls : {false, true}) {
    const std::string mode = tls ? "tls" : "plain";
    const std::uint16_t port = tls ? servers().tls_port : servers().plain_port;
    register_health(mode, port, tls, "/v1/health");
    for (int threads : {1, 8}) {
      benchmark::RegisterBenchmark(
          ("Agents1000/" + mode).c_str(),
          [port, tls](benchmark::State& state) {
            run_requests(
                state, port, tls, [](int) { return get_request("/v1/agents", auth_headers()); },
                200);
          })
          ->Threads(threads)
          ->Iterations(kAuthenticatedRequestsPerRun / threads)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

// In this process, on the same state root: how long dispatch keeps the gate for one request.
void register_gate_hold() {
  auto hold = [](benchmark::State& state, const std::function<HttpRequest()>& make) {
    ApiOptions options;
    options.pairing_code = kPairingCode;
    ApiConnectionContext context;
    for (auto _ : state) {
      HttpRequest request = make();
      const HttpResponse response = dispatch_api_request(std::move(request), options, context);
      if (response.status != 200)
        state.SkipWithError(("unexpected answer: " + response.body.substr(0, 200)).c_str());
    }
  };
  auto headers = [] {
    std::map<std::string, std::string> map = {
        {"host", "127.0.0.1"},
        {"authorization", "Bearer " + next_token()},
        {"x-tamrel-request-id", random_hex_id()},
        {"x-tamrel-timestamp", std::to_string(current_unix_seconds())}};
    return map;
  };
  benchmark::RegisterBenchmark("GateHold/Agents1000",
                               [=](benchmark::State& state) {
                                 hold(state, [&] {
                                   HttpRequest request;
                                   request.method = "GET";
                                   request.target = "/v1/agents";
                                   request.remote_address = "127.0.0.1";
                                   request.headers = headers();
                                   return request;
                                 });
                               })
      ->Iterations(kAuthenticatedRequestsPerRun / 4)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("GateHold/A2aGetTask",
                               [=](benchmark::State& state) {
                                 int i = 0;
                                 hold(state, [&] {
                                   HttpRequest request;
                                   request.method = "POST";
                                   request.target = "/a2a";
                                   request.remote_address = "127.0.0.1";
                                   request.headers = headers();
                                   request.headers["content-type"] = "application/json";
                                   request.headers["a2a-version"] = "1.0";
                                   request.body = get_task_body(i++ % kStoredTasks);
                                   return request;
                                 });
                               })
      ->Iterations(kAuthenticatedRequestsPerRun / 4)
      ->Unit(benchmark::kMicrosecond);
}

void register_a2a() {
  struct Server {
    std::string name;
    std::uint16_t port;
    bool authenticated;
    bool tls;
  };
  std::vector<Server> list = {{"tamrel", servers().plain_port, true, false},
                              {"tamrel-tls", servers().tls_port, true, true}};
  if (servers().sdk) list.push_back({"sdk", servers().sdk_port, false, false});
  for (const Server& server : list) {
    const std::uint16_t port = server.port;
    const bool tls = server.tls;
    if (!tls) {
      benchmark::RegisterBenchmark(
          ("A2aCard/" + server.name).c_str(),
          [port](benchmark::State& state) {
            run_requests(
                state, port, false, [](int) { return get_request("/.well-known/agent-card.json"); },
                200);
          })
          ->Threads(1)
          ->Threads(8)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
    const bool authenticated = server.authenticated;
    for (int threads : {1, 8}) {
      benchmark::RegisterBenchmark(
          ("A2aGetTask/" + server.name).c_str(),
          [port, tls, authenticated](benchmark::State& state) {
            run_requests(
                state, port, tls,
                [authenticated](int i) {
                  return post_request(
                      "/a2a", get_task_body(i % kStoredTasks),
                      "A2A-Version: 1.0\r\n" + (authenticated ? auth_headers() : std::string()));
                },
                200);
          })
          ->Threads(threads)
          ->Iterations(kAuthenticatedRequestsPerRun / threads)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

// Before a group of edge rows: deliveries drained, kEdgeRowsSeconds left in the minute, and
// every edge client seen once in it (so no row times a last-seen write).
void prepare_edge_minute(benchmark::State& state, bool fresh) {
  for (auto _ : state) {
    wait_for_deliveries();
    std::int64_t now = current_unix_seconds();
    // A fresh minute gives the rows after it the clients' whole allowance.
    if (60 - now % 60 < kEdgeRowsSeconds || (fresh && now % 60 > 1)) {
      std::this_thread::sleep_for(std::chrono::seconds(60 - now % 60 + 1));
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> touching;
    for (int t = 0; t < 8; ++t) {
      touching.emplace_back([&] {
        for (std::size_t i = next++; i < fixture().edge_tokens.size(); i = next++) {
          const std::string answer =
              exchange(servers().plain_port, false,
                       post_request("/a2a", get_task_body(0),
                                    "A2A-Version: 1.0\r\nAuthorization: Bearer " +
                                        fixture().edge_tokens[i] + "\r\n"));
          if (status_of(answer) != 200) state.SkipWithError("an edge client was refused");
        }
      });
    }
    for (std::thread& thread : touching) thread.join();
  }
}

// A JSON-RPC answer is a 200 either way: the body says whether it is the one wanted.
void expect_answer(benchmark::State& state, const std::string& response, const char* holds) {
  if (status_of(response) != 200 || response.find(holds) == std::string::npos)
    state.SkipWithError(("unexpected answer: " + response.substr(0, 300)).c_str());
}

std::string list_tasks_body() {
  return R"({"jsonrpc":"2.0","id":1,"method":"ListTasks","params":{"pageSize":50}})";
}

std::string send_message_body(int client, const std::string& target = "mailbox") {
  return R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":{"message":{"messageId":"bench-)" +
         std::to_string(client) + "-" + random_hex_id() +
         R"(","role":"ROLE_USER","parts":[{"text":"benchmark message"}]},)"
         R"("metadata":{"targetAgent":")" +
         target + "\"}}}";
}

// `threads` kept-alive clients through the A2A edge, each sending `request(i)` for its i-th
// request; every answer must hold `holds`.
// With `server_cpu`, the server's CPU time per request ("cpu_ms_per_request"): the threads
// start and end their loops together.
void register_edge_requests(const std::string& name, int threads, int iterations,
                            std::function<std::string(int)> request, const char* holds,
                            bool server_cpu = false) {
  const std::uint16_t port = servers().plain_port;
  benchmark::RegisterBenchmark(
      (name + "/tamrel").c_str(),
      [port, request, holds, server_cpu](benchmark::State& state) {
        const bool measures = server_cpu && state.thread_index() == 0;
        double cpu_before = 0;
        try {
          KeptConnection connection(port, false);
          if (measures) cpu_before = bench::process_cpu_ms(servers().plain->pid());
          int i = state.thread_index();
          for (auto _ : state) {
            expect_answer(state, connection.ask(request(i)), holds);
            i += state.threads();
          }
        } catch (const std::exception& failure) {
          state.SkipWithError(failure.what());
        }
        if (measures) {
          state.counters["cpu_ms_per_request"] =
              (bench::process_cpu_ms(servers().plain->pid()) - cpu_before) /
              static_cast<double>(state.iterations() * state.threads());
        }
        state.SetItemsProcessed(state.iterations());
      })
      ->Threads(threads)
      ->Iterations(iterations / threads)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

// JSON-RPC on /a2a, each request with the next edge client's token.
void register_edge_kept(const std::string& name, int threads, int iterations,
                        std::function<std::string(int)> body, const char* holds,
                        std::function<std::string()> headers = edge_auth_headers) {
  register_edge_requests(
      name, threads, iterations,
      [body, headers](int i) {
        return kept_post_request("/a2a", body(i), "A2A-Version: 1.0\r\n" + headers());
      },
      holds);
}

// The floor program with `threads` threads for kFloorSeconds: its messages per second.
void register_floor(int threads) {
  benchmark::RegisterBenchmark(
      ("HandoffFloor/threads:" + std::to_string(threads)).c_str(),
      [threads](benchmark::State& state) {
        for (auto _ : state) {
          state.PauseTiming();
          wait_for_deliveries();
          state.ResumeTiming();
          const bench::Run run =
              bench::run(TAMREL_HANDOFF_FLOOR,
                         {"--threads", std::to_string(threads), std::to_string(kFloorSeconds),
                          TAMREL_PROGRAM, "delivery-worker", "--request", "{request}"},
                         platform::environment_entries());
          state.counters["msg_per_s"] = std::atof(run.out.c_str());
        }
      })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

void register_edge_prepare(bool fresh = false) {
  benchmark::RegisterBenchmark(
      fresh ? "A2aEdgeMinute/fresh" : "A2aEdgeMinute/prepare",
      [fresh](benchmark::State& state) { prepare_edge_minute(state, fresh); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

// Appends `count` request ids of other clients to the replay cache, under its lock, as another
// server on the state root would; the server reads them when it takes its next id, which one
// request with an id brings about.
void store_request_ids(benchmark::State& state, int count) {
  for (auto _ : state) {
    const fs::path path = api_replay_cache_path();
    {
      const platform::FileLock lock = platform::FileLock::acquire(
          path.string() + ".lock",
          {std::chrono::steady_clock::now() + std::chrono::seconds(10), {}});
      if (!lock.held()) state.SkipWithError("could not lock the replay cache");
      std::string lines;
      const std::string now = std::to_string(current_unix_seconds());
      for (int i = 0; i < count; ++i)
        lines +=
            "bench-seed-" + std::to_string(i % 97) + "\t" + random_hex_id() + "\t" + now + "\n";
      if (!lines.empty()) {
        lines.pop_back();
        if (platform::append_line(path, lines)) state.SkipWithError("could not append ids");
      }
    }
    KeptConnection connection(servers().plain_port, false);
    expect_answer(state,
                  connection.ask(kept_post_request("/a2a", get_task_body(0),
                                                   "A2A-Version: 1.0\r\n" + edge_id_headers())),
                  "TASK_STATE_COMPLETED");
    std::size_t stored = 0;
    for (char c : read_file_text(path)) stored += c == '\n';
    state.counters["stored_ids"] = static_cast<double>(stored);
  }
}

// GetTask from one kept client, without and with a request id in turns (so that both see the
// same moment of the machine): the rate of each, timed apart.
void register_id_pair(int stored) {
  const std::uint16_t port = servers().plain_port;
  benchmark::RegisterBenchmark(
      ("A2aEdgeGetTaskIdPair/stored:" + std::to_string(stored)).c_str(),
      [port](benchmark::State& state) {
        using Clock = std::chrono::steady_clock;
        Clock::duration spent[2] = {};
        std::int64_t asked[2] = {0, 0};
        try {
          KeptConnection connection(port, false);
          int i = 0;
          for (auto _ : state) {
            const int with_id = i % 2;
            const std::string headers =
                "A2A-Version: 1.0\r\n" + (with_id ? edge_id_headers() : edge_auth_headers());
            const std::string request =
                kept_post_request("/a2a", get_task_body(i % kStoredTasks), headers);
            const auto start = Clock::now();
            const std::string answer = connection.ask(request);
            spent[with_id] += Clock::now() - start;
            ++asked[with_id];
            expect_answer(state, answer, "TASK_STATE_COMPLETED");
            ++i;
          }
        } catch (const std::exception& failure) {
          state.SkipWithError(failure.what());
        }
        for (int with_id : {0, 1}) {
          const double seconds = std::chrono::duration<double>(spent[with_id]).count();
          state.counters[with_id ? "with_id_per_s" : "without_id_per_s"] =
              seconds > 0 ? static_cast<double>(asked[with_id]) / seconds : 0;
        }
      })
      ->Iterations(2 * kIdRowRequests)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

// GetTask without and with request ids, in turns, as the stored ids build up; then GetTask and
// ListTasks with ids from 1 and 8 clients.
void register_request_ids() {
  register_edge_prepare(true);
  int stored = 0;
  for (int step : kStoredIdSteps) {
    const int added = step - stored;
    stored = step;
    benchmark::RegisterBenchmark(
        ("A2aEdgeStoreIds/stored:" + std::to_string(step)).c_str(),
        [added](benchmark::State& state) { store_request_ids(state, added); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    register_id_pair(step);
  }
  register_edge_prepare(true);
  for (int threads : {1, 8}) {
    register_edge_kept(
        "A2aEdgeGetTaskIdsKept", threads, kEdgeKeptRequestsPerRun,
        [](int i) { return get_task_body(i % kStoredTasks); }, "TASK_STATE_COMPLETED",
        edge_id_headers);
  }
  for (int threads : {1, 8}) {
    register_edge_kept(
        "A2aEdgeListTasksIdsKept", threads, kEdgeKeptRequestsPerRun,
        [](int) { return list_tasks_body(); }, "\"tasks\":[{", edge_id_headers);
  }
}

// kStampClients clients, added to the registry at once (as another process would) and not seen
// yet in the minute: each sends its first request of the minute, then each one that is not.
void register_first_of_minute() {
  benchmark::RegisterBenchmark(
      "A2aEdgeFirstOfMinute/prepare",
      [](benchmark::State& state) {
        for (auto _ : state) {
          Fixture& f = fixture();
          if (f.stamp_tokens.empty()) {
            std::vector<ApiClientRecord> added;
            for (int i = 0; i < kStampClients; ++i) {
              ApiClientRecord record;
              record.client_id = "cli_" + random_hex_bytes(8);
              const std::string token = format_access_token(record.client_id, random_hex_bytes(32));
              record.token_hash = access_verifier(token);
              record.node_id = kBenchNode;
              record.display_name = kBenchNodeName;
              record.scopes = "agents.read,messages.send";
              record.created_at = utc_timestamp();
              added.push_back(record);
              f.stamp_tokens.push_back(token);
            }
            update_api_clients([&added](std::vector<ApiClientRow>& rows) {
              for (const ApiClientRecord& record : added)
                rows.push_back(ApiClientRow{record, "", ""});
              return true;
            });
          }
          // Time left in the minute, so that both rows fall in it.
          const std::int64_t now = current_unix_seconds();
          if (60 - now % 60 < kEdgeRowsSeconds)
            std::this_thread::sleep_for(std::chrono::seconds(60 - now % 60 + 1));
        }
      })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  for (const char* name : {"A2aEdgeFirstOfMinute", "A2aEdgeNotFirstOfMinute"}) {
    register_edge_kept(
        std::string(name) + "/clients:" + std::to_string(kStampClients), 8, kStampClients,
        [](int i) { return get_task_body(i % kStoredTasks); }, "TASK_STATE_COMPLETED",
        stamp_auth_headers);
  }
}

// GetTask and ListTasks with 1 and 8 kept-alive clients, then SendMessage with 1 and 8 beside
// the floor with as many threads, in turns (the sends add tasks and leave workers running).
void register_a2a_edge() {
  register_edge_prepare();
  for (int threads : {1, 8}) {
    register_edge_kept(
        "A2aEdgeGetTaskKept", threads, kEdgeKeptRequestsPerRun,
        [](int i) { return get_task_body(i % kStoredTasks); }, "TASK_STATE_COMPLETED");
  }
  for (int threads : {1, 8}) {
    register_edge_kept(
        "A2aEdgeListTasksKept", threads, kEdgeKeptRequestsPerRun,
        [](int) { return list_tasks_body(); }, "\"tasks\":[{");
  }
  for (int threads : {1, 8}) {
    register_floor(threads);
    register_edge_prepare();
    register_edge_kept(
        "A2aEdgeSendMessageKept", threads, kEdgeSendsPerRun,
        [](int i) { return send_message_body(i); }, "TASK_STATE_WORKING");
    register_edge_prepare();
    register_edge_kept(
        "A2aEdgeSendMessageCodexKept", threads, kEdgeSendsPerRun,
        [](int i) { return send_message_body(i, "Bench Agent " + std::to_string(i % 50)); },
        "TASK_STATE_WORKING");
  }
}

// SendMessage to an agent by its exposed id (/a2a/agents/<id>/a2a, no target in the body) and
// the agent's card, at 10 and 10,000 registered agents: the registry is switched between them
// (the first side changing each round), each round in a fresh minute of the clients'
// allowance. The bench agents beside the others are restored to kRegisteredAgents at the end.
constexpr int kByIdRounds = 3;
constexpr int kByIdAgentCounts[] = {10, 10000};
constexpr double kByIdTarget = 0.9;

// The exposed id the by-id rows name, set by the step that switches the registry.
std::string by_id_target;

std::string kept_get_request(const std::string& path, const std::string& headers) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::string scoped_send_body(int client) {
  return R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":{"message":{"messageId":"bench-)" +
         std::to_string(client) + "-" + random_hex_id() +
         R"(","role":"ROLE_USER","parts":[{"text":"benchmark message"}]}}})";
}

std::string by_id_row_name(const char* what, int round, int agents) {
  return std::string(what) + "/round:" + std::to_string(round) +
         "/agents:" + std::to_string(agents);
}

// `agents` bench agents in the registry, and the first request after the change, which reads
// the registry and makes its keys, timed apart from the rows.
void switch_by_id_registry(benchmark::State& state, int agents) {
  for (auto _ : state) {
    wait_for_deliveries();
    set_bench_agent_count(agents);
    by_id_target = bench_target_exposed_id();
    const auto start = std::chrono::steady_clock::now();
    const std::string answer =
        exchange(servers().plain_port, false,
                 get_request("/a2a/agents/" + by_id_target + "/.well-known/agent-card.json",
                             edge_auth_headers()));
    state.counters["first_card_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    expect_answer(state, answer, "\"tamrelTargetId\"");
  }
}

void register_by_id_rows() {
  for (int round = 0; round < kByIdRounds; ++round) {
    benchmark::RegisterBenchmark(("A2aEdgeById/round:" + std::to_string(round) + "/fresh").c_str(),
                                 [](benchmark::State& state) { prepare_edge_minute(state, true); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    for (int side = 0; side < 2; ++side) {
      const int agents = kByIdAgentCounts[(round + side) % 2];
      benchmark::RegisterBenchmark(
          by_id_row_name("A2aEdgeById/setup", round, agents).c_str(),
          [agents](benchmark::State& state) { switch_by_id_registry(state, agents); })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      for (int threads : {1, 8}) {
        register_edge_requests(
            by_id_row_name("A2aEdgeCardById", round, agents), threads, kEdgeKeptRequestsPerRun,
            [](int) {
              return kept_get_request(
                  "/a2a/agents/" + by_id_target + "/.well-known/agent-card.json",
                  edge_auth_headers());
            },
            "\"tamrelTargetId\"", true);
      }
      for (int threads : {1, 8}) {
        register_edge_requests(
            by_id_row_name("A2aEdgeSendById", round, agents), threads, kEdgeSendsPerRun,
            [](int i) {
              return kept_post_request("/a2a/agents/" + by_id_target + "/a2a", scoped_send_body(i),
                                       "A2A-Version: 1.0\r\n" + edge_auth_headers());
            },
            "TASK_STATE_WORKING", true);
      }
    }
  }
  benchmark::RegisterBenchmark("A2aEdgeById/restore",
                               [](benchmark::State& state) {
                                 for (auto _ : state)
                                   register_bench_agents(kRegisteredAgents, true);
                               })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

// Keeps each run's figures beside the console's, for the table of targets.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      for (const char* counter : {"items_per_second", "msg_per_s", "with_id_per_s",
                                  "without_id_per_s", "cpu_ms_per_request"}) {
        const auto found = run.counters.find(counter);
        if (found == run.counters.end() || run.error_occurred) continue;
        const bool pair = std::string(counter).ends_with("id_per_s") ||
                          std::string(counter) == "cpu_ms_per_request";
        figures[run.benchmark_name() + (pair ? std::string("#") + counter : "")] =
            found->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> figures;
};

void print_edge_targets(const std::map<std::string, double>& figures) {
  // The first run whose name starts with `prefix` and ends with `ending`.
  const auto figure = [&](const std::string& prefix, const std::string& ending) {
    for (const auto& [name, value] : figures)
      if (name.starts_with(prefix) && name.ends_with(ending)) return value;
    return 0.0;
  };
  struct Row {
    std::string name;
    double ours, beside, target;
    const char* beside_what;
    bool no_ratio = false;
  };
  const double floor_1 = figure("HandoffFloor/threads:1/", "");
  const double floor_8 = figure("HandoffFloor/threads:8/", "");
  const bool floor_grows = floor_1 > 0 && floor_8 >= kFloorGrowthNeeded * floor_1;
  std::vector<Row> rows = {
      {"hand-off floor, 8 threads against 1", floor_8, floor_1, 0, "1 thread"},
  };
  for (const char* target : {"mailbox", "Codex agent"}) {
    const std::string prefix = std::string(target) == "mailbox" ? "A2aEdgeSendMessageKept/"
                                                                : "A2aEdgeSendMessageCodexKept/";
    for (int threads : {1, 8}) {
      const std::string n = std::to_string(threads);
      rows.push_back(
          {"SendMessage to the " + std::string(target) + " through the A2A edge, kept alive, " + n +
               (threads == 1 ? " client" : " clients") + ", beside the " + n + "-thread floor",
           figure(prefix, "threads:" + n), threads == 1 ? floor_1 : floor_8,
           threads == 1 ? 0 : kEdgeSendFloorTarget, "floor", !floor_grows});
    }
  }
  const std::vector<std::pair<std::string, std::string>> scaling = {
      {"GetTask", "A2aEdgeGetTaskKept/"},
      {"ListTasks", "A2aEdgeListTasksKept/"},
      {"GetTask with request ids", "A2aEdgeGetTaskIdsKept/"},
      {"ListTasks with request ids", "A2aEdgeListTasksIdsKept/"}};
  for (const auto& [what, prefix] : scaling)
    rows.push_back({what + " through the A2A edge, kept alive, 8 clients against 1",
                    figure(prefix, "threads:8"), figure(prefix, "threads:1"),
                    kEdgeReadScalingTarget, "1 client"});
  for (int step : kStoredIdSteps) {
    const std::string level = "/stored:" + std::to_string(step) + "/";
    rows.push_back({"GetTask with a request id against without, in turns, " + std::to_string(step) +
                        " ids stored before the pair",
                    figure("A2aEdgeGetTaskIdPair" + level, "#with_id_per_s"),
                    figure("A2aEdgeGetTaskIdPair" + level, "#without_id_per_s"), kRequestIdTarget,
                    "without id"});
  }
  const std::string clients = "/clients:" + std::to_string(kStampClients) + "/";
  rows.push_back({"1,000 clients' first requests of a minute against requests that are not first",
                  figure("A2aEdgeFirstOfMinute" + clients, ""),
                  figure("A2aEdgeNotFirstOfMinute" + clients, ""), kFirstOfMinuteTarget,
                  "not first"});
  // The by-id rows: the median of the rounds at 10,000 agents against that at 10.
  const auto median_of = [&](const char* what, int agents, int threads,
                             const std::string& counter = "") {
    std::vector<double> values;
    for (int round = 0; round < kByIdRounds; ++round) {
      const double value = figure(by_id_row_name(what, round, agents) + "/",
                                  "threads:" + std::to_string(threads) + counter);
      if (value > 0) values.push_back(value);
    }
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  for (const auto& [what, label] :
       {std::pair<const char*, const char*>{"A2aEdgeSendById", "SendMessage to an agent"},
        {"A2aEdgeCardById", "the agent's card"}}) {
    for (int threads : {1, 8}) {
      rows.push_back({std::string(label) + " by its exposed id through the A2A edge, kept alive, " +
                          std::to_string(threads) + (threads == 1 ? " client" : " clients") +
                          ", 10,000 against 10 agents (medians of " + std::to_string(kByIdRounds) +
                          " rounds)",
                      median_of(what, kByIdAgentCounts[1], threads),
                      median_of(what, kByIdAgentCounts[0], threads), kByIdTarget, "at 10"});
    }
  }
  std::printf("\n| figure | tamrel | beside | ratio | target | met |\n|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    if (row.ours <= 0 || row.beside <= 0) continue;  // not run (filtered out or failed)
    const double ratio = row.ours / row.beside;
    char target[32] = "";
    if (row.target > 0) std::snprintf(target, sizeof target, "at least %.1fx", row.target);
    if (row.no_ratio) {
      std::printf("| %s | %.0f req/s | %.0f (%s) | none: the floor did not grow | %s | |\n",
                  row.name.c_str(), row.ours, row.beside, row.beside_what, target);
      continue;
    }
    std::printf("| %s | %.0f req/s | %.0f (%s) | %.2fx | %s | %s |\n", row.name.c_str(), row.ours,
                row.beside, row.beside_what, ratio, target,
                row.target > 0 ? (ratio >= row.target ? "yes" : "no") : "");
  }
  if (!floor_grows && floor_1 > 0 && floor_8 > 0)
    std::printf(
        "\nThe hand-off floor did not grow with its threads (%.0f to %.0f msg/s, needs "
        "%.1fx): no SendMessage ratio is reported; pin the run to more cores.\n",
        floor_1, floor_8, kFloorGrowthNeeded);
  bool cpu_header = false;
  for (const char* what : {"A2aEdgeSendById", "A2aEdgeCardById"}) {
    for (int threads : {1, 8}) {
      const double many = median_of(what, kByIdAgentCounts[1], threads, "#cpu_ms_per_request");
      const double few = median_of(what, kByIdAgentCounts[0], threads, "#cpu_ms_per_request");
      if (many <= 0 || few <= 0) continue;
      if (!cpu_header) {
        std::printf(
            "\n| the server's CPU time per request (medians of %d rounds) | at 10,000 agents "
            "| at 10 | ratio |\n|---|---|---|---|\n",
            kByIdRounds);
        cpu_header = true;
      }
      std::printf("| %s by exposed id, %d %s | %.3f ms | %.3f ms | %.2fx |\n",
                  std::string(what) == "A2aEdgeSendById" ? "SendMessage" : "the agent's card",
                  threads, threads == 1 ? "client" : "clients", many, few, many / few);
    }
  }
}

// kB of VmHWM (peak) and VmRSS (current) from /proc/<pid>/status.
std::pair<long, long> resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long peak = 0, current = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) peak = std::atol(line.c_str() + 6);
    if (line.starts_with("VmRSS:")) current = std::atol(line.c_str() + 6);
  }
  return {peak, current};
}

// Registered first, so that the idle peak is that of a server that has served nothing else.
void register_memory() {
  for (bool tls : {false, true}) {
    benchmark::RegisterBenchmark(
        (std::string("Memory/") + (tls ? "tls" : "plain")).c_str(),
        [tls](benchmark::State& state) {
          const Child& child = tls ? *servers().tls : *servers().plain;
          const std::uint16_t port = tls ? servers().tls_port : servers().plain_port;
          for (auto _ : state) {
            const auto [idle_peak, idle_current] = resident_kb(child.pid());
            std::vector<platform::Socket> held(kHeldConnections);
            for (platform::Socket& socket : held)
              if (platform::connect_tcp_loopback(port, socket))
                state.SkipWithError("connect failed");
            // Idle connections wait in the server's parking, holding no worker.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const auto [held_peak, held_current] = resident_kb(child.pid());
            state.counters["idle_peak_kB"] = static_cast<double>(idle_peak);
            state.counters["idle_rss_kB"] = static_cast<double>(idle_current);
            state.counters["held_peak_kB"] = static_cast<double>(held_peak);
            state.counters["held_rss_kB"] = static_cast<double>(held_current);
          }
        })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

// 1,000 connections that each send one more byte of a request head (or of a TLS hello) every
// 5 s, while one legitimate client asks for /v1/health: the slowest of its answers, and the
// server's peak memory.
constexpr std::chrono::seconds kSlowClientPace{5};
constexpr int kSlowClientRounds = 3;

void register_slow_clients() {
  for (bool tls : {false, true}) {
    benchmark::RegisterBenchmark(
        (std::string("SlowClients/") + (tls ? "tls" : "plain")).c_str(),
        [tls](benchmark::State& state) {
          const Child& child = tls ? *servers().tls : *servers().plain;
          const std::uint16_t port = tls ? servers().tls_port : servers().plain_port;
          // A hello whose record header promises more than is ever sent.
          const std::string trickle =
              tls ? std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, 'x')
                  : "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " +
                        std::string(512, 'x');
          for (auto _ : state) {
            std::vector<platform::Socket> slow(kHeldConnections);
            for (platform::Socket& socket : slow)
              if (platform::connect_tcp_loopback(port, socket))
                state.SkipWithError("connect failed");
            double slowest_ms = 0;
            for (int round = 0; round < kSlowClientRounds; ++round) {
              const auto round_end = std::chrono::steady_clock::now() + kSlowClientPace;
              for (platform::Socket& socket : slow)
                (void)platform::socket_send(socket, trickle.data() + round, 1);
              while (std::chrono::steady_clock::now() < round_end) {
                const auto start = std::chrono::steady_clock::now();
                const std::string answer = exchange(port, tls, get_request("/v1/health"));
                const std::chrono::duration<double, std::milli> took =
                    std::chrono::steady_clock::now() - start;
                if (status_of(answer) != 200) state.SkipWithError("a legitimate request failed");
                slowest_ms = std::max(slowest_ms, took.count());
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
              }
            }
            state.counters["slowest_answer_ms"] = slowest_ms;
            state.counters["peak_kB"] = static_cast<double>(resident_kb(child.pid()).first);
          }
        })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void prepare() {
  Fixture& f = fixture();
  f.dir = fs::temp_directory_path() / ("tamrel-api-bench-" + random_hex_id());
  fs::create_directories(f.dir);
  setenv("LOCALAPPDATA", (f.dir / "state").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (f.dir / "config").c_str(), 1);
  setenv("PROGRAMDATA", (f.dir / "machine").c_str(), 1);
  setenv("TAMREL_EXE", TAMREL_PROGRAM, 1);
  // The servers inherit it: 1,000 held connections need more than the usual 1,024 files.
  raise_open_file_limit();
  f.thumbprint = make_certificates(f.dir);
  f.ca_file = (f.dir / "pki" / "ca.pem").string();
  register_bench_agents(kRegisteredAgents);
  issue_clients();
  issue_edge_clients();
  store_tasks();
  servers().plain_port = platform::free_loopback_port();
  servers().plain = start_api(servers().plain_port, "");
  servers().tls_port = platform::free_loopback_port();
  servers().tls = start_api(servers().tls_port, f.thumbprint);
  start_sdk_server();
  start_nginx();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    prepare();
  } catch (const std::exception& failure) {
    std::cerr << "api_server_bench: " << failure.what() << "\n";
    return 1;
  }
  register_memory();
  register_throughput();
  register_gate_hold();
  register_a2a();
  register_a2a_edge();
  register_request_ids();
  register_first_of_minute();
  register_by_id_rows();
  register_slow_clients();
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_edge_targets(reporter.figures);
  benchmark::Shutdown();
  servers() = Servers{};
  std::error_code ignored;
  fs::remove_all(fixture().dir, ignored);
  return 0;
}
