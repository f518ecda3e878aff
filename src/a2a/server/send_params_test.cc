/*
 * Checks the send-parameter functions through their public entry points: which request gives which
 * refusal, which alias wins, how parts are joined and where the size limit falls. The validation
 * table runs each text through both the text and the document entry points, which holds the two
 * paths to the same answers. Later tests feed badly encoded, very large and very deep input, where
 * the readers must return without throwing. The tests share only constant text, so they can run in
 * any order.
 */
#include "a2a/server/send_params.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/json_text.h"

namespace tamrel {
namespace {

// Passes validation by itself, so in a request built around it a refusal can come only from the
// members added beside it.
const std::string kMessage = R"({"messageId":"m1","role":"user","parts":[{"text":"hello"}]})";

// members is raw JSON without a leading comma: "metadata":null becomes
// {"message":{...},"metadata":null}. For an empty string the comma is left out too, as a trailing
// one would make the text unparsable.
std::string params_with(const std::string& members) {
  return "{\"message\":" + kMessage + (members.empty() ? "" : "," + members) + "}";
}

std::string message_params(const std::string& message) {
  return "{\"message\":" + message + "}";
}

// The expected messages are written out in full, so a reworded refusal fails here even if the
// logic is unchanged.
TEST(SendMessageParams, ValidationMessages) {
  struct Case {
    std::string params;
    std::optional<std::string> message;
  };
  // nullopt means the request is accepted. Cases that look alike separate different rules:
  // metadata null is refused but "" passes as blank, and "[1]" in a string is not object-like
  // while "{broken}" is, so the latter gets as far as the messageId check.
  const Case cases[] = {
      {params_with(""), std::nullopt},
      {params_with(R"("metadata":null)"), "A2A send metadata must be a JSON object."},
      {params_with(R"("metadata":[1])"), "A2A send metadata must be a JSON object."},
      {params_with(R"("metadata":"")"), std::nullopt},
      {params_with(R"("configuration":3)"), "A2A send configuration must be a JSON object."},
      {params_with(R"("configuration":{"historyLength":-1})"),
       "A2A send historyLength must be a non-negative integer."},
      {params_with(R"("configuration":{"history_length":"3"})"),
       "A2A send historyLength must be a non-negative integer."},
      {params_with(R"("configuration":{"history_length":3})"), std::nullopt},
      {params_with(R"("configuration":{"acceptedOutputModes":"text/plain"})"),
       "A2A acceptedOutputModes must be an array."},
      // An empty list is no preference; a range that covers text/plain admits it.
      {params_with(R"("configuration":{"acceptedOutputModes":[]})"), std::nullopt},
      {params_with(R"("configuration":{"acceptedOutputModes":["TEXT/PLAIN"]})"), std::nullopt},
      {params_with(R"("configuration":{"acceptedOutputModes":["text/plain; charset=utf-8"]})"),
       std::nullopt},
      {params_with(R"("configuration":{"acceptedOutputModes":["Text/*"]})"), std::nullopt},
      {params_with(R"("configuration":{"acceptedOutputModes":[" */* "]})"), std::nullopt},
      {params_with(R"("configuration":{"acceptedOutputModes":["application/json"]})"),
       "A2A send currently supports text/plain output only."},
      {params_with(R"("configuration":{"acceptedOutputModes":["text/plainx","*/json","text"]})"),
       "A2A send currently supports text/plain output only."},
      {params_with(R"("configuration":{"acceptedOutputModes":["application/*"]})"),
       "A2A send currently supports text/plain output only."},
      {params_with(R"("configuration":{"acceptedOutputModes":["application/json","text/plain"]})"),
       std::nullopt},
      {"{}", "A2A send requires a message object."},
      {R"({"message":"  "})", "A2A send requires a message object."},
      {"not json at all", "A2A send requires a message object."},
      {R"({"message":[1]})", "A2A send message must be a JSON object."},
      {R"({"message":"[1]"})", "A2A send message must be a JSON object."},
      {R"({"message":"{\"messageId\":\"m\",\"role\":\"user\",\"parts\":[{\"text\":\"x\"}]}"})",
       std::nullopt},
      {R"({"message":"{broken}"})", "A2A send message requires messageId."},
      {R"({"message":7})", "A2A send message must be a JSON object."},
      {message_params(R"({"role":"user","parts":[{"text":"x"}]})"),
       "A2A send message requires messageId."},
      {message_params(R"({"messageId":5,"role":"user","parts":[{"text":"x"}]})"),
       "A2A send message requires messageId."},
      {message_params(R"({"messageId":" ","role":"user","parts":[{"text":"x"}]})"),
       "A2A send message requires messageId."},
      {message_params(R"({"messageId":"m","parts":[{"text":"x"}]})"),
       "A2A send message requires role."},
      {message_params(R"({"messageId":"m","role":"agent","parts":[{"text":"x"}]})"),
       "A2A send message role must be user."},
      {message_params(R"({"messageId":"m","role":" ROLE_USER ","parts":[{"text":"x"}]})"),
       std::nullopt},
      {message_params(R"({"messageId":"m","role":"user"})"), "A2A send message requires parts."},
      {message_params(R"({"messageId":"m","role":"user","parts":{"text":"x"}})"),
       "A2A send message parts must be an array."},
      {message_params(R"({"messageId":"m","role":"user","parts":[]})"),
       "A2A send message parts must not be empty."},
      {message_params(R"({"messageId":"m","role":"user","parts":["x"]})"),
       "A2A send message parts must contain objects."},
      {message_params(R"({"messageId":"m","role":"user","parts":[{"text":"x","data":{}}]})"),
       "A2A send message parts must contain exactly one content field."},
      {message_params(R"({"messageId":"m","role":"user","parts":[{"kind":"text"}]})"),
       "A2A send message parts must contain exactly one content field."},
      {message_params(R"({"messageId":"m","role":"user","parts":[{"text":" "},{"text":"x"}]})"),
       "A2A send text parts must contain non-empty text."},
      {message_params(R"({"messageId":"m","role":"user","parts":[{"text":7}]})"),
       "A2A send text parts must contain non-empty text."},
      {message_params(R"({"messageId":"m","role":"user","parts":[{"url":"https://x"}]})"),
       "A2A send currently supports text parts only. Part 1 is a file part."},
      {message_params(R"({"messageId":"m","role":"user","parts":[{"raw":"AA=="}]})"),
       "A2A send currently supports text parts only. Part 1 is a file part."},
      {message_params(R"({"messageId":"m","role":"user","parts":[{"text":"see"},)"
                      R"({"kind":"file","file":{"uri":"https://x/f"}}]})"),
       "A2A send currently supports text parts only. Part 2 is a file part."},
      {message_params(R"({"messageId":"m","role":"user","parts":[{"kind":"data","data":{}}]})"),
       "A2A send currently supports text parts only. Part 1 is a data part."},
      {message_params(R"({"messageId":"m","role":"user","parts":[{"text":"ok"}]})"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_send_message_params(c.params), c.message) << c.params;
    // The one pass over the parsed request gives the same problem, or the same parameters.
    const A2aSendParamsRead read =
        read_send_message_params(parse_untrusted_json(c.params).value_or(nlohmann::json()));
    // Text that does not parse reaches the document path as JSON null, which has no members, so
    // "not json at all" gives the same missing-message error there as on the text path.
    EXPECT_EQ(read.params.has_value(), !c.message) << c.params;
    EXPECT_EQ(read.error, c.message.value_or("")) << c.params;
    if (read.params) {
      EXPECT_EQ(read.params->message_text, parse_send_message_params(c.params).message_text);
      EXPECT_EQ(read.params->message_id, parse_send_message_params(c.params).message_id);
    }
  }
  // A params member given as a string of JSON reads as the text it holds.
  const nlohmann::json wrapped =
      nlohmann::json::parse(params_with(R"("metadata":"{\"to\":\"B\"}")"));
  // The document is already parsed, but its metadata is still a string, so reaching "to" takes a
  // second parse inside the reader.
  const A2aSendParamsRead from_string = read_send_message_params(wrapped);
  // ASSERT ends the test on failure, because the next line dereferences params and that is
  // undefined for an empty optional.
  ASSERT_TRUE(from_string.params) << from_string.error;
  EXPECT_EQ(from_string.params->target_agent, "B");
  // The check order: metadata before configuration before the message.
  EXPECT_EQ(validate_send_message_params(R"({"metadata":1,"configuration":1})"),
            "A2A send metadata must be a JSON object.");
  EXPECT_EQ(validate_send_message_params(R"({"configuration":1})"),
            "A2A send configuration must be a JSON object.");
}

TEST(SendMessageParams, NoMessageTextIsRefused) {
  // A part whose text is a JSON string escape of blanks reads as blank after decoding.
  EXPECT_EQ(validate_send_message_params(
                message_params(R"({"messageId":"m","role":"user","parts":[{"text":"\t"}]})")),
            "A2A send text parts must contain non-empty text.");
  // This entry point takes the message itself, not a request holding one, and does not look at
  // messageId or role. The first part is valid; the refusal names the second, found at index 1.
  EXPECT_EQ(validate_send_message_parts(R"({"parts":[{"text":"a"},{"data":{}}]})"),
            "A2A send currently supports text parts only. Part 2 is a data part.");
}

// Reading is tested apart from validation: many of these requests have no valid message and would
// be refused, yet the reader still has to give the values it finds.
TEST(SendMessageParams, ParseAliasesAndDefaults) {
  A2aSendParams empty = parse_send_message_params("{}");
  EXPECT_EQ(empty.task_id, "");
  EXPECT_FALSE(empty.task_id_from_message);
  EXPECT_EQ(empty.requester_node, "local");
  EXPECT_TRUE(empty.strict);
  EXPECT_FALSE(empty.history_length);
  EXPECT_FALSE(empty.requester_bound);

  // The id is trimmed, and since it comes from the request itself the flag must stay false.
  A2aSendParams from_params = parse_send_message_params(params_with(R"("taskId":" t1 ")"));
  EXPECT_EQ(from_params.task_id, "t1");
  EXPECT_FALSE(from_params.task_id_from_message);
  A2aSendParams from_id = parse_send_message_params(params_with(R"("id":"t2")"));
  EXPECT_EQ(from_id.task_id, "t2");
  EXPECT_FALSE(from_id.task_id_from_message);
  // A taskId of one space counts as absent, so the search goes on to the message's "t3" and the
  // flag turns true.
  A2aSendParams from_message = parse_send_message_params(
      R"({"taskId":" ","message":{"taskId":"t3","contextId":"ctx-m","messageId":" m "}})");
  EXPECT_EQ(from_message.task_id, "t3");
  EXPECT_TRUE(from_message.task_id_from_message);
  EXPECT_EQ(from_message.context_id, "ctx-m");
  EXPECT_EQ(from_message.message_id, " m ");  // as read

  struct Alias {
    std::string params;
    std::string A2aSendParams::*field;
    std::string expected;
  };
  // Rows pin the precedence and the places searched. In {"to":"a","targetAgent":"b"} the answer is
  // "b" because targetAgent comes first in the reader's list; the order of keys in the JSON does
  // not count. The row with "from" in the message's metadata expects an empty requester, since
  // that place is not searched.
  const Alias aliases[] = {
      {R"({"contextId":"ctx-p","message":{"contextId":"ctx-m"}})", &A2aSendParams::context_id,
       "ctx-p"},
      {R"({"target":"reviewer"})", &A2aSendParams::target_agent, "reviewer"},
      {R"({"to":"a","targetAgent":"b"})", &A2aSendParams::target_agent, "b"},
      {R"({"metadata":{"to":"m"},"message":{"metadata":{"tamrelTargetAgent":"mm"}}})",
       &A2aSendParams::target_agent, "m"},
      {R"({"message":{"metadata":{"targetAgent":"mm"}}})", &A2aSendParams::target_agent, "mm"},
      {R"({"metadata":{"tamrelTargetId":"meta"}})", &A2aSendParams::target_agent_id, "meta"},
      {R"({"targetId":"p","metadata":{"tamrelTargetId":"meta"},)"
       R"("message":{"metadata":{"tamrelTargetId":"msg"}}})",
       &A2aSendParams::target_agent_id, "p"},
      {R"({"agentId":" ","skillId":"s"})", &A2aSendParams::target_agent_id, "s"},
      {R"({"message":{"metadata":{"tamrelAgentId":"last"}}})", &A2aSendParams::target_agent_id,
       "last"},
      {R"({"from":"f","metadata":{"tamrelRequesterAgent":"m"}})", &A2aSendParams::requester_agent,
       "f"},
      {R"({"metadata":{"tamrelSenderId":"s","from":"f"}})", &A2aSendParams::requester_agent, "s"},
      {R"({"message":{"metadata":{"from":"ignored"}}})", &A2aSendParams::requester_agent, ""},
      {R"({"fromNode":"n1","metadata":{"tamrelRequesterNode":"n2"}})",
       &A2aSendParams::requester_node, "n1"},
      {R"({"metadata":{"tamrelSenderNode":"n3"}})", &A2aSendParams::requester_node, "n3"},
      {R"({"requesterNode":"  "})", &A2aSendParams::requester_node, "local"},
      {R"({"targetAgent":7})", &A2aSendParams::target_agent, "7"},
      // A member given as a string is read as the JSON text it holds.
      {R"({"message":"{\"taskId\":\"t9\"}"})", &A2aSendParams::task_id, "t9"},
      {R"({"metadata":"{\"from\":\"f\"}"})", &A2aSendParams::requester_agent, "f"},
  };
  for (const Alias& a : aliases) {
    EXPECT_EQ(parse_send_message_params(a.params).*a.field, a.expected) << a.params;
  }

  EXPECT_EQ(parse_send_message_params(params_with(R"("configuration":{"history_length":3})"))
                .history_length,
            3);
  // With both spellings present the camel-case one counts: 2, not 9.
  EXPECT_EQ(parse_send_message_params(
                params_with(R"("configuration":{"historyLength":2,"history_length":9})"))
                .history_length,
            2);
  // The validator refuses -1; the reader leaves the field unset instead of storing it.
  EXPECT_FALSE(parse_send_message_params(params_with(R"("configuration":{"historyLength":-1})"))
                   .history_length);
  EXPECT_EQ(parse_send_message_params(params_with("")).message_text, "hello");
}

// Blank texts, parts without text and non-string texts are passed over, and the result is trimmed:
// " second " gives "second". Missing or unusable parts give an empty string, not an error.
TEST(SendMessageParams, FirstTextPart) {
  EXPECT_EQ(first_text_part(R"({"parts":[{"text":" "},{"data":{}},{"text":" second "}]})"),
            "second");
  EXPECT_EQ(first_text_part(R"({"parts":[{"text":5},{"text":"s"}]})"), "s");
  EXPECT_EQ(first_text_part(R"({"parts":[]})"), "");
  EXPECT_EQ(first_text_part(R"({"parts":"text"})"), "");
  EXPECT_EQ(first_text_part(R"({})"), "");
  EXPECT_EQ(first_text_part("garbage"), "");
}

// The parts sentence may be followed by more text, so the form that names a part still matches,
// but a shortened one does not. The output sentence has to match whole, apart from surrounding
// whitespace.
TEST(SendMessageParams, ContentTypeErrorsAndInvalidAnswer) {
  EXPECT_TRUE(is_content_type_send_error("A2A send currently supports text parts only."));
  EXPECT_TRUE(is_content_type_send_error(
      "A2A send currently supports text parts only. Part 2 is a file part."));
  EXPECT_FALSE(is_content_type_send_error("A2A send currently supports text"));
  EXPECT_TRUE(is_content_type_send_error(" A2A send currently supports text/plain output only.\n"));
  EXPECT_FALSE(is_content_type_send_error("A2A send message requires parts."));
  EXPECT_FALSE(is_content_type_send_error(""));
  HttpResponse response = send_invalid_http_response("A2A send message requires parts.");
  EXPECT_EQ(response.status, 400);
  // Parsing the body checks that it is JSON and pins where a client finds the message and the
  // local code.
  auto body = nlohmann::json::parse(response.body);
  EXPECT_EQ(body["error"]["message"], "A2A send message requires parts.");
  EXPECT_EQ(body["error"]["details"][0]["metadata"]["localCode"], "TAMREL_A2A_SEND_INVALID");
}

// Every text part reaches the body, in order; the one MiB limit holds for the joined body, so
// many small parts cannot slip past it.
TEST(SendMessageParams, TextPartsAreJoinedAndTheJoinedBodyIsLimited) {
  // The arguments to dump ask for compact output with non-ASCII kept as it is, and the ignore
  // handler drops invalid UTF-8 bytes where the default would throw. Building the request through
  // the library also escapes the line feeds in the texts, which raw JSON strings may not contain.
  auto parts_message = [](const std::vector<std::string>& texts) {
    nlohmann::json parts = nlohmann::json::array();
    for (const std::string& text : texts) parts.push_back({{"text", text}});
    return nlohmann::json{{"message", {{"messageId", "m"}, {"role", "user"}, {"parts", parts}}}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
  };
  // Joining gives " first \nsecond\n". Only the outer ends are trimmed, so the space before the
  // line feed stays, while message_parts keeps both texts untouched.
  const A2aSendParams two = parse_send_message_params(parts_message({" first ", "second\n"}));
  EXPECT_EQ(two.message_text, "first \nsecond");
  EXPECT_EQ(two.message_parts, (std::vector<std::string>{" first ", "second\n"}));

  constexpr std::size_t kLimit = 1048576;
  // 524288 bytes. Two halves and a line feed make 1048577, one too many; with a byte taken off the
  // second half the sum is 524288 + 1 + 524287 = 1048576, which is still allowed.
  const std::string half(kLimit / 2, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    bool refused;
  };
  // In the last case no single part is near the limit, but 10000 texts of 200 bytes and 9999 line
  // feeds make 2009999 bytes.
  const Case cases[] = {
      {"one part at the limit", {std::string(kLimit, 'a')}, false},
      {"one part a byte over", {std::string(kLimit + 1, 'a')}, true},
      // Two halves and the line feed between them: exactly one byte over once joined.
      {"joined a byte over", {half, half}, true},
      {"joined at the limit", {half, half.substr(1)}, false},
      {"ten thousand parts of 200 bytes", std::vector<std::string>(10000, std::string(200, 'p')),
       true},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> problem = validate_send_message_params(parts_message(c.parts));
    EXPECT_EQ(problem, c.refused
                           ? std::optional<std::string>("message body exceeds the one MiB limit")
                           : std::nullopt)
        << c.name;
  }
}

TEST(SendMessageParams, HostileInput) {
  // Invalid UTF-8 in a text is text like any other; it never crashes the readers.
  const std::string invalid_utf8 =
      message_params("{\"messageId\":\"m\",\"role\":\"user\",\"parts\":[{\"text\":\"\xC3\x28\"}]}");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the text is
  // invalid. The test asks only that both calls return; whether the request is accepted is left
  // open.
  EXPECT_NO_THROW(validate_send_message_params(invalid_utf8));
  EXPECT_NO_THROW(parse_send_message_params(invalid_utf8));

  // Members of the wrong JSON kind.
  const std::string wrong_kinds =
      R"({"taskId":[1],"metadata":{"from":{"a":1}},"message":{"messageId":"m","role":"user",)"
      R"("parts":[{"text":"x"}],"metadata":7},"configuration":{"acceptedOutputModes":[1]}})";
  // The array taskId and the numeric metadata inside the message are not validated. The refusal
  // comes from configuration, which is checked before the message: its only mode, 1, is not a
  // string and so cannot admit text/plain.
  EXPECT_EQ(validate_send_message_params(wrong_kinds),
            "A2A send currently supports text/plain output only.");
  A2aSendParams wrong = parse_send_message_params(wrong_kinds);
  EXPECT_EQ(wrong.task_id, "[1]");
  EXPECT_EQ(wrong.requester_agent, "{\"a\":1}");

  // Ten thousand parts.
  std::string many = R"({"messageId":"m","role":"user","parts":[)";
  for (int i = 0; i < 10000; ++i) many += i ? R"(,{"text":"p"})" : R"({"text":"p"})";
  many += "]}";
  EXPECT_EQ(validate_send_message_params(message_params(many)), std::nullopt);
  // 10000 one-byte texts and the 9999 line feeds between them make 19999 bytes.
  EXPECT_EQ(parse_send_message_params(message_params(many)).message_text.size(), 19999u);

  // A member nested 100,000 deep reads as unparsable text: no crash.
  constexpr size_t kDepth = 100000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  const std::string deep_object = [&] {
    std::string text;
    for (size_t i = 0; i < kDepth; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(kDepth, '}');
    return text;
  }();
  // The deep value goes in four places: metadata, configuration, a part's data, and parts itself.
  // A deep object would pass the shape check for metadata, and the message beside it is valid, so
  // a refusal there shows that the request as a whole did not parse.
  for (const std::string& nested : {deep, deep_object}) {
    for (const std::string& params :
         {params_with("\"metadata\":" + nested), params_with("\"configuration\":" + nested),
          message_params(R"({"messageId":"m","role":"user","parts":[{"text":"x","data":)" + nested +
                         "}]}"),
          message_params(R"({"messageId":"m","role":"user","parts":)" + nested + "}")}) {
      std::optional<std::string> problem;
      EXPECT_NO_THROW(problem = validate_send_message_params(params));
      // Only the presence of a problem is checked, not its wording.
      EXPECT_TRUE(problem);
      EXPECT_NO_THROW(parse_send_message_params(params));
    }
    // A plain "id" sits beside the deep member. The string map must still come back empty, which
    // shows that the unreadable member costs the whole text and not just itself.
    const std::string member = "{\"deep\":" + nested + ",\"id\":1}";
    EXPECT_EQ(json_string_field(member, "deep"), "");
    EXPECT_EQ(json_string_member_or_empty(member, "deep"), "");
    EXPECT_FALSE(json_field_dump(member, "deep"));
    EXPECT_TRUE(json_object_to_string_map(member).empty());
    EXPECT_TRUE(json_array_item_texts("[" + nested + "]").empty());
  }
}

}  // namespace
}  // namespace tamrel
