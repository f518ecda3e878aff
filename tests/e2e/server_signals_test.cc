// SIGTERM, SIGINT and SIGHUP (a closed terminal) stop the servers the way their own stop does:
// the program drains, writes what is pending and ends with 0; a second signal during the stop
// ends it at once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

#include "api/api_clients.h"
#include "foundation/api_credentials.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "platform/net.h"
#include "support/api_env.h"
#include "support/api_server_thread.h"
#include "support/server_process.h"

namespace tamrel {
namespace {

constexpr const char* kCode = "tpc-11111111-22222222-33333333";
constexpr const char* kApiReady = "Press Ctrl+C to stop.";

class ServerSignals : public ::testing::Test {
 protected:
  testing::ApiTestEnv env;

  // The program beside `tamrel` (or `tamrel` itself), with the test's state root.
  std::unique_ptr<testing::ServerProcess> start(const std::string& name, const std::string& program,
                                                std::vector<std::string> args,
                                                const std::string& ready_text = kApiReady) {
    testing::ServerProcessOptions options;
    options.argv = {(testing::tamrel_program().parent_path() / program).string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.environment = {{"TAMREL_EXE", testing::tamrel_program().string()}};
    options.ready_text = ready_text;
    options.output_dir = env.dir / "out";
    options.name = name;
    return std::make_unique<testing::ServerProcess>(options);
  }

  static std::string url(std::uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // Enrolls `node` at `path` (a relay enrolls nodes at its register route) and gives its access
  // token.
  static std::string enroll(std::uint16_t port, const std::string& node,
                            const std::string& path = "/v1/pairings/accept") {
    const testing::CurlResult r = testing::run_curl(
        {"-X", "POST", "-H", "Content-Type: application/json", "-H",
         std::string("X-Tamrel-Pairing-Code: ") + kCode, "--data-binary",
         R"({"node_id":")" + node + R"(","api_url":"https://n.example:1"})", url(port, path)});
    EXPECT_EQ(r.status, 200) << r.output;
    return json_string_field(r.body, "access_token");
  }

  static std::string last_seen_of(const std::string& node) {
    for (const ApiClientRecord& client : read_api_clients())
      if (client.node_id == node) return client.last_seen_at;
    return "(no client)";
  }
};

std::string exit_words(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return std::string("killed by ") + strsignal(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

// The first request of a client in a minute leaves its stamp pending for the coalesced write;
// the signal's stop writes it, in the API server and in both relays.
TEST_F(ServerSignals, EveryApiServerWritesThePendingStampAndEndsWithZeroOnEachSignal) {
  struct Server {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string enroll_path;
    std::string read_path;
  };
  const std::vector<Server> servers = {
      {"api", "tamrel", {"api", "serve"}, "/v1/pairings/accept", "/v1/agents"},
      {"relay-server", "tamrel", {"relay-server", "serve"}, "/v1/nodes/register", "/v1/nodes"},
      {"tamrel-relay", "tamrel-relay", {"serve"}, "/v1/nodes/register", "/v1/nodes"},
  };
  for (const Server& s : servers) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
      const std::string node = s.name + "-" + sigabbrev_np(signal);
      SCOPED_TRACE(node);
      const std::uint16_t port = platform::free_loopback_port();
      std::vector<std::string> args = s.args;
      args.insert(args.end(), {"--port", std::to_string(port), "--pairing-code", kCode});
      auto server = start(node, s.program, args);
      ASSERT_TRUE(server->ready()) << server->describe();
      const std::string token = enroll(port, node, s.enroll_path);
      ASSERT_FALSE(token.empty());
      const testing::CurlResult seen = testing::run_curl(
          {"-H", "Authorization: Bearer " + token, "-H", "X-Tamrel-Request-Id: " + random_hex_id(),
           "-H", "X-Tamrel-Timestamp: " + std::to_string(current_unix_seconds()),
           url(port, s.read_path)});
      ASSERT_EQ(seen.status, 200) << seen.output;
      server->send_signal(signal);
      const std::optional<int> status = server->wait_for_end();
      EXPECT_EQ(exit_words(status), "exit 0") << server->describe();
      EXPECT_NE(last_seen_of(node), "");
    }
  }
}

// A request whose head is in and whose body never comes holds the drain open; the second
// signal does not wait for it.
TEST_F(ServerSignals, ASecondSignalDuringAHeldOpenStopEndsApiServeAtOnce) {
  const std::uint16_t port = platform::free_loopback_port();
  auto server = start("held", "tamrel",
                      {"api", "serve", "--port", std::to_string(port), "--pairing-code", kCode});
  ASSERT_TRUE(server->ready()) << server->describe();
  platform::Socket held;
  ASSERT_FALSE(platform::connect_tcp_loopback(port, held));
  const std::string head =
      "POST /v1/pairings/accept HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n{";
  ASSERT_EQ(platform::socket_send(held, head.data(), head.size()).count,
            static_cast<long long>(head.size()));
  // Answered after the held head was handed on: the parking takes arrivals in order.
  ASSERT_EQ(testing::run_curl({url(port, "/v1/health")}).status, 200);
  server->send_signal(SIGTERM);
  // The stop has begun once the listener is closed.
  for (int attempt = 0; attempt < 3000; ++attempt) {
    platform::Socket probe;
    if (platform::connect_tcp_loopback(port, probe)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server->send_signal(SIGTERM);
  EXPECT_EQ(exit_words(server->wait_for_end()), "killed by Terminated") << server->describe();
}

TEST_F(ServerSignals, A2aServeEndsWithZeroOnEachSignal) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = std::string("a2a-") + sigabbrev_np(signal);
    SCOPED_TRACE(name);
    const std::uint16_t port = platform::free_loopback_port();
    auto server =
        start(name, "tamrel", {"a2a", "serve", "--no-auth", "--port", std::to_string(port)},
              "A2A HTTP auth:");
    ASSERT_TRUE(server->ready()) << server->describe();
    server->send_signal(signal);
    EXPECT_EQ(exit_words(server->wait_for_end()), "exit 0") << server->describe();
  }
}

}  // namespace
}  // namespace tamrel
