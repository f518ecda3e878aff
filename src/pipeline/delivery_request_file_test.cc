/*
 * Checks that a delivery request survives the trip to its file and back, that the readers turn
 * down what is not a request, and that the handoff picks its file names, its program and its early
 * refusal as expected. The tests work on real files: each makes a temporary folder or state root,
 * writes through the writer or by hand, then reads back through the public functions. One request
 * builder serves both the round trip and the refused callback, which changes the few fields it
 * depends on before use.
 */
#include "pipeline/delivery_request_file.h"

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "pipeline/delivery_handoff.h"
#include "support/fifo.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The values are chosen to strain the writer: the body mixes a quote, a backslash, a line feed, a
// tab and the control byte 0x01, and the two flags differ so that a swap would show.
DeliveryRequest sample_request() {
  DeliveryRequest request;
  request.test_id = "t1";
  request.message_id = "m1";
  request.target = testing::sendable_agent("Ada", "codex", "thread-1");
  request.target.public_agent_id.clear();  // derived again on the way out
  request.sender.resolved = true;
  request.sender.sender_agent = "Bob";
  request.sender.sender_reply_address = "thread-2";
  request.sender.sender_node = "local";
  request.sender.sender_source = "registry_name";
  request.sender.reason = "never written";
  request.final_visible_body = "q\" b\\ n\n t\t c\x01";
  request.requested_delivery_method = "A";
  request.source_context = "ctx";
  request.live_upstream_outbox_path = "/x";
  request.model_vendor = "v";
  request.model_id = "i";
  request.model_family = "f";
  request.callback_expected = true;
  request.strict = false;
  return request;
}

TEST(DeliveryRequestFile, RoundTripKeepsEveryMemberOnOneLine) {
  TempDir dir;
  // The folder "new" does not exist yet, so the writer has to make it.
  const fs::path path = dir / "new" / "req.json";
  const DeliveryRequest written = sample_request();
  write_delivery_request_file(path, written, "deliver");
  const std::string text = testing::read_file(path);
  // The first line feed is also the last byte, so the one inside the body must have been escaped.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_NE(text.find(R"("final_visible_body":"q\" b\\ n\n t\t c\u0001")"), std::string::npos);
  // Flags are written as the strings "true" and "false", not as JSON booleans, and the closing
  // brace shows that strict is the last member.
  EXPECT_NE(text.find(R"("callback_expected":"true","strict":"false"})"), std::string::npos);
  EXPECT_EQ(text.find("never written"), std::string::npos);

  std::string error;
  const DeliveryRequest read = read_delivery_request(path, error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(read.test_id, "t1");
  EXPECT_EQ(read.message_id, "m1");
  EXPECT_EQ(read.target.display_name, "Ada");
  EXPECT_EQ(read.target.delivery_binding, written.target.delivery_binding);
  // The builder cleared this id, so a filled one was derived on the way through the file.
  EXPECT_FALSE(read.target.public_agent_id.empty());
  EXPECT_TRUE(read.target.enabled && read.target.sendable);
  EXPECT_EQ(read.sender.sender_reply_address, "thread-2");
  EXPECT_TRUE(read.sender.reason.empty());
  EXPECT_EQ(read.final_visible_body, written.final_visible_body);
  EXPECT_EQ(read.model_family, "f");
  EXPECT_TRUE(read.callback_expected);
  EXPECT_FALSE(read.strict);
}

TEST(DeliveryRequestFile, FlagsAndBadFiles) {
  TempDir dir;
  struct FlagCase {
    std::string json_value;
    bool expected;
  };
  // A flag may be a JSON boolean or a string. Letter case and outer blanks do not count, so " TRUE
  // " is true, while "on" is not an accepted word and reads as false.
  for (const FlagCase& c : std::vector<FlagCase>{{"true", true},
                                                 {"\"1\"", true},
                                                 {"\"yes\"", true},
                                                 {"\" TRUE \"", true},
                                                 {"\"0\"", false},
                                                 {"\"no\"", false},
                                                 {"\"on\"", false}}) {
    write_file(dir / "f.json",
               R"({"type":"delivery_worker_request","strict":)" + c.json_value + "}");
    std::string error;
    EXPECT_EQ(read_delivery_request(dir / "f.json", error).strict, c.expected) << c.json_value;
  }
  // A wrong type, an empty file and text that is not JSON share one reason, so callers cannot tell
  // them apart by it.
  for (const std::string& bad : {std::string(R"({"type":"delivery_worker_result"})"),
                                 std::string(""), std::string("not json")}) {
    write_file(dir / "bad.json", bad);
    std::string error;
    read_delivery_request(dir / "bad.json", error);
    EXPECT_EQ(error, "request file is not a delivery_worker_request") << bad;
  }
  std::string error;
  read_delivery_request(dir / "missing.json", error);
  EXPECT_EQ(error, "could not open file: " + (dir / "missing.json").string());

  // A FIFO or a device is refused at once instead of blocking or reading without end.
  testing::make_fifo(dir / "fifo.json");
  for (const std::filesystem::path& odd : {dir / "fifo.json", std::filesystem::path("/dev/zero")}) {
    read_delivery_request(odd, error);
    EXPECT_EQ(error, "not a regular file: " + odd.string());
  }
  // One byte over the limit: 16 << 20 is 16777216, so this file has 16777217 bytes and the size is
  // the reason given, not the missing JSON.
  write_file(dir / "huge.json", std::string(kMaxDeliveryRequestFileBytes + 1, ' '));
  read_delivery_request(dir / "huge.json", error);
  EXPECT_EQ(error, "file exceeds 16777216 bytes: " + (dir / "huge.json").string());

  // The full reader would refuse this type, yet the attribution reader still gives the ids, so a
  // failed delivery can be tied to its callback. A missing file gives empty fields.
  write_file(dir / "wrong.json",
             R"({"type":"x","test_id":"tok","message_id":"m","source_context":"c"})");
  const DeliveryRequest attribution = read_delivery_request_attribution(dir / "wrong.json");
  EXPECT_EQ(attribution.test_id, "tok");
  EXPECT_EQ(attribution.source_context, "c");
  EXPECT_TRUE(read_delivery_request_attribution(dir / "missing.json").message_id.empty());
}

TEST(DeliveryHandoff, FileNamesAndProgramLookup) {
  testing::SendStateRoot state;
  EXPECT_EQ(delivery_request_file_name("abc/def ghi").filename(),
            "tamrel-delivery-worker-abc-def-ghi.json");
  // One accented letter is two bytes in UTF-8 and each byte becomes a hyphen, which makes three
  // with the one that ends the prefix.
  EXPECT_EQ(delivery_request_file_name("\xc3\xa9").filename(), "tamrel-delivery-worker---.json");
  {
    // The variable's value is trimmed and used even though no such program exists.
    testing::ScopedEnv exe("TAMREL_EXE", "  /no/such/tamrel  ");
    EXPECT_EQ(locate_cli_executable(), "/no/such/tamrel");
  }
  // A blank value counts as unset, and the running program's own path is used.
  testing::ScopedEnv blank("TAMREL_EXE", "   ");
  EXPECT_EQ(locate_cli_executable(), fs::read_symlink("/proc/self/exe").string());

  // A host program never runs a delivery: `tamrel` beside it does, else the user's copy.
  TempDir bin;
  write_file(bin / "tamrel-user-broker", "");
  // The lookup is tried in three steps: with neither copy present the bare name comes back, then
  // the installed copy, then the one beside the host, which wins over the installed one.
  const fs::path installed = resolve_state_root() / "bin" / "tamrel";
  EXPECT_EQ(locate_cli_executable_for(bin / "tamrel-user-broker"), "tamrel");
  write_file(installed, "");
  EXPECT_EQ(locate_cli_executable_for(bin / "tamrel-api-service"), installed.string());
  write_file(bin / "tamrel", "");
  for (const char* host : {"tamrel-user-broker", "tamrel-api-service", "tamrel-relay"})
    EXPECT_EQ(locate_cli_executable_for(bin / host), (bin / "tamrel").string()) << host;
  // Host names must match whole: this one only begins like a host's, so its own path comes back
  // although "tamrel" lies beside it.
  write_file(bin / "tamrel-user-broker-old", "");
  EXPECT_EQ(locate_cli_executable_for(bin / "tamrel-user-broker-old"),
            (bin / "tamrel-user-broker-old").string());
}

TEST(DeliveryHandoff, UnboundExactCallbackStartsNothingAndRemovesItsFile) {
  testing::SendStateRoot state;
  DeliveryRequest request = sample_request();
  request.message_id = "cb1";
  // The source is recognised in spite of its outer blanks, but the context cannot be bound to an
  // operation, so the handoff ends in a binding failure and leaves no request file behind.
  request.sender.sender_source = "  antigravity_cli_exact_response_callback ";
  request.source_context = "no prefix";
  const DeliveryResult result = hand_off_delivery(request);
  EXPECT_EQ(result.state, "delivery_supervisor_binding_failed");
  EXPECT_EQ(result.error, "Antigravity CLI callback attribution is incomplete");
  EXPECT_FALSE(fs::exists(delivery_request_file_name("cb1")));
}

}  // namespace
}  // namespace tamrel
