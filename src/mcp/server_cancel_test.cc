// A cancelled tool call stops its work: the child processes it waits on end, and so do its
// waits and its network requests, so that the call behind it starts at once. Its own entries:
// the calls start processes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "cli/node_command.h"
#include "foundation/bounded_process.h"
#include "foundation/http_client.h"
#include "foundation/request_cancellation.h"
#include "foundation/state_paths.h"
#include "mcp/framing.h"
#include "mcp/request.h"
#include "mcp/server.h"
#include "registry/node_registry.h"
#include "support/mcp_replies.h"
#include "support/send_fixtures.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"
#include "support/test_seams.h"

namespace tamrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Hands out the first part, then the second once the test opens it.
class TwoParts : public std::streambuf {
 public:
  TwoParts(std::string first, std::string second)
      : first_(std::move(first)), second_(std::move(second)) {
    setg(first_.data(), first_.data(), first_.data() + first_.size());
  }
  void open_second() {
    const std::lock_guard lock(mutex_);
    opened_ = true;
    gate_.notify_all();
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    std::unique_lock lock(mutex_);
    if (given_) return traits_type::eof();
    gate_.wait_for(lock, std::chrono::seconds(30), [this] { return opened_; });
    given_ = true;
    setg(second_.data(), second_.data(), second_.data() + second_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string first_, second_;
  std::mutex mutex_;
  std::condition_variable gate_;
  bool opened_ = false;
  bool given_ = false;
};

std::string message(const std::string& id, const std::string& method,
                    const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0",)" + (id.empty() ? "" : R"("id":)" + id + ",") + R"("method":")" +
         method + R"(","params":)" + params + "}\n";
}

// The slow call is one minute of work the cancellation must cut short; the minute is a bound for
// a broken loop only.
TEST(McpServerCancel, ACancelledCallStopsItsWorkAndTheNextStartsAtOnce) {
  TempDir dir;
  ScopedEnv state("LOCALAPPDATA", dir.path().string());
  struct Case {
    std::string name;
    std::function<bool()> slow_work;  // true when the work was cut short
  };
  const Case cases[] = {
      {"child process",
       [] {
         BoundedProcessOptions options;
         options.executable = testing::fixture_program("test_child");
         options.expected_executable = options.executable;
         options.arguments = {"sleep:60000"};
         options.timeout_ms = 60000;
         options.environment_overrides = {{"ASAN_OPTIONS", "detect_leaks=0"}};
         const BoundedProcessResult result = run_bounded_process(options);
         return result.cancelled && result.elapsed_ms < 60000;
       }},
      {"wait", [] { return !sleep_unless_request_cancelled(std::chrono::minutes(1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::McpReplySink replies;
    std::string burst;
    for (int ping = 10; ping < 60; ++ping) burst += message(std::to_string(ping), "ping");
    TwoParts input(message("1", "tools/call"),
                   burst + message("", "notifications/cancelled", R"({"requestId":1})") +
                       message("2", "tools/call"));
    std::istream in(&input);
    const McpHostConfig config;
    bool cut_short = false;
    std::vector<std::string> ran;
    const auto handle = [&](const std::string& text) {
      const std::string id = text.substr(text.find(R"("id":)") + 5, 1);
      ran.push_back(id);
      if (id == "1") {
        input.open_second();
        cut_short = c.slow_work();
      }
      send_mcp_result(id, R"({"done":true})");
    };
    EXPECT_EQ(serve_mcp_input(in, config, handle), 0);
    EXPECT_TRUE(cut_short);
    EXPECT_EQ(ran, (std::vector<std::string>{"1", "2"}));
    const std::string text = replies.text();
    for (int ping = 10; ping < 60; ++ping) {
      EXPECT_NE(text.find(R"({"jsonrpc":"2.0","id":)" + std::to_string(ping) + R"(,"result":{}})"),
                std::string::npos)
          << ping;
    }
    EXPECT_EQ(text.find(R"("id":1,"result")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"jsonrpc":"2.0","id":2,"result":{"done":true}})"), std::string::npos);
  }
}

// Time-outs far beyond the guard below, so that only the cancel can end a network wait.
const HttpTimeouts kNeverTimingOut = {std::chrono::hours(1), std::chrono::hours(1),
                                      std::chrono::hours(1), std::chrono::hours(1)};
// Only keeps a call that does not hear its cancel from hanging the test.
constexpr std::chrono::seconds kCancelGuard{60};

// The tools' commands run as the command line runs them, node verify with time-outs no test
// waits out.
void run_commands_with_long_network_waits() {
  set_cli_command_runner_for_testing([](const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "node") {
      NodeVerifyOptions options;
      options.ssh_timeout_ms = 3600000;
      options.http_timeouts = kNeverTimingOut;
      return run_node_with_options(args, options);
    }
    return dispatch_command_line(args);
  });
}

// A call whose network request meets a listener that accepts and never answers, cancelled once
// the request has arrived there: the call is never answered, and the one behind it is, long
// before any time-out of the request could have ended it.
TEST(McpServerCancel, ACancelledCallsNetworkWaitEndsAndTheNextCallIsAnswered) {
  testing::SendStateRoot state;
  testing::TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv app_data("APPDATA", std::nullopt);
  ScopedEnv xdg_config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv xdg_data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv codex_home("CODEX_HOME", std::nullopt);
  ScopedEnv no_scan("TAMREL_A2A_DISCOVERY_DISABLE_LOCAL_SCAN", "1");
  set_a2a_card_fetch_timeouts_for_testing(&kNeverTimingOut);
  run_commands_with_long_network_waits();
  struct SeamReset {
    ~SeamReset() {
      set_a2a_card_fetch_timeouts_for_testing(nullptr);
      set_cli_command_runner_for_testing(nullptr);
    }
  } reset;

  struct Case {
    const char* name;
    nlohmann::json params;  // of the call that is cancelled
    bool tls;               // whether the listener meets a TLS hello or a plain request
  };
  const Case cases[] = {
      // The target is unknown, so its targeted discovery fetches the Agent Card of the listener.
      {"send with an Agent Card fetch",
       {{"name", "tamrel_send_message"},
        {"arguments", {{"to", "Nobody Known"}, {"body", "hello"}}},
        {"_meta", {{"threadId", "thread-cancel"}, {"senderName", "Caller"}}}},
       false},
      {"node verify with an HTTPS probe",
       {{"name", "tamrel_node_verify"}, {"arguments", {{"id", "silent-node"}}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SilentListener listener;
    ScopedEnv urls("TAMREL_A2A_DISCOVERY_URLS", listener.url());
    NodeRecord node;
    node.node_id = "silent-node";
    node.api_url = listener.url("https", "");
    node.enabled = true;
    write_nodes(nodes_registry_path(), {node});

    testing::McpReplySink replies;
    TwoParts input(message("1", "tools/call", c.params.dump()),
                   message("", "notifications/cancelled", R"({"requestId":1})") +
                       message("2", "tools/call", R"({"name":"tamrel_version"})"));
    std::istream in(&input);
    const McpHostConfig config;
    std::future<int> served = std::async(std::launch::async, [&] {
      return serve_mcp_input(
          in, config, [&config](const std::string& text) { handle_mcp_request(text, config); });
    });
    EXPECT_TRUE(listener.wait_for_bytes(kCancelGuard)) << "the call never reached the listener";
    input.open_second();
    if (served.wait_for(kCancelGuard) != std::future_status::ready) {
      ADD_FAILURE() << "the cancelled call still waits on the network";
      listener.release();
    }
    EXPECT_EQ(served.get(), 0);
    const std::string text = replies.text();
    EXPECT_NE(text.find(R"("id":2,"result":{"content":[{"type":"text","text":"Tamrel version)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(R"("id":1,)"), std::string::npos) << text;
    EXPECT_GE(listener.accepted(), 1u);
    // A cancelled verify is no verdict on the node.
    const std::vector<NodeRecord> after = load_nodes(nodes_registry_path());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].last_error, "");
    EXPECT_EQ(after[0].last_seen_at, "");
  }
}

}  // namespace
}  // namespace tamrel
