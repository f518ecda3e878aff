// A cancelled tool call stops its work: the child processes it waits on end, and so do its
// waits, so that the call behind it starts at once. Its own entries: the calls start processes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/bounded_process.h"
#include "foundation/request_cancellation.h"
#include "mcp/framing.h"
#include "mcp/request.h"
#include "mcp/server.h"
#include "support/mcp_replies.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace tamrel
