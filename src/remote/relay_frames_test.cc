/*
 * Tests the relay frame functions with GoogleTest: the exact text of the writers, the way back
 * through the readers, malformed lines, and the bounds of file ids. The tests share no state and
 * can run in any order. Round trips mostly compare rewritten lines instead of structs, because the
 * structs define no equality operator.
 */
#include "remote/relay_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrel {
namespace {

// Comparing whole strings pins the member order too; comparing parsed JSON would let a reordering
// pass.
TEST(RelayFrames, WritersKeepTheirMemberOrderAndEscapeTexts) {
  EXPECT_EQ(relay_hello_frame(),
            "{\"type\":\"hello\",\"protocol_version\":\"1\",\"node_name\":\"local\"}\n");
  // The quote and the line break must come out as two-character escapes. A raw line break would
  // split the frame.
  EXPECT_EQ(relay_error_frame({"r\"1", "bad\nline"}),
            "{\"type\":\"error\",\"protocol_version\":\"1\",\"request_id\":\"r\\\"1\","
            "\"error\":\"bad\\nline\"}\n");
  EXPECT_EQ(relay_deliver_result_frame({"r1", true, "m1", "delivered", "Ann", "codex", "", "d x"}),
            "{\"type\":\"deliver_result\",\"protocol_version\":\"1\",\"request_id\":\"r1\","
            "\"ok\":true,\"message_id\":\"m1\",\"state\":\"delivered\",\"target\":\"Ann\","
            "\"provider\":\"codex\",\"error\":\"\",\"detail\":\"d x\"}\n");
  EXPECT_EQ(relay_upstream_message_frame({"m2", "Bob", "hi", "Ann", "n1"}),
            "{\"type\":\"upstream_message\",\"message_id\":\"m2\",\"target\":\"Bob\","
            "\"body\":\"hi\",\"from\":\"Ann\",\"from_node\":\"n1\"}\n");

  RelayDeliverFrame deliver;
  deliver.request_id = "r3";
  deliver.target = "Ann";
  deliver.body = "b\\";
  deliver.body_is_final_visible = true;
  deliver.sender_agent = "S";
  deliver.sender_node = "N";
  deliver.sender_source = "src";
  // The closing brace is left off so that one prefix serves three cases: no direct target, half of
  // one, and a full one with four more members appended.
  const std::string plain =
      "{\"type\":\"deliver\",\"protocol_version\":\"1\",\"request_id\":\"r3\",\"target\":\"Ann\","
      "\"body\":\"b\\\\\",\"strict\":false,\"body_is_final_visible\":true,"
      "\"sender_resolved\":false,\"sender_agent\":\"S\",\"sender_node\":\"N\","
      "\"sender_source\":\"src\"";
  EXPECT_EQ(relay_deliver_frame(deliver), plain + "}\n");
  // Half a direct target is no direct target.
  deliver.target_provider = "codex";
  EXPECT_EQ(relay_deliver_frame(deliver), plain + "}\n");
  // The session id completes the pair, so from here on all four direct members are expected.
  deliver.target_provider_session_id = "s1";
  deliver.target_display_name = "Ann";
  deliver.target_node_id = "local";
  EXPECT_EQ(relay_deliver_frame(deliver),
            plain +
                ",\"target_provider\":\"codex\",\"target_provider_session_id\":\"s1\","
                "\"target_display_name\":\"Ann\",\"target_node_id\":\"local\"}\n");
}

TEST(RelayFrames, ReadersRoundTripWhatTheWritersWrite) {
  RelayDeliverFrame deliver;
  deliver.request_id = "r";
  // The two bytes are one accented letter in UTF-8, which covers text outside ASCII.
  deliver.target = "t \xC3\xA9";
  deliver.body = "line1\nline2\t\"q\"";
  deliver.strict = true;
  deliver.sender_resolved = true;
  deliver.sender_agent = "a";
  deliver.sender_node = "n";
  deliver.sender_source = "s";
  deliver.target_provider = "codex";
  deliver.target_provider_session_id = "sid";
  deliver.target_display_name = "D";
  deliver.target_node_id = "local";
  const std::string line = relay_deliver_frame(deliver);
  EXPECT_EQ(relay_frame_type(line), "deliver");
  const RelayDeliverFrame read = read_relay_deliver_frame(line);
  // Writing the read struct again must give the same line: a text lost on the way would come out
  // empty, and each text is set to something non-empty above.
  EXPECT_EQ(relay_deliver_frame(read), line);

  // The flag is true here because false is also what a dropped flag would read as.
  const RelayDeliverResultFrame result{"r", true, "m", "s", "t", "p", "e", "d"};
  EXPECT_EQ(relay_deliver_result_frame(
                read_relay_deliver_result_frame(relay_deliver_result_frame(result))),
            relay_deliver_result_frame(result));
  const RelayUpstreamMessageFrame upstream{"m", "t", "b", "f", "fn"};
  EXPECT_EQ(relay_upstream_message_frame(
                read_relay_upstream_message_frame(relay_upstream_message_frame(upstream))),
            relay_upstream_message_frame(upstream));
  const RelayErrorFrame error = read_relay_error_frame(relay_error_frame({"r9", "why"}));
  EXPECT_EQ(error.request_id, "r9");
  EXPECT_EQ(error.error, "why");
}

TEST(RelayFrames, ReadersTakeMembersOfAnotherKindAsAbsent) {
  struct Case {
    std::string line;
    std::string type;
  };
  // The fourth line shows that one wrong kind of member does not spoil the others: its type is
  // still read while an object, an array and a number read as empty. In the fifth, the byte FF can
  // never occur in UTF-8, and the whole line is refused, its well-formed target included. The last
  // one shows that outer spaces do not matter.
  const Case cases[] = {
      {"not json", ""},
      {"[1,2]", ""},
      {"{\"type\":5}", ""},
      {"{\"type\":\"deliver\",\"target\":{\"a\":1},\"body\":[\"x\"],\"request_id\":7}", "deliver"},
      {"{\"type\":\"de\xFFliver\",\"target\":\"t\"}", ""},
      {"  {\"type\":\"deliver\"}  ", "deliver"},
  };
  for (const Case& c : cases) {
    // Adds the input line to each failure message, since the loop runs the same checks for every
    // case.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(relay_frame_type(c.line), c.type);
    const RelayDeliverFrame frame = read_relay_deliver_frame(c.line);
    EXPECT_EQ(frame.target, "");
    EXPECT_EQ(frame.body, "");
    EXPECT_EQ(frame.request_id, "");
  }
  // Flags accept the texts that json_bool_field accepts; anything else is false.
  EXPECT_TRUE(read_relay_deliver_result_frame("{\"ok\":\"true\"}").ok);
  // The leading space and the capital letter do not keep this text from counting as true.
  EXPECT_TRUE(read_relay_deliver_result_frame("{\"ok\":\" Yes\"}").ok);
  EXPECT_FALSE(read_relay_deliver_result_frame("{\"ok\":\"sure\"}").ok);
  EXPECT_FALSE(read_relay_deliver_result_frame("{\"ok\":null}").ok);

  // The brackets balance, so only the depth of 100000 levels is unusual. A parser that recursed
  // once per level could run out of stack. The type stands before the deep member, yet the
  // expected answer is empty: the line is refused as a whole.
  std::string deep(100000, '[');
  deep = "{\"type\":\"deliver\",\"x\":" + deep + std::string(100000, ']') + "}";
  EXPECT_EQ(relay_frame_type(deep), "");
}

// The runs of 128 and 129 letters sit on either side of the length limit.
TEST(RelayFrames, FileIdsAreShortNamesWithoutPathCharacters) {
  for (const std::string& id : std::vector<std::string>{"a", "0123456789abcdef0123456789abcdef",
                                                        "mcp-AB_9", std::string(128, 'x')}) {
    EXPECT_TRUE(is_relay_file_id(id)) << id;
  }
  // The explicit length of 3 keeps the zero byte inside the string. Without it the text would end
  // at "a", which is a valid id.
  for (const std::string& id :
       std::vector<std::string>{"", "../x", "a/b", "..", "a.b", "a b", "\xC3\xA9",
                                std::string(129, 'x'), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_relay_file_id(id)) << id;
  }
}

}  // namespace
}  // namespace tamrel
