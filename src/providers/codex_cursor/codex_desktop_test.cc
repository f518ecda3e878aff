/*
 * Exercises the socket client and the delivery built on it against a fake desktop app and a fake
 * link opener. A test scripts the app's replies, runs a request or a whole delivery, and then
 * checks the returned texts, the frames the app collected and the opener's log. The evidence
 * strings are compared word for word in many places, so a change to their wording or order in the
 * send code shows up here. Fake apps within a test share one socket path, so each has to be gone
 * before the next is created.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/json_text.h"
#include "providers/codex_cursor/codex_desktop_ipc.h"
#include "providers/codex_cursor/codex_desktop_send.h"
#include "support/codex_fixtures.h"
#include "support/send_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeCodexDesktop;
using testing::read_file;
using testing::ScopedEnv;
using testing::SendStateRoot;

// The placeholder has to read exactly "requestId":"REQ", without spaces, or the client refuses the
// template.
constexpr const char* kInitializeTemplate =
    R"({"type":"request","requestId":"REQ","method":"initialize","version":0,"params":{"clientType":"tamrel"}})";

// A state root whose PATH holds the fake opener, and a socket path of the test's own.
class CodexDesktopTest : public ::testing::Test {
 protected:
  // The defaults would let a failing test hang for minutes: 200 s for a request and 100 s of owner
  // polling. These limits bound it to seconds, and the 20 ms interval lets the retry notice the
  // app soon after it starts listening.
  CodexDesktopTest() {
    options_.ipc.socket_path = state_.temp() / "codex-ipc";
    options_.ipc.connect_window = 5s;
    options_.ipc.request_timeout = 5s;
    options_.owner_poll_window = 10s;
    options_.owner_poll_interval = 20ms;
  }

  // The quotes in the body are there to show that the templates escape message text; the id and
  // display name come back in the steer metadata.
  DeliveryRequest request(const std::string& thread_id) const {
    DeliveryRequest request;
    request.message_id = "m-1";
    request.target.provider = "codex";
    request.target.provider_session_id = thread_id;
    request.target.display_name = "Helper";
    request.final_visible_body = "hello \"there\"";
    return request;
  }

  // A missing log means the opener never ran, so an empty result stands for "no link was opened".
  std::string opened() const {
    return fs::exists(state_.opener_log()) ? read_file(state_.opener_log()) : "";
  }

  // One request through a fresh connection, with the client's raw text.
  bool initialize_with_raw(std::chrono::milliseconds timeout, std::string& error,
                           std::string& raw) {
    CodexDesktopIpcClient client = connect_codex_desktop_ipc(options_.ipc, error);
    if (!client.connected) return false;
    return send_templated_ipc_request(client, kInitializeTemplate, "r1", "initialize", timeout,
                                      error, raw);
  }

  SendStateRoot state_;
  CodexDesktopSendOptions options_;
};

// The frame's length prefix is chosen apart from its body, which lets a case announce more bytes
// than it sends. 67108865 is one above kCodexFrameMaxBytes. The cut body has 13 bytes of an
// announced 40, so raw comes back as those 13 followed by 27 zero bytes. Text that is not JSON,
// and a response to another request id, are passed over, and the client goes on waiting until its
// 300 ms are spent.
TEST_F(CodexDesktopTest, BadFramesFailWithTheirTextsWithinTheDeadline) {
  struct Case {
    std::string reply;
    std::string error;
    std::string raw;
  };
  const std::string cut = R"({"type":"resp)";
  auto whole = [](const std::string& body) {
    return FakeCodexDesktop::frame_bytes(static_cast<std::uint32_t>(body.size()), body);
  };
  const std::vector<Case> cases = {
      {FakeCodexDesktop::frame_bytes(0, ""), "invalid Codex Desktop IPC frame length 0", "kept"},
      {FakeCodexDesktop::frame_bytes(67108865, ""),
       "invalid Codex Desktop IPC frame length 67108865", "kept"},
      {FakeCodexDesktop::frame_bytes(40, cut), "timed out waiting for Codex Desktop IPC frame",
       cut + std::string(40 - cut.size(), '\0')},
      {whole("not json"), "timed out waiting for Codex Desktop IPC frame", "kept"},
      {whole(R"({"type":"response","requestId":"someone-else","resultType":"success"})"),
       "timed out waiting for Codex Desktop IPC frame", "kept"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.error);
    FakeCodexDesktop::Options script;
    // The lambda refers to the loop's item, which outlives the app because the app is destroyed at
    // the end of each round.
    script.raw_reply = [&](const std::string&) { return item.reply; };
    FakeCodexDesktop app(options_.ipc.socket_path, script);
    std::string error;
    // A preset value tells "raw was left alone" apart from "raw was set to nothing".
    std::string raw = "kept";
    EXPECT_FALSE(initialize_with_raw(300ms, error, raw));
    EXPECT_EQ(error, item.error);
    EXPECT_EQ(raw, item.raw);
  }
}

// A result type counts as success regardless of case and surrounding blanks, so " Success "
// passes. Other results are quoted in the error, followed by the response itself, which is why
// just the start of the error is compared.
TEST_F(CodexDesktopTest, ResponsesAreMatchedAndJudgedByTheirResultType) {
  struct Case {
    std::string result;
    bool answer_without_id;
    bool ok;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {" Success ", false, true, ""},
      {" Success ", true, true, ""},
      {"error", false, false, "Codex Desktop IPC returned error for initialize: {"},
      {"", false, false, "Codex Desktop IPC returned unknown for initialize: {"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.result);
    FakeCodexDesktop::Options script;
    script.results["initialize"] = item.result;
    script.answer_without_id = item.answer_without_id;
    FakeCodexDesktop app(options_.ipc.socket_path, script);
    std::string error;
    std::string raw;
    EXPECT_EQ(initialize_with_raw(5s, error, raw), item.ok);
    EXPECT_EQ(error.substr(0, item.error_start.size()), item.error_start);
    EXPECT_EQ(json_string_field(raw, "type"), "response");
    // Frame 0 is the initialize request and frame 1 the client's answer to the discovery question.
    // The assertion on the size stops the test before frames[1] could be read out of range.
    std::vector<std::string> frames = app.finish();
    // The question was answered while the request waited, with its members in order.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(
        frames[1],
        R"({"type":"client-discovery-response","requestId":"d1","discoveryId":"x","method":"m","params":{"clientType":"tamrel","canHandle":false}})");
  }
  // Members that the question lacks are left out of the answer instead of being sent empty:
  // without requestId, discoveryId and method, only type and params remain.
  EXPECT_EQ(
      client_discovery_response(R"({"type":"client-discovery-request"})", "tamrel"),
      R"({"type":"client-discovery-response","params":{"clientType":"tamrel","canHandle":false}})");
}

TEST_F(CodexDesktopTest, ConnectAndTemplateRefusals) {
  std::string error;
  // No fake app exists yet, so the socket file is missing and the connect fails with error 2, the
  // system's "no such file or directory".
  CodexDesktopIpcClient client = connect_codex_desktop_ipc(options_.ipc, error);
  EXPECT_FALSE(client.connected);
  EXPECT_EQ(error, "failed to connect to Codex Desktop IPC pipe error=2");

  FakeCodexDesktop app(options_.ipc.socket_path, {});
  client = connect_codex_desktop_ipc(options_.ipc, error);
  ASSERT_TRUE(client.connected);
  std::string raw = "before";
  // A template without the placeholder is refused before anything is written, and raw is emptied
  // rather than left at "before".
  EXPECT_FALSE(
      send_templated_ipc_request(client, R"({"type":"request"})", "r1", "", 5s, error, raw));
  EXPECT_EQ(error, "internal IPC request template error");
  EXPECT_EQ(raw, "");
  // One byte over the limit is enough for a refusal. The empty frame list at the end shows that
  // neither this body nor the bad template reached the app.
  EXPECT_FALSE(write_ipc_frame(client, std::string(kCodexFrameMaxBytes + 1, 'x'), error,
                               std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(error, "Codex Desktop IPC frame too large");
  close_codex_desktop_ipc(client);
  // The second close checks that closing a closed client does no harm.
  close_codex_desktop_ipc(client);
  EXPECT_TRUE(app.finish().empty());
}

TEST_F(CodexDesktopTest, RunningThreadTakesASteerElseAStart) {
  {
    FakeCodexDesktop app(options_.ipc.socket_path, {});
    // The blanks around the id are trimmed before use, so both the evidence and the conversationId
    // say "t1".
    DeliveryResult result = send_to_codex_provider(request(" t1 "), options_);
    EXPECT_TRUE(result.accepted) << result.error;
    EXPECT_EQ(result.state, "accepted_by_provider");
    EXPECT_EQ(result.method_used, "codex_desktop_ipc_thread-follower-steer-turn");
    // The prefix runs straight from owner_found to send, which also shows that a successful probe
    // adds no owner_error.
    EXPECT_EQ(result.evidence.substr(0, 43), "thread_id=t1 owner_probe=owner_found send={");
    std::vector<std::string> frames = app.finish();
    std::string steer;
    // The probe and the send each put their own initialize request among the frames, so the steer
    // is looked up by method and not by position.
    for (const std::string& frame : frames) {
      if (json_string_field(frame, "method") == "thread-follower-steer-turn") steer = frame;
    }
    nlohmann::json parsed = nlohmann::json::parse(steer);
    const nlohmann::json& params = parsed["params"];
    EXPECT_EQ(params["conversationId"], "t1");
    EXPECT_EQ(params["input"][0]["text"], "hello \"there\"");
    EXPECT_EQ(params["restoreMessage"]["context"]["workspaceRoots"][0],
              fs::current_path().string());
    // Parsing the frame removed one layer of escaping; the backslashes still expected here belong
    // to the metadata text itself.
    EXPECT_EQ(params["restoreMessage"]["responsesapiClientMetadata"]["message_metadata"],
              "{\\\"source\\\":\\\"tamrel\\\",\\\"transport\\\":\\\"codex_desktop_ipc\\\","
              "\\\"message_id\\\":\\\"m-1\\\",\\\"target_agent\\\":\\\"Helper\\\","
              "\\\"target_thread_id\\\":\\\"t1\\\"}");
  }
  // History and steer are both refused, and only the start is left to succeed. The delivery is
  // accepted on its first send, so no link is opened.
  FakeCodexDesktop::Options refuses_steer;
  refuses_steer.results["thread-follower-steer-turn"] = "error";
  refuses_steer.results["thread-follower-load-complete-history"] = "no-owner";
  FakeCodexDesktop app(options_.ipc.socket_path, refuses_steer);
  DeliveryResult result = send_to_codex_provider(request("t1"), options_);
  EXPECT_TRUE(result.accepted) << result.error;
  EXPECT_EQ(result.method_used, "codex_desktop_ipc_thread-follower-start-turn");
  // Row A without an owner: the gate was bypassed by the accepted send.
  EXPECT_NE(result.evidence.find(" owner_error=Codex Desktop IPC returned no-owner: {"),
            std::string::npos);
  EXPECT_NE(result.evidence.find(" owner_probe_gate=bypassed_by_accepted_desktop_ipc_send send={"),
            std::string::npos);
  EXPECT_EQ(opened(), "");
}

// Since the history request succeeds, the owner counts as found. Both refusals then appear in one
// error, method_used stays at the bare transport name because no turn method won, and the thread
// is not opened.
TEST_F(CodexDesktopTest, OwnerThatRefusesBothRequestsIsRowBWithoutANudge) {
  FakeCodexDesktop::Options refuses;
  refuses.results["thread-follower-steer-turn"] = "error";
  refuses.results["thread-follower-start-turn"] = "error";
  FakeCodexDesktop app(options_.ipc.socket_path, refuses);
  DeliveryResult result = send_to_codex_provider(request("t1"), options_);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.state, "failed");
  EXPECT_EQ(result.method_used, "codex_desktop_ipc");
  EXPECT_EQ(result.error.substr(0, 97),
            "Codex Desktop IPC could not steer or start the target conversation. first_error=Codex "
            "Desktop IPC");
  EXPECT_EQ(result.evidence.substr(0, 71),
            "thread_id=t1 owner_probe=owner_found send=first_attempt={\"type\":\"respon");
  EXPECT_NE(result.evidence.find(" alternate_transport=disabled"), std::string::npos);
  EXPECT_EQ(opened(), "");
}

// With nothing listening, the probe and the first send fail on the same connect error. It shows up
// twice in the evidence, as owner_error and as first_send, because the send hands its detailed
// reason back in raw. The fake opener then fails with 2, which ends the delivery without any
// polling.
TEST_F(CodexDesktopTest, ClosedAppWhoseLinkCannotOpenIsRowC) {
  DeliveryResult result = send_to_codex_provider(request("t1/../x?y"), options_);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.error, "Codex Desktop IPC owner not available and hydration nudge failed");
  const std::string connect = "failed to connect to Codex Desktop IPC pipe error=2";
  EXPECT_EQ(
      result.evidence,
      "thread_id=t1/../x?y owner_probe=pipe_unavailable owner_error=" + connect +
          " first_send_error=failed to connect to Codex Desktop IPC pipe first_send=" + connect +
          " hydration=opening with xdg-open failed: 2 alternate_transport=disabled");
  // The id is encoded, so it adds no path or query to the link.
  EXPECT_EQ(opened(), "codex://threads/t1%2F..%2Fx%3Fy\n");
}

TEST_F(CodexDesktopTest, AppOpenedByTheLinkTakesTheRetryOrRefusesIt) {
  // The opener has to report success here, or the delivery would stop at the failed link as in the
  // test above.
  ScopedEnv opener_works("FAKE_OPENER_EXIT", "0");
  FakeCodexDesktop::Options after_open;
  // The app starts listening only once the link is in the opener's log. The first probe and send
  // therefore meet a missing socket, and the polling after the link finds the owner.
  after_open.listen_after_file = state_.opener_log();
  after_open.listen_after_text = "codex://threads/t1";
  {
    FakeCodexDesktop app(options_.ipc.socket_path, after_open);
    DeliveryResult result = send_to_codex_provider(request("t1"), options_);
    EXPECT_TRUE(result.accepted) << result.error << " " << result.evidence;
    EXPECT_EQ(result.method_used, "codex_desktop_ipc_thread-follower-steer-turn");
    EXPECT_NE(result.evidence.find("thread_id=t1 initial_owner_probe=owner_missing "
                                   "initial_owner_evidence=pipe_unavailable initial_owner_error="),
              std::string::npos);
    EXPECT_NE(result.evidence.find(" hydration=codex_thread_refresh_started "
                                   "post_hydration_owner=owner_found final_send={"),
              std::string::npos);
  }
  // The old log already holds the link; left in place, it would let the second app listen at once,
  // and the first probe could find an owner before any link was opened.
  fs::remove(state_.opener_log());
  after_open.results["thread-follower-steer-turn"] = "error";
  after_open.results["thread-follower-start-turn"] = "error";
  FakeCodexDesktop app(options_.ipc.socket_path, after_open);
  DeliveryResult result = send_to_codex_provider(request("t1"), options_);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.error.substr(0, 67),
            "Codex Desktop IPC could not steer or start the target conversation.");
  // The empty post_hydration_owner_error is expected: the last probe succeeded, and only the send
  // after it was refused.
  EXPECT_NE(result.evidence.find(" post_hydration_owner=owner_found "
                                 "post_hydration_owner_evidence=owner_found "
                                 "post_hydration_owner_error= final_send_error=Codex Desktop"),
            std::string::npos);
  EXPECT_EQ(result.evidence.substr(result.evidence.size() - 29), " alternate_transport=disabled");
}

// An app is listening on purpose: the absence of frames then proves that a blank id is rejected
// before any connection is used, not that there was nobody to talk to.
TEST_F(CodexDesktopTest, BlankThreadIdOpensNothing) {
  FakeCodexDesktop app(options_.ipc.socket_path, {});
  DeliveryResult result = send_to_codex_provider(request("  "), options_);
  EXPECT_EQ(result.error, "Codex target is missing provider_session_id");
  EXPECT_EQ(result.evidence,
            "provider=codex requires provider_session_id to be the Codex thread id");
  EXPECT_TRUE(app.finish().empty());
  EXPECT_EQ(opened(), "");
}

}  // namespace
}  // namespace tamrel
