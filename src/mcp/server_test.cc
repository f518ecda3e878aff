#include "mcp/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "mcp/framing.h"
#include "mcp/request.h"
#include "mcp/server_log.h"
#include "support/mcp_replies.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(McpServer, StateThatCannotBePreparedEndsTheServerSilently) {
  TempDir dir;
  testing::write_file(dir / "blocked", "");  // a file where the state root's parent must be
  ScopedEnv state("LOCALAPPDATA", (dir / "blocked").string());
  ScopedEnv temp("TEMP", (dir / "temp").string());
  std::istringstream in("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  std::ostringstream out;
  std::streambuf* saved_in = std::cin.rdbuf(in.rdbuf());
  std::streambuf* saved_out = std::cout.rdbuf(out.rdbuf());
  const int code = run_mcp_server({"mcp-server"});
  std::cin.rdbuf(saved_in);
  std::cout.rdbuf(saved_out);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.str(), "");
  const std::string log = testing::read_file(dir / "temp" / "Tamrel" / "logs" / "mcp-server.jsonl");
  EXPECT_NE(log.find("\"event\":\"state_directories_failed\""), std::string::npos) << log;
  EXPECT_EQ(log.find("process_exit"), std::string::npos);
}

std::string line(const std::string& id, const std::string& method,
                 const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0",)" + (id.empty() ? "" : R"("id":)" + id + ",") + R"("method":")" +
         method + R"(","params":)" + params + "}\n";
}

std::string pong(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})" + "\n";
}

// Input in parts: each part after the first is given out only once the test opens it, so that
// what the server reads while a request runs is the test's choice, not the scheduler's.
class GatedInput : public std::streambuf {
 public:
  explicit GatedInput(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  void open_next() {
    const std::lock_guard lock(mutex_);
    ++opened_;
    gate_.notify_all();
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    std::unique_lock lock(mutex_);
    if (next_ >= parts_.size()) return traits_type::eof();
    // Bounded: a test that never opens ends the input instead of hanging.
    gate_.wait_for(lock, std::chrono::seconds(30), [this] { return next_ <= opened_; });
    std::string& part = parts_[next_++];
    setg(part.data(), part.data(), part.data() + part.size());
    return part.empty() ? underflow() : traits_type::to_int_type(*gptr());
  }

 private:
  std::mutex mutex_;
  std::condition_variable gate_;
  std::vector<std::string> parts_;
  std::size_t next_ = 0;
  std::size_t opened_ = 0;
};

// A slow call does not hold back a ping read while it runs or while calls wait behind it, and a
// cancellation of the call means its answer is not sent. A call that is cancelled while it still
// waits never runs.
TEST(McpServerLoop, PingAndCancellationAreHeardWhileACallRuns) {
  TempDir dir;
  ScopedEnv state("LOCALAPPDATA", dir.path().string());
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    std::string awaited;           // what the call waits for before it answers
    std::vector<std::string> ids;  // of the calls that ran
    std::string replies;
  };
  const std::string done = R"(,"result":{"done":true}})";
  const Case cases[] = {
      {"pings",
       {line("1", "tools/call"), line("2", "ping") + line("3", "ping")},
       pong("3"),
       {"1"},
       pong("2") + pong("3") + R"({"jsonrpc":"2.0","id":1)" + done + "\n"},
      {"call whose method is written with an escape",
       {line("1", R"(tools\/call)"), line("2", "ping") + line("3", "ping")},
       pong("3"),
       {"1"},
       pong("2") + pong("3") + R"({"jsonrpc":"2.0","id":1)" + done + "\n"},
      {"ping in the same write as calls not yet begun",
       {line("1", "tools/call") + line("2", "tools/call") + line("3", "ping")},
       pong("3"),
       {"1", "2"},
       pong("3") + R"({"jsonrpc":"2.0","id":1)" + done + "\n" + R"({"jsonrpc":"2.0","id":2)" +
           done + "\n"},
      {"running call cancelled",
       {line("5", "tools/call"),
        line("", "notifications/cancelled", R"({"requestId":5})") + line("6", "ping")},
       pong("6"),
       {"5"},
       pong("6")},
      {"waiting call cancelled",
       {line("1", "tools/call"), line("5", "tools/call") +
                                     line("", "notifications/cancelled", R"({"requestId":5})") +
                                     line("6", "ping")},
       pong("6"),
       {"1"},
       pong("6") + R"({"jsonrpc":"2.0","id":1)" + done + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::McpReplySink sink;
    GatedInput gated(c.parts);
    std::istream in(&gated);
    const McpHostConfig config;
    std::vector<std::string> ran;
    bool heard = true;
    const auto handle = [&](const std::string& text) {
      const std::string id = text.substr(text.find(R"("id":)") + 5, 1);
      ran.push_back(id);
      if (text.find("/call") == std::string::npos) return handle_mcp_request(text, config);
      if (ran.size() == 1) {
        gated.open_next();
        heard = sink.wait_for(c.awaited);
      }
      send_mcp_result(id, R"({"done":true})");
    };
    EXPECT_EQ(serve_mcp_input(in, config, handle), 0);
    EXPECT_TRUE(heard);
    EXPECT_EQ(ran, c.ids);
    EXPECT_EQ(sink.text(), c.replies);
  }
}

// A request whose id cannot be matched to an answer is invalid: answered with id null.
TEST(McpServerLoop, IdsThatAreNoStringIntegerOrNullAreInvalid) {
  TempDir dir;
  ScopedEnv state("LOCALAPPDATA", dir.path().string());
  testing::McpReplySink sink;
  const McpHostConfig config;
  const std::string invalid =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"
      "\n";
  struct Case {
    std::string id, reply;
  };
  const Case cases[] = {
      {"[1]", invalid},       {R"({"n":1})", invalid},
      {"true", invalid},      {"1.5", invalid},
      {"1e3", invalid},       {R"("a")", pong(R"("a")")},
      {"-7", pong("-7")},     {"18446744073709551616", pong("18446744073709551616")},
      {"null", pong("null")},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    handle_mcp_request(line(c.id, "ping"), config);
    const std::string replies = sink.text();
    EXPECT_EQ(replies.substr(seen), c.reply);
    seen = replies.size();
  }
}

// The log is kept open between lines; a line still lands in the file its state root names
// after the file was moved aside (rotation by another server) or the root changed.
TEST(McpServerLog, LinesFollowTheFileAndTheStateRoot) {
  TempDir dir;
  ScopedEnv first_root("LOCALAPPDATA", (dir / "one").string());
  const std::filesystem::path log = dir / "one" / "Tamrel" / "logs" / "mcp-server.jsonl";
  append_mcp_server_log("first", nullptr);
  std::filesystem::rename(log, dir / "moved.jsonl");
  append_mcp_server_log("second", nullptr);
  EXPECT_NE(testing::read_file(dir / "moved.jsonl").find("\"event\":\"first\""), std::string::npos);
  const std::string kept = testing::read_file(log);
  EXPECT_EQ(kept.find("\"first\""), std::string::npos) << kept;
  EXPECT_NE(kept.find("\"event\":\"second\""), std::string::npos) << kept;

  std::filesystem::remove_all(dir / "one");
  append_mcp_server_log("third", nullptr);
  EXPECT_NE(testing::read_file(log).find("\"event\":\"third\""), std::string::npos);

  ScopedEnv second_root("LOCALAPPDATA", (dir / "two").string());
  append_mcp_server_log("fourth", nullptr);
  EXPECT_EQ(testing::read_file(log).find("fourth"), std::string::npos);
  EXPECT_NE(testing::read_file(dir / "two" / "Tamrel" / "logs" / "mcp-server.jsonl")
                .find("\"event\":\"fourth\""),
            std::string::npos);
}

// An output that notes what the MCP log holds when the first answer is written to it.
class LogWatchingOutput : public std::streambuf {
 public:
  explicit LogWatchingOutput(std::filesystem::path log) : log_(std::move(log)) {}
  std::string log_at_first_answer;
  std::string written;

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    note();
    written.append(data, static_cast<std::size_t>(size));
    return size;
  }
  int_type overflow(int_type c) override {
    note();
    if (!traits_type::eq_int_type(c, traits_type::eof())) written += traits_type::to_char_type(c);
    return c;
  }

 private:
  void note() {
    if (!written.empty()) return;
    std::error_code absent;
    log_at_first_answer =
        std::filesystem::exists(log_, absent) ? testing::read_file(log_) : std::string();
  }
  std::filesystem::path log_;
};

std::vector<std::string> events_of(const std::string& log) {
  std::vector<std::string> events;
  const std::string key = "\"event\":\"";
  for (auto at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    const auto start = at + key.size();
    events.push_back(log.substr(start, log.find('"', start) - start));
  }
  return events;
}

// The start's lines and the first request's are held and written together, but in their order
// and before the answer: a host that has its answer may end the server at once.
TEST(McpServerLog, StartLinesReachTheLogBeforeTheFirstAnswer) {
  TempDir dir;
  ScopedEnv state("LOCALAPPDATA", dir.path().string());
  const std::filesystem::path log = dir / "Tamrel" / "logs" / "mcp-server.jsonl";
  std::istringstream in(line("1", "tools/list") + line("2", "ping"));
  LogWatchingOutput out(log);
  std::streambuf* saved_in = std::cin.rdbuf(in.rdbuf());
  std::streambuf* saved_out = std::cout.rdbuf(&out);
  const int code = run_mcp_server({"mcp-server"});
  std::cin.rdbuf(saved_in);
  std::cout.rdbuf(saved_out);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(
      events_of(out.log_at_first_answer),
      (std::vector<std::string>{"process_entry", "host_config_resolved", "state_directories_ready",
                                "message_received", "request_received", "response_sent"}));
  EXPECT_NE(out.written.find(R"("name":"tamrel_whoami")"), std::string::npos);
  EXPECT_TRUE(out.written.ends_with(pong("2"))) << out.written;
  const std::vector<std::string> all = events_of(testing::read_file(log));
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all[6], "message_received");
  EXPECT_EQ(all[9], "stdin_closed");
  EXPECT_EQ(all[10], "process_exit");
}

// A host waiting for the readiness marker may end the server once it sees it: what was held is
// in the log by then, and a line after the hold is written at once.
TEST(McpServerLog, HeldLinesAreWrittenBeforeTheReadinessMarker) {
  TempDir dir;
  ScopedEnv state("LOCALAPPDATA", dir.path().string());
  const std::filesystem::path log = dir / "Tamrel" / "logs" / "mcp-server.jsonl";
  McpHostConfig config;
  config.ready_file = dir / "ready.json";
  {
    const McpServerLogHold hold;
    append_mcp_server_log("first", nullptr);
    append_mcp_server_log("second", &config);
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_TRUE(publish_mcp_readiness_marker(config));
    EXPECT_EQ(events_of(testing::read_file(log)),
              (std::vector<std::string>{"first", "second", "readiness_marker_published"}));
  }
  append_mcp_server_log("after", nullptr);
  EXPECT_EQ(events_of(testing::read_file(log)).back(), "after");
}

TEST(McpServer, SelfTestVerdict) {
  const std::string complete =
      "Content-Length: 9\r\n\r\n{\"id\":1}{\"id\":2}{\"id\":3} tamrel_whoami tamrel_list_agents "
      "tamrel_send_message tamrel_create_agent tamrel_version";
  EXPECT_TRUE(mcp_self_test_passed(0, complete));
  EXPECT_FALSE(mcp_self_test_passed(1, complete));
  std::string without_create = complete;
  without_create.erase(without_create.find("tamrel_create_agent"), 19);
  EXPECT_FALSE(mcp_self_test_passed(0, without_create));
}

}  // namespace
}  // namespace tamrel
