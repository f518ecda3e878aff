// Seeded fuzzing of the real `tamrel mcp-server` process: mutated tool arguments, ids and
// framings. The server must never crash (the sanitizers report to standard error), must answer
// exactly the requests the protocol answers, and may end only with its input-error line.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "foundation/json_text.h"
#include "foundation/text.h"
#include "mcp/framing.h"
#include "support/mcp_process.h"
#include "support/temp_dir.h"

namespace tamrel::testing {
namespace {

using nlohmann::json;

// Fixed, so a failure can be replayed; the counts keep the run to seconds under the sanitizers.
constexpr std::uint32_t kFuzzSeed = 17;
constexpr int kContentCases = 400;
constexpr int kFramingRuns = 12;
constexpr int kFramingMessagesPerRun = 16;

// The tools whose commands stay on this machine and end at once; discovery, sending, creating,
// renaming (its delay) and ssh verification are left out.
struct FuzzTool {
  const char* name;
  std::vector<const char*> arguments;
};
const std::vector<FuzzTool>& fuzz_tools() {
  static const std::vector<FuzzTool> kTools = {
      {"tamrel_whoami", {"register"}},
      {"tamrel_list_agents", {}},
      {"tamrel_status", {}},
      {"tamrel_version", {}},
      {"tamrel_node_list", {}},
      {"tamrel_node_add", {"id", "host", "sshUser", "key", "name", "alias"}},
      {"tamrel_registry_add_agent", {"name", "provider", "session", "node", "alias"}},
      {"tamrel_registry_add_node", {"id", "host", "user", "key", "name"}},
      {"no_such_tool", {"x"}},
  };
  return kTools;
}

class Fuzzer {
 public:
  explicit Fuzzer(std::uint32_t seed) : random_(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int percent) { return below(100) < percent; }

  json nested(int levels) {
    json value = "bottom";
    for (int i = 0; i < levels; ++i) value = i % 2 ? json::array({value}) : json{{"k", value}};
    return value;
  }

  json value() {
    switch (below(18)) {
      case 0:
        return "";
      case 1:
        return " \t ";
      case 2:
        return "--help";
      case 3:
        return "../../../../etc/passwd";
      case 4:
        return std::string("a\0b", 3);
      case 5:
        return "\xC3\xA9\xE2\x80\xAE\xF0\x9F\x98\x80";
      case 6:
        return std::string(static_cast<std::size_t>(below(20000)), 'x');
      case 7:
        return "vscode_native:session:../../x";
      case 8:
        return 0;
      case 9:
        return -1;
      case 10:
        return 1e308;
      case 11:
        return json::parse("18446744073709551615");
      case 12:
        return true;
      case 13:
        return nullptr;
      case 14:
        return json::array({1, "two", nullptr});
      case 15:
        return json::object();
      case 16:
        return nested(below(40));
      default:
        return "ok-" + std::to_string(below(1000));
    }
  }

  json id() {
    switch (below(10)) {
      case 0:
        return "s-" + std::to_string(below(100));
      case 1:
        return nullptr;
      case 2:
        return -7;
      case 3:
        return 1.5;
      case 4:
        return json{{"a", 1}};
      case 5:
        return json::array({1});
      case 6:
        return "";
      case 7:
        return json::parse("18446744073709551615");
      default:
        return below(100000);
    }
  }

  // A request as a host might send it, then changed by hand.
  std::string request() {
    json message = {{"jsonrpc", "2.0"}};
    if (!chance(10)) message["id"] = id();
    const int kind = below(10);
    if (kind == 0) {
      message["method"] = "initialize";
      message["params"] = {{"protocolVersion", value()}};
    } else if (kind == 1) {
      message["method"] = chance(50) ? "ping" : "tools/list";
    } else if (kind == 2) {
      message["method"] = chance(50) ? value() : json("notifications/initialized");
    } else {
      const FuzzTool& tool =
          fuzz_tools()[static_cast<std::size_t>(below(static_cast<int>(fuzz_tools().size())))];
      json arguments = json::object();
      for (const char* name : tool.arguments) {
        if (chance(80)) arguments[name] = value();
      }
      json params = {{"name", tool.name}};
      params["arguments"] = chance(90) ? arguments : value();
      if (chance(40)) params["_meta"] = chance(70) ? json{{"sessionId", value()}} : value();
      if (params["arguments"].is_object() && chance(10)) params["arguments"]["_meta"] = value();
      message["method"] = "tools/call";
      message["params"] = chance(95) ? params : value();
    }
    std::string text = message.dump();
    if (chance(30)) mutate_bytes(text);
    return text;
  }

  void mutate_bytes(std::string& text) {
    if (text.empty()) return;
    const std::size_t at = static_cast<std::size_t>(below(static_cast<int>(text.size())));
    switch (below(5)) {
      case 0:
        text[at] = static_cast<char>(below(256));
        break;
      case 1:
        text.erase(at, static_cast<std::size_t>(below(8) + 1));
        break;
      case 2:
        text.insert(at, text.substr(at, static_cast<std::size_t>(below(16) + 1)));
        break;
      case 3:
        text.insert(at, 1, "{}[]\",:\\"[below(8)]);
        break;
      default:
        text.resize(at);
        break;
    }
  }

  // One message in a damaged framing.
  std::string framed_message(const std::string& body) {
    std::string length = std::to_string(body.size());
    switch (below(12)) {
      case 0:
        length = std::to_string(body.size() + static_cast<std::size_t>(below(50)));
        break;
      case 1:
        length = std::to_string(body.size() / 2);
        break;
      case 2:
        length = "0";
        break;
      case 3:
        length = "16777217";
        break;
      case 4:
        length = "99999999999999999999999";
        break;
      case 5:
        length = "-1";
        break;
      case 6:
        length = " " + length + " ";
        break;
      case 7:
        return "Content-Length: " + length + "\r\nContent-Length: 2\r\n\r\n" + body;
      case 8:
        return "Content-Length: " + length + "\r\n" + body;  // no blank line
      case 9:
        return "\xEF\xBB\xBF" + body + "\r\n";
      case 10:
        return std::string("\0\0", 2) + body + "\n";
      default:
        break;
    }
    return "Content-Length: " + length + "\r\n\r\n" + body;
  }

 private:
  std::mt19937 random_;
};

// Standard error holds nothing, or only the server's own input-error line.
void expect_clean_end(const McpProcessOutcome& outcome, const std::string& label) {
  if (outcome.exit_code == 0) {
    EXPECT_EQ(outcome.stderr_text, "") << label;
  } else {
    EXPECT_EQ(outcome.exit_code, 1) << label << "\n" << outcome.stderr_text;
    EXPECT_TRUE(outcome.stderr_text.starts_with("Tamrel MCP input error: ")) << label << "\n"
                                                                             << outcome.stderr_text;
    EXPECT_EQ(std::count(outcome.stderr_text.begin(), outcome.stderr_text.end(), '\n'), 1)
        << label << "\n"
        << outcome.stderr_text;
  }
}

// The replies in standard output, framed or one per line; each must be a JSON-RPC reply.
std::vector<json> replies_of(const std::string& out, const std::string& label) {
  std::vector<json> replies;
  std::size_t at = 0;
  while (at < out.size()) {
    std::string text;
    if (out.compare(at, 16, "Content-Length: ") == 0) {
      const std::size_t end = out.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      const std::size_t length = std::stoul(out.substr(at + 16, end - at - 16));
      text = out.substr(end + 4, length);
      at = end + 4 + length;
    } else {
      const std::size_t end = out.find('\n', at);
      text = out.substr(at, end - at);
      at = end == std::string::npos ? out.size() : end + 1;
    }
    const json reply = json::parse(text, nullptr, false);
    EXPECT_TRUE(reply.is_object() && reply.value("jsonrpc", "") == "2.0" && reply.contains("id") &&
                (reply.contains("result") != reply.contains("error")))
        << label << "\n"
        << text;
    replies.push_back(reply);
  }
  return replies;
}

class McpFuzz : public ::testing::Test {
 protected:
  McpProcessOutcome serve(const std::string& input) {
    return run_tamrel_with_input(dir_, {"mcp-server"}, input);
  }

  TempDir dir_;
  ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv app_data_{"APPDATA", (dir_.path() / "AppData").string()};
};

// Line-framed requests with mutated ids, methods and arguments, each followed by a ping: every
// request whose text is a JSON object with an id that can be answered (a string, an integer or
// null) gets exactly one reply carrying that id, one with another id and a text that is no JSON
// object one error with a null id, a notification none, in turn. Each ping is answered once: in
// the order of the pings (answered as soon as they are read), and the others in theirs.
TEST_F(McpFuzz, MutatedRequestsAreAnsweredExactlyAsTheProtocolSays) {
  Fuzzer fuzzer(kFuzzSeed);
  std::string input;
  std::vector<std::string> expected_ids;
  std::vector<std::string> pong_ids;  // of every ping, the fuzzer's own included
  for (int i = 0; i < kContentCases; ++i) {
    std::string request = fuzzer.request();
    std::replace(request.begin(), request.end(), '\n', ' ');
    if (to_lower_ascii(request.substr(0, 15)) == "content-length:") continue;
    input += request + "\n";
    const std::string text = clean_mcp_input_text(request);
    const std::optional<json> parsed = parse_untrusted_json(text);
    if (parsed && parsed->is_object()) {
      if (parsed->contains("id")) {
        const json& id = parsed->at("id");
        const bool answerable = id.is_string() || id.is_number_integer() || id.is_null();
        const auto method = parsed->find("method");
        const bool ping = method != parsed->end() && *method == "ping";
        (ping ? pong_ids : expected_ids).push_back(answerable ? id.dump() : "null");
      }
    } else if (!trim_ascii(text).empty()) {
      expected_ids.push_back("null");  // a parse error or an invalid request, no id to answer
    }
    const std::string ping_id = "\"p" + std::to_string(i) + "\"";
    input += R"({"jsonrpc":"2.0","id":)" + ping_id + R"(,"method":"ping"})" + "\n";
    pong_ids.push_back(ping_id);
  }
  const McpProcessOutcome outcome = serve(input);
  EXPECT_EQ(outcome.exit_code, 0);
  expect_clean_end(outcome, "content");
  const std::vector<json> replies = replies_of(outcome.stdout_text, "content");
  ASSERT_EQ(replies.size(), expected_ids.size() + pong_ids.size());
  std::vector<std::string> ids;
  for (const json& reply : replies) ids.push_back(reply.value("id", json()).dump());
  // The answers are an interleaving of the two orders: fits[i][j] tells whether the first i
  // pongs and the first j other answers make up the first i + j replies.
  const std::size_t pongs = pong_ids.size();
  const std::size_t others = expected_ids.size();
  std::vector<std::vector<char>> fits(pongs + 1, std::vector<char>(others + 1, 0));
  fits[0][0] = 1;
  for (std::size_t i = 0; i <= pongs; ++i) {
    for (std::size_t j = 0; j <= others; ++j) {
      if (i > 0 && fits[i - 1][j] && ids[i + j - 1] == pong_ids[i - 1]) fits[i][j] = 1;
      if (j > 0 && fits[i][j - 1] && ids[i + j - 1] == expected_ids[j - 1]) fits[i][j] = 1;
    }
  }
  EXPECT_TRUE(fits[pongs][others]);
}

// Damaged framings: a message may go unanswered or swallow the next, and an oversized or
// overflowing length ends the server with its input error; nothing else may happen.
TEST_F(McpFuzz, DamagedFramingsEndOnlyAsTheServerSays) {
  Fuzzer fuzzer(kFuzzSeed + 1);
  for (int run = 0; run < kFramingRuns; ++run) {
    std::string input;
    for (int i = 0; i < kFramingMessagesPerRun; ++i) {
      const std::string body = fuzzer.chance(50) ? fuzzer.request()
                                                 : R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                                       R"(,"method":"ping"})";
      input += fuzzer.framed_message(body);
    }
    input += R"({"jsonrpc":"2.0","id":"last","method":"ping"})"
             "\n";
    const McpProcessOutcome outcome = serve(input);
    const std::string label = "run " + std::to_string(run);
    expect_clean_end(outcome, label);
    replies_of(outcome.stdout_text, label);
  }
}

}  // namespace
}  // namespace tamrel::testing
