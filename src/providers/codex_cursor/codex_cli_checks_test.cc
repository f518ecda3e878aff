// The Codex CLI adapter's checks that start no program: version text and candidate order, the
// app-server's response lines, the live upstream state paths and text tool calls.
#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "providers/codex_cursor/codex_app_server.h"
#include "providers/codex_cursor/codex_cli_send.h"
#include "providers/codex_cursor/codex_executable.h"
#include "support/send_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::SendStateRoot;

using Version = std::array<int32_t, 4>;

// Covers the two pure steps behind picking an executable: reading up to four numbers out of
// version text, and deciding which of two candidates is preferred.
TEST(CodexExecutable, VersionParseAndCandidateOrder) {
  const std::vector<std::pair<std::string, std::optional<Version>>> versions = {
      {"codex-cli 0.46.0\n", Version{0, 46, 0, 0}},
      {"2.", Version{2, 0, 0, 0}},
      {"v1.2.3.4.5", Version{1, 2, 3, 4}},
      {"build 7.x.9", Version{7, 0, 0, 0}},
      {"", std::nullopt},
      {"no digits here", std::nullopt},
  };
  for (const auto& [text, expected] : versions) {
    EXPECT_EQ(parse_codex_version(text), expected) << text;
  }

  auto candidate = [](Version version, std::string source, std::string path) {
    return CodexExecutableCandidate{path, std::move(source), version};
  };
  struct Order {
    CodexExecutableCandidate first, second;
  };
  // The preferred candidate stands first. In the first six rows it has the path "/z" against "/a",
  // so path order alone would choose the other one and the win has to come from the version or the
  // source. The last row ties on both and leaves the path to decide.
  const std::vector<Order> orders = {
      {candidate({0, 47, 0, 0}, "store:direct", "/z"), candidate({0, 46, 9, 9}, "local-bin", "/a")},
      {candidate({1, 0, 0, 1}, "path", "/z"), candidate({1, 0, 0, 0}, "local-bin", "/a")},
      {candidate({1, 0, 0, 0}, "path", "/z"), candidate({1, 0, 0, 0}, "programs:direct", "/a")},
      {candidate({1, 0, 0, 0}, "path", "/z"), candidate({1, 0, 0, 0}, "store:direct", "/a")},
      {candidate({1, 0, 0, 0}, "local-bin", "/z"), candidate({1, 0, 0, 0}, "path", "/a")},
      {candidate({1, 0, 0, 0}, "localappdata:nested", "/z"), candidate({1, 0, 0, 0}, "path", "/a")},
      {candidate({1, 0, 0, 0}, "path", "/A/codex"), candidate({1, 0, 0, 0}, "path", "/b/codex")},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.first.source + " " + order.first.path.string());
    EXPECT_TRUE(compare_codex_executable_candidates(order.first, order.second));
    // The reverse must be false as well, since sorting needs a strict order in which two
    // candidates cannot each come before the other.
    EXPECT_FALSE(compare_codex_executable_candidates(order.second, order.first));
  }
}

// Checks how a line is matched to the request it answers, with request id 1 throughout, and how an
// error answer is told from a result.
TEST(CodexAppServerLines, ResponseRules) {
  struct Case {
    std::string line;
    bool answers_one;
    bool error;
  };
  // The lines that must not match come close to it: id 12 begins with the same digit, "1" is a
  // string, one id sits below "params", and one line is no JSON. The note that contains error text
  // inside a string must still count as a result.
  const std::vector<Case> cases = {
      {R"({"id":1,"error":{"code":-32600,"message":"bad"}})", true, true},
      {R"({"error":{"code":1},"id":1})", true, true},
      {R"({"id":1,"result":{}})", true, false},
      {R"({"id": 1,"result":{"note":"\"error\":{\"code\":"}})", true, false},
      // Read as members: a "result" below the error, an error text that opens the line.
      {R"({"id":1,"error":{"code":1,"data":{"result":null}}})", true, true},
      {R"({"id":1,"error":null,"result":{}})", true, false},
      {R"({"id":12,"result":{}})", false, false},
      {R"({"id":"1","result":{}})", false, false},
      {R"({"method":"thread/status","params":{"id":1}})", false, false},
      {R"(not json "id":1)", false, false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.line);
    EXPECT_EQ(line_has_response_id(item.line, 1), item.answers_one);
    // The error column is compared just for lines that answer the request; for the others it is a
    // filler.
    if (item.answers_one) {
      EXPECT_EQ(is_app_server_error_line(item.line), item.error);
    }
  }
}

TEST(CodexCliHelpers, StatePathsToolCallsAndAppendRefusals) {
  SendStateRoot state;
  // The slash and the space turn into "_", while ":", ".", "-" and "_" stay, so the id yields a
  // single file name.
  EXPECT_EQ(codex_live_upstream_state_path("a/b c:d.e-f_g").filename(), "a_b_c:d.e-f_g.json");
  EXPECT_EQ(codex_live_upstream_state_path("").filename(), "unknown.json");
  EXPECT_EQ(codex_live_upstream_state_path("x").parent_path(),
            resolve_state_root() / "runtime" / "codex-live-upstream");
  // A blank thread id or a blank outbox path is enough to skip the write.
  EXPECT_FALSE(write_codex_live_upstream_state(" ", "/x").written);
  EXPECT_FALSE(write_codex_live_upstream_state("t", " ").written);

  struct Call {
    std::string text;
    bool found;
    std::string to, body;
  };
  // The second row skips an object with a blank body and takes the next one, whose target stays
  // empty: "Bob" is not carried over from the skipped object. Its body also holds a brace and an
  // escaped quote, which must not end the object early. The target is trimmed, the body is not.
  const std::vector<Call> calls = {
      {R"(mcp__tamrel.tamrel_send_message {"to":" Bob ","body":" hi "})", true, "Bob", " hi "},
      {R"(mcp__tamrel.tamrel_send_message {"to":"Bob","body":"  "} then {"body":"b}\"{"})", true,
       "", "b}\"{"},
      {R"(mcp__tamrel.tamrel_send_message {"to":"Bob"})", false, "", ""},
      {R"(mcp__tamrel.tamrel_send_message)", false, "", ""},
      {R"({"body":"before the name"})", false, "", ""},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.text);
    McpSendMessageCall found = find_mcp_send_message_call(call.text);
    EXPECT_EQ(found.found, call.found);
    EXPECT_EQ(found.to, call.to);
    EXPECT_EQ(found.body, call.body);
  }

  std::string error;
  const std::string box = (resolve_state_root() / "runtime" / "live-upstream-x.jsonl").string();
  EXPECT_FALSE(append_upstream_message(" ", "m", "t", "b", "n", "", error));
  EXPECT_EQ(error, "live upstream outbox path is empty");
  EXPECT_FALSE(append_upstream_message(box, "m", " ", "b", "n", "", error));
  EXPECT_EQ(error, "live upstream target is empty");
  EXPECT_FALSE(append_upstream_message(box, "m", "t", "", "n", "", error));
  EXPECT_EQ(error, "live upstream body is empty");
  // The three refusals come before the outbox writer is called, so no file has been created.
  EXPECT_FALSE(fs::exists(box));
  EXPECT_TRUE(append_upstream_message(box, "m", "t", "b", "n", " node-2 ", error));
  // The closing brace in the searched text shows that the node was trimmed and is the last member
  // of the line.
  EXPECT_NE(read_file(box).find("\"from_node\":\"node-2\"}"), std::string::npos);
}

}  // namespace
}  // namespace tamrel
