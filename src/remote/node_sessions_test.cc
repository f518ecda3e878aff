// Mutated session inputs run in-process: every input ends with exit code 0 and one well-formed
// answer per frame, never an exception or a crash.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "remote/a2a_stdio_session.h"
#include "remote/relay_frames.h"
#include "remote/relay_session.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

using Json = nlohmann::json;

// A fixed seed makes each run produce the same inputs, so a failure can be repeated.
constexpr unsigned kSeed = 20261217;
constexpr int kInputsPerSession = 60;

// Pieces chosen to upset a parser in different ways: unbalanced brackets and quotes, a number
// beyond the range of a double, bytes that are not valid UTF-8, a member of the wrong type, and a
// newline that splits one frame into two.
const char* const kTokens[] = {"{",
                               "}",
                               "[",
                               "]",
                               "\"",
                               "\\",
                               "\\u0000",
                               "\n",
                               "null",
                               "true",
                               "1e999",
                               ":",
                               ",",
                               "\xFF",
                               "\xC3",
                               "\"type\":\"deliver\"",
                               "\"ok\":\"yes\"",
                               "\"target_provider\":\"tamrel_mailbox\"",
                               "../"};

// Applies one to four random edits at random places: overwrite a byte, erase up to 15, insert a
// token, repeat up to 31 bytes, or cut the text off.
std::string mutate(std::string text, std::mt19937& random) {
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < steps; ++i) {
    // The position may equal the length, which insert, erase and resize accept as the end; the
    // overwrite case has to exclude it.
    const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
    switch (random() % 5) {
      case 0:
        if (at < text.size()) text[at] = static_cast<char>(random() % 256);
        break;
      case 1:
        text.erase(at, random() % 16);
        break;
      case 2:
        text.insert(at, kTokens[random() % std::size(kTokens)]);
        break;
      case 3:
        text.insert(at, text.substr(at, random() % 32));
        break;
      default:
        text.resize(at);
        break;
    }
  }
  return text;
}

std::size_t non_blank_lines(const std::string& input) {
  std::size_t count = 0;
  for (const std::string& line : split_string(input, '\n')) count += is_blank(line) ? 0 : 1;
  return count;
}

std::vector<Json> output_objects(const std::string& output) {
  std::vector<Json> objects;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a bad line parses to a discarded value, which is no object, so
    // it shows up as a failed check and not as a throw.
    const Json value = Json::parse(line, nullptr, false);
    EXPECT_TRUE(value.is_object()) << line.substr(0, 200);
    objects.push_back(value);
  }
  return objects;
}

class NodeSessionMutations : public ::testing::Test {
 protected:
  // Members are built before the constructor body runs, so the state root is ready when the
  // directory is made below it.
  NodeSessionMutations() { std::filesystem::create_directories(state_.root() / "runtime"); }
  testing::SendStateRoot state_;
  // Deliveries reach a worker that ends at once; nothing real is started.
  testing::ScopedEnv exe_{"TAMREL_EXE", testing::fixture_program("fake_delivery_worker").string()};
  testing::ScopedEnv mode_{"TAMREL_FAKE_WORKER_MODE", "exit_0"};
};

TEST_F(NodeSessionMutations, RelaySessionAnswersEveryMutatedFrame) {
  RelayDeliverFrame upstream;
  upstream.request_id = "r-1";
  upstream.target = "Nobody";
  upstream.body = "hello";
  upstream.body_is_final_visible = true;
  upstream.sender_resolved = true;
  upstream.sender_agent = "Lead";
  // The copy differs in its id and names the mailbox provider, so the seed holds both an upstream
  // and a direct delivery.
  RelayDeliverFrame direct = upstream;
  direct.request_id = "r-2";
  direct.target_provider = "tamrel_mailbox";
  direct.target_provider_session_id = "tamrel_mailbox:default";
  const std::string seed = relay_hello_frame() + relay_deliver_frame(upstream) +
                           relay_deliver_frame(direct) + R"({"type":"ping","request_id":"p"})" +
                           "\n";
  RelaySessionOptions options;
  // Cuts every rate limit delay to one millisecond, so that the many sessions of this loop do not
  // add up to long waits.
  options.pipeline.rate_limit.delays.fill(std::chrono::milliseconds(1));

  std::mt19937 random(kSeed);
  for (int i = 0; i < kInputsPerSession; ++i) {
    const std::string input = mutate(seed, random);
    // The input is escaped because mutated bytes may be control characters that would garble the
    // failure message.
    SCOPED_TRACE(json_escape(input));
    std::istringstream in(input);
    std::ostringstream out;
    // Starts at a value that cannot pass for the expected exit code.
    int code = -1;
    try {
      code = run_relay_session(in, out, options);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "session threw: " << e.what();
      continue;
    }
    EXPECT_EQ(code, 0);
    const std::vector<Json> frames = output_objects(out.str());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().value("type", ""), "hello");
    std::size_t answers = 0;
    for (const Json& frame : frames) {
      const std::string type = frame.value("type", "");
      EXPECT_TRUE(type == "hello" || type == "error" || type == "deliver_result" ||
                  type == "upstream_message")
          << type;
      if (type != "upstream_message") ++answers;
    }
    // The session sends a hello of its own, which is the extra 1. Four non-blank input lines
    // therefore need five answers; upstream messages are left out of the count because they are
    // not replies to a frame.
    EXPECT_EQ(answers, 1 + non_blank_lines(input));
  }
}

TEST_F(NodeSessionMutations, A2aSessionAnswersEveryMutatedLineInJsonRpcForm) {
  const Json send = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "SendMessage"},
      {"params",
       {{"message",
         {{"messageId", "m-1"}, {"role", "ROLE_USER"}, {"parts", Json::array({{{"text", "hi"}}})}}},
        {"metadata", {{"tamrelTargetAgent", "Nobody"}, {"tamrelSenderId", "Lead"}}}}}};
  // The ids are a number in one request and a string in the other, so mutations start from both
  // forms.
  const std::string seed =
      send.dump() + "\n" + R"({"jsonrpc":"2.0","id":"x","method":"tasks/get","params":{}})" + "\n";

  std::mt19937 random(kSeed + 1);
  for (int i = 0; i < kInputsPerSession; ++i) {
    const std::string input = mutate(seed, random);
    SCOPED_TRACE(json_escape(input));
    std::istringstream in(input);
    std::ostringstream out;
    int code = -1;
    try {
      code = run_a2a_stdio_session(in, out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "session threw: " << e.what();
      continue;
    }
    EXPECT_EQ(code, 0);
    const std::vector<Json> answers = output_objects(out.str());
    // An upper bound and not an exact count: in JSON-RPC a request without an id is a notification
    // and gets no response, and a mutation can remove the id.
    EXPECT_LE(answers.size(), non_blank_lines(input));
    for (const Json& answer : answers) EXPECT_EQ(answer.value("jsonrpc", ""), "2.0");
  }
}

}  // namespace
}  // namespace tamrel
