/*
 * Pins the texts that task records render to in the 1.0 and 0.3 forms and checks that parsing them
 * gives the same task back. Several tests start from sample_task() and change a few fields, so a
 * new value there shifts the golden strings and kMetadata with it. Golden comparisons are made
 * byte by byte, which fixes member order and escaping; the other tests parse the output and look
 * at single members. The last test joins the two routes to an answer, one from the record and one
 * from its stored text, and requires them to agree.
 */
#include "a2a/tasks/task_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tamrel {
namespace {

// Gives a finished task with one user message and a reply that is not yet in the history, so
// rendering has to add it. Each call returns a fresh record that a test may alter freely.
A2aTaskRecord sample_task() {
  A2aTaskRecord task;
  task.id = "t1";
  task.context_id = "c1";
  task.target_agent = "Reviewer";
  task.target_provider = "codex_cli";
  task.target_provider_session_id = "s-1";
  task.requester_client_id = "client-a";
  task.requester_agent = "alice";
  // Overrides the default "local" with an empty node; the renderings still show "local", so an
  // empty node is filled in on output.
  task.requester_node = "";
  task.state = "TASK_STATE_COMPLETED";
  task.updated_at = "2026-01-02T03:04:05Z";
  task.message_id = "m1";
  task.reply_body = "done";
  // The capital letter matters: messages keep "R-9" as written, while the artifact id is lowered
  // to "reply-r-9".
  task.reply_message_id = "R-9";
  task.reply_sender_agent = "Reviewer";
  // Keys are listed in sorted order, as the renderer writes them. The message id differs from the
  // reply's, so the reply becomes a second entry instead of counting as already present.
  task.history = nlohmann::json::parse(
      R"([{"contextId":"c1","messageId":"m1","parts":[{"text":"hi"}],"role":"ROLE_USER","taskId":"t1"}])");
  task.events = {{"2026-01-02T03:04:00Z", "TASK_STATE_SUBMITTED", "submitted", "Accepted"}};
  return task;
}

// The metadata member of sample_task(), shared by the goldens of both versions. It does not change
// with the version: the event state stays "TASK_STATE_SUBMITTED" even where the 0.3 status says
// "completed". The adjacent raw strings join into one literal, so a break between them adds no
// character.
constexpr const char* kMetadata =
    R"("metadata":{"tamrelEvents":[{"code":"submitted","message":"Accepted","state":)"
    R"("TASK_STATE_SUBMITTED","timestamp":"2026-01-02T03:04:00Z"}],"tamrelMessageId":"m1",)"
    R"("tamrelReplyBody":"done","tamrelReplyMessageId":"R-9","tamrelReplySenderAgent":)"
    R"("Reviewer","tamrelReplySenderNode":"local","tamrelRequesterAgent":"alice",)"
    R"("tamrelRequesterClientId":"client-a","tamrelRequesterNode":"local","tamrelTargetAgent":)"
    R"("Reviewer","tamrelTargetProvider":"codex_cli","tamrelTargetProviderSessionId":"s-1"})";

TEST(A2aTaskModel, GoldenRenderings) {
  const A2aTaskRecord task = sample_task();
  // The one reply "done" appears four times: as the artifact's part, the second history entry, the
  // status message and tamrelReplyBody. The std::string wrapper is needed because kMetadata is a
  // pointer, and two pointers cannot be joined with +.
  EXPECT_EQ(
      a2a_task_to_json(task),
      std::string(
          R"({"artifacts":[{"artifactId":"reply-r-9","metadata":{"tamrelReplyMessageId":"R-9",)"
          R"("tamrelReplySenderAgent":"Reviewer","tamrelReplySenderNode":"local"},"name":)"
          R"("Provider reply","parts":[{"text":"done"}]}],"contextId":"c1","history":[{"contextId":)"
          R"("c1","messageId":"m1","parts":[{"text":"hi"}],"role":"ROLE_USER","taskId":"t1"},)"
          R"({"contextId":"c1","messageId":"R-9","parts":[{"text":"done"}],"role":"ROLE_AGENT",)"
          R"("taskId":"t1"}],"id":"t1",)") +
          kMetadata +
          R"(,"status":{"message":{"contextId":"c1","messageId":"R-9","parts":[{"text":"done"}],)"
          R"("role":"ROLE_AGENT","taskId":"t1"},"state":"TASK_STATE_COMPLETED","timestamp":)"
          R"("2026-01-02T03:04:05Z"}})");
  // The spaces around the version are trimmed before it is compared. The 0.3 form adds "kind" to
  // the task, its messages and their parts, and shortens roles and the status state; artifacts and
  // metadata keep their names.
  EXPECT_EQ(
      a2a_task_to_json_for_version(task, " 0.3 "),
      std::string(
          R"({"artifacts":[{"artifactId":"reply-r-9","metadata":{"tamrelReplyMessageId":"R-9",)"
          R"("tamrelReplySenderAgent":"Reviewer","tamrelReplySenderNode":"local"},"name":)"
          R"("Provider reply","parts":[{"kind":"text","text":"done"}]}],"contextId":"c1",)"
          R"("history":[{"contextId":"c1","kind":"message","messageId":"m1","parts":[{"kind":)"
          R"("text","text":"hi"}],"role":"user","taskId":"t1"},{"contextId":"c1","kind":)"
          R"("message","messageId":"R-9","parts":[{"kind":"text","text":"done"}],"role":"agent",)"
          R"("taskId":"t1"}],"id":"t1","kind":"task",)") +
          kMetadata +
          R"(,"status":{"message":{"contextId":"c1","kind":"message","messageId":"R-9","parts":)"
          R"([{"kind":"text","text":"done"}],"role":"agent","taskId":"t1"},"state":"completed",)"
          R"("timestamp":"2026-01-02T03:04:05Z"}})");
  // The version is compared as text, not as a number: "0.30" is not "0.3" and so gets the 1.0
  // form.
  EXPECT_EQ(a2a_task_to_json_for_version(task, "0.30"), a2a_task_to_json(task));
}

// Compares texts, since the records themselves differ after a round trip: the empty requester_node
// comes back as "local" and the history has gained the reply. What must hold is that a stored
// line, once read and written again, does not change.
TEST(A2aTaskModel, RenderParseRenderIsAFixedPoint) {
  A2aTaskRecord task = sample_task();
  task.error_code = "TAMREL_X";
  // Holds a quote, a backslash and a tab, each of which JSON must escape, so a missing escape or a
  // double one shows up in the parsed value.
  task.error_message = "quote \" backslash \\ tab \t";
  task.operation = "create-agent";
  task.created_agent_id = "tamrel.codex_cli.command_line.abc";
  task.created_agent_card_url = "https://h/card";
  task.created_agent_endpoint_url = "https://h/a2a";
  const std::string first = a2a_task_to_json(task);
  const auto parsed = parse_a2a_task_record(first);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(a2a_task_to_json(*parsed), first);
  EXPECT_EQ(parsed->error_message, task.error_message);
  EXPECT_EQ(parsed->requester_node, "local");
  EXPECT_EQ(parsed->events, task.events);
  // The reply was added to the history once; rendering again does not add it twice.
  EXPECT_EQ(parsed->history.size(), 2u);
}

// Works through three stages on one bare record: no reply fields, a reply id alone, and a reply
// body without an id.
TEST(A2aTaskModel, ReplyFieldsDecideArtifactsAndMetadata) {
  A2aTaskRecord bare;
  bare.id = "t1";
  bare.context_id = "t1";
  bare.state = "TASK_STATE_WORKING";
  // The parsed documents are const, where operator[] requires the key to exist. Absent members are
  // therefore tested with contains().
  const nlohmann::json plain = nlohmann::json::parse(a2a_task_to_json(bare));
  EXPECT_FALSE(plain.contains("artifacts"));
  EXPECT_FALSE(plain.contains("history"));
  EXPECT_FALSE(plain["status"].contains("message"));
  EXPECT_FALSE(plain["status"].contains("timestamp"));
  EXPECT_FALSE(plain["metadata"].contains("tamrelReplyBody"));
  // Unlike the reply members, the event list is written even when it is empty.
  EXPECT_EQ(plain["metadata"]["tamrelEvents"], nlohmann::json::array());

  A2aTaskRecord id_only = bare;
  id_only.reply_message_id = "r1";
  const nlohmann::json with_id = nlohmann::json::parse(a2a_task_to_json(id_only));
  // A reply id alone is enough to bring in the reply metadata, with an empty body and the default
  // node. An artifact needs a body, so none is made here.
  EXPECT_EQ(with_id["metadata"]["tamrelReplyBody"], "");
  EXPECT_EQ(with_id["metadata"]["tamrelReplySenderNode"], "local");
  EXPECT_FALSE(with_id.contains("artifacts"));

  A2aTaskRecord reply = bare;
  reply.reply_body = "answer";
  // With no reply_message_id, two fallbacks apply. The reply message takes its id from the task,
  // "t1" giving "t1-reply"; the artifact takes its id from this message id, lowered and with the
  // slash turned into a hyphen, "Msg/One" giving "reply-msg-one".
  reply.message_id = "Msg/One";
  // updated_at is empty in this record, so the status timestamp comes from the event, with the
  // surrounding spaces removed.
  reply.events = {{" 2026-01-01T00:00:00Z ", "x", "y", "z"}};
  const nlohmann::json replied = nlohmann::json::parse(a2a_task_to_json(reply));
  EXPECT_EQ(replied["status"]["message"]["messageId"], "t1-reply");
  EXPECT_EQ(replied["history"][0]["messageId"], "t1-reply");
  EXPECT_EQ(replied["artifacts"][0]["artifactId"], "reply-msg-one");
  EXPECT_EQ(replied["status"]["timestamp"], "2026-01-01T00:00:00Z");
}

// A client shows the status message, not the metadata: a failed or refused task without a reply
// says why there, in either form; a reply keeps its place, and a task still working says nothing.
TEST(A2aTaskModel, ARefusalCarriesItsReasonAsTheStatusMessage) {
  struct Case {
    std::string state;
    std::string reply;
    std::string shown;  // empty: no status message
  };
  // The bare "rejected" shows that the state is recognised without its prefix. The fourth row
  // shows that a reply wins over the error text. The last row shows that being terminal is not
  // enough: a canceled task has error_message set here and still gets no status message.
  const Case cases[] = {
      {"TASK_STATE_FAILED", "", "the agent refused it"},
      {"TASK_STATE_REJECTED", "", "the agent refused it"},
      {"rejected", "", "the agent refused it"},
      {"TASK_STATE_FAILED", "could not finish", "could not finish"},
      {"TASK_STATE_WORKING", "", ""},
      {"TASK_STATE_CANCELED", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " " + c.reply);
    A2aTaskRecord task;
    task.id = "t1";
    task.context_id = "c1";
    task.state = c.state;
    task.error_code = "TAMREL_X";
    task.error_message = "the agent refused it";
    task.reply_body = c.reply;
    for (const char* version : {"1.0", "0.3"}) {
      const nlohmann::json rendered =
          nlohmann::json::parse(a2a_task_to_json_for_version(task, version));
      // Holds for each row, including those without a status message: the metadata keeps the error
      // whatever the state is.
      EXPECT_EQ(rendered["metadata"]["tamrelErrorMessage"], "the agent refused it");
      if (c.shown.empty()) {
        EXPECT_FALSE(rendered["status"].contains("message")) << rendered.dump();
        // Leaves before the lookups below, which need the message to exist.
        continue;
      }
      const nlohmann::json& message = rendered["status"]["message"];
      EXPECT_EQ(message["role"], std::string(version) == "0.3" ? "agent" : "ROLE_AGENT");
      EXPECT_EQ(message["taskId"], "t1");
      EXPECT_EQ(message["parts"].size(), 1u);
      EXPECT_EQ(message["parts"][0]["text"], c.shown);
      // Only a reply is an artifact and a history entry.
      EXPECT_EQ(rendered.contains("artifacts"), !c.reply.empty());
      EXPECT_EQ(rendered.contains("history"), !c.reply.empty());
    }
  }
}

// The JSON library's dump() throws on invalid UTF-8 by default, so one bad byte from an agent
// could otherwise keep a whole task from being written.
TEST(A2aTaskModel, InvalidUtf8IsRepairedNotRefused) {
  A2aTaskRecord task = sample_task();
  // Three kinds of bad input: a byte that UTF-8 does not use, a two-byte sequence cut off after
  // its first byte, and an overlong encoding. A hex escape runs on through any hex digits after
  // it, so the space also ends \xff here.
  task.target_agent = "bad\xff name";
  task.reply_body = "caf\xc3";
  task.events[0].message = "\xc0\xaf";
  std::string text;
  ASSERT_NO_THROW(text = a2a_task_to_json(task));
  const nlohmann::json document = nlohmann::json::parse(text);
  // The bytes ef bf bd are U+FFFD; the single bad byte becomes one replacement and the text around
  // it stays.
  EXPECT_EQ(document["metadata"]["tamrelTargetAgent"], "bad\xef\xbf\xbd name");
  EXPECT_EQ(document["artifacts"][0]["parts"][0]["text"], "caf\xef\xbf\xbd");
  EXPECT_NO_THROW(a2a_task_to_json_for_version(task, "0.3"));
}

// A history stored as the text of its entries reads as those entries; one that does not parse
// is kept as no array, and rendering it throws.
TEST(A2aTaskModel, StoredHistoryForms) {
  struct Case {
    const char* stored;
    // Number of entries expected after the parse; no value means the history is kept as something
    // other than an array.
    std::optional<std::size_t> entries;
  };
  // Besides a real array, a string is read as JSON: the text of an array gives its entries, the
  // text of a single object gives one entry, and " [ ] " gives none. A missing member also gives
  // an empty array. The last text is broken JSON inside a valid string, so the document parses
  // while its history does not.
  for (const Case& c :
       {Case{R"("history":[{"messageId":"m"},{"messageId":"n"}])", 2},
        Case{R"("history":"[{\"messageId\":\"m\"}]")", 1},
        Case{R"("history":"{\"messageId\":\"m\"}")", 1}, Case{R"("history":" [ ] ")", 0},
        Case{R"("x":1)", 0}, Case{R"("history":"[{\"a\":]")", std::nullopt}}) {
    SCOPED_TRACE(c.stored);
    const auto task = parse_a2a_task_record(std::string(R"({"id":"t1",)") + c.stored + "}");
    ASSERT_TRUE(task.has_value());
    if (!c.entries) {
      EXPECT_FALSE(task->history.is_array());
      // The parse accepts such a record and its other fields stay readable; the failure comes at
      // rendering, so callers that write a parsed task must expect this exception.
      EXPECT_THROW(a2a_task_to_json(*task), std::invalid_argument);
      continue;
    }
    ASSERT_TRUE(task->history.is_array());
    EXPECT_EQ(task->history.size(), *c.entries);
    const nlohmann::json rendered = nlohmann::json::parse(a2a_task_to_json(*task));
    if (*c.entries == 0) {
      // An empty history is left out altogether, not written as [].
      EXPECT_FALSE(rendered.contains("history"));
    } else {
      EXPECT_EQ(rendered["history"][0]["messageId"], "m");
    }
  }
}

TEST(A2aTaskModel, ParseRefusals) {
  EXPECT_FALSE(parse_a2a_task_record("not json").has_value());
  EXPECT_FALSE(parse_a2a_task_record("[1]").has_value());
  EXPECT_FALSE(parse_a2a_task_record(R"({"id":"  "})").has_value());
  // A blank contextId falls back to the task id, and a status that is a string instead of an
  // object leaves the state empty without refusing the task.
  const auto minimal = parse_a2a_task_record(R"({"id":"t","contextId":" ","status":"x"})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->context_id, "t");
  EXPECT_EQ(minimal->requester_node, "local");
  EXPECT_EQ(minimal->state, "");
  // Members of the wrong kind read as their JSON text.
  const auto odd = parse_a2a_task_record(R"({"id":7,"metadata":{"tamrelMessageId":[1]}})");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->id, "7");
  EXPECT_EQ(odd->message_id, "[1]");
  // Nested beyond the depth guard: unparsable.
  const std::string deep =
      R"({"id":"t","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(parse_a2a_task_record(deep).has_value());
}

TEST(A2aTaskModel, StatesAndEvents) {
  // With the prefix, the rest is lowered and its underscore becomes a hyphen. Without it, as in "
  // Input_Required " below, the text is trimmed and lowered but the underscore stays. The 1.0 form
  // returns its input untouched, spaces included.
  EXPECT_EQ(task_state_for_version("TASK_STATE_INPUT_REQUIRED", true), "input-required");
  EXPECT_EQ(task_state_for_version("TASK_STATE_WORKING", true), "working");
  EXPECT_EQ(task_state_for_version("task_state_", true), "");
  EXPECT_EQ(task_state_for_version(" Input_Required ", true), "input_required");
  EXPECT_EQ(task_state_for_version(" TASK_STATE_WORKING ", false), " TASK_STATE_WORKING ");
  // Case, outer spaces and the prefix do not matter, and both spellings, with one l or two, count
  // as canceled.
  for (const char* state : {" Cancelled ", "TASK_STATE_CANCELED", "task_state_rejected"}) {
    EXPECT_TRUE(is_terminal_task_state(state)) << state;
  }
  // A task waiting for input can still go on, and an empty state is not taken as finished.
  for (const char* state : {"TASK_STATE_INPUT_REQUIRED", "working", ""}) {
    EXPECT_FALSE(is_terminal_task_state(state)) << state;
  }
  A2aTaskRecord task;
  task.state = "TASK_STATE_WORKING";
  // Passes a state other than the record's own to show that appending an event does not move the
  // task; the caller must set the state itself.
  append_task_event(task, "TASK_STATE_COMPLETED", "done", "ok");
  ASSERT_EQ(task.events.size(), 1u);
  EXPECT_EQ(task.updated_at, task.events[0].timestamp);
  EXPECT_EQ(task.state, "TASK_STATE_WORKING");
  // The stamp has whole seconds and a closing Z: "2026-01-02T03:04:05Z" is 20 characters, and
  // fractions would make it longer.
  EXPECT_EQ(task.updated_at.size(), 20u);
  // A lower bound that a clock counting in seconds would miss by a factor of about a thousand.
  EXPECT_GT(current_time_ms(), 1700000000000);
}

TEST(A2aTaskModel, MessagesAndHistory) {
  // Compared as text because this function writes members in its own order, not sorted as in the
  // stored task.
  EXPECT_EQ(a2a_message_json("m", "c", "t", "ROLE_USER", "a\"b", false),
            R"({"messageId":"m","contextId":"c","taskId":"t","role":"ROLE_USER","parts":)"
            R"([{"text":"a\"b"}]})");
  EXPECT_EQ(a2a_message_json("m", "c", "t", "ROLE_AGENT", "x", true),
            R"({"messageId":"m","contextId":"c","taskId":"t","role":"agent","parts":)"
            R"([{"kind":"text","text":"x"}],"kind":"message"})");
  // The role is expected in its 1.0 spelling: "ROLE_AGENT" turns into "agent", while a bare
  // "agent" comes out as "user".
  EXPECT_NE(a2a_message_json("m", "c", "t", "agent", "x", true).find("\"role\":\"user\""),
            std::string::npos);

  // The comma in "a,b" and the escaped quote and bracket in "q\"]" are inside strings and split
  // nothing; commas within nested brackets do not split either. The gap between two commas is
  // skipped, which leaves four elements, trimmed but otherwise as written.
  EXPECT_EQ(json_array_element_texts(R"( [ "a,b" , "q\"]" ,[1,[2]], , {"k":[3,4]} ] )"),
            (std::vector<std::string>{R"("a,b")", R"("q\"]")", "[1,[2]]", R"({"k":[3,4]})"}));
  EXPECT_TRUE(json_array_element_texts(R"({"a":1})").empty());
  EXPECT_EQ(json_array_inner_text(" [ 1 ] "), "1");

  // The second message has no contextId, taskId or parts, to show how the 0.3 rewrite fills gaps.
  const nlohmann::json history = nlohmann::json::parse(
      R"([{"messageId":"a","contextId":"c","taskId":"t","role":"ROLE_AGENT","parts":[{"text":"x"},{"text":"y"}]},)"
      R"({"messageId":"b","role":"user"}])");
  // Missing ids become empty strings and missing parts become one empty text part. Both sides are
  // JSON values, so member order plays no role here.
  EXPECT_EQ(
      history_for_version(history, true),
      nlohmann::json::parse(
          R"([{"messageId":"a","contextId":"c","taskId":"t","role":"agent","parts":[{"kind":)"
          R"("text","text":"x"},{"kind":"text","text":"y"}],"kind":"message"},)"
          R"({"messageId":"b","contextId":"",)"
          R"("taskId":"","role":"user","parts":[{"kind":"text","text":""}],"kind":"message"}])"));
  EXPECT_EQ(history_for_version(history, false), history);
  // The text and document builders must agree even on a bad byte; parse() would throw if the text
  // still carried it.
  EXPECT_EQ(a2a_message_document("m", "c", "t", "ROLE_AGENT", "x\xff", true),
            nlohmann::json::parse(a2a_message_json("m", "c", "t", "ROLE_AGENT", "x\xff", true)));
  // The id is trimmed before the search. A blank id matches nothing, and "c" is not found because
  // it occurs only as a contextId.
  EXPECT_TRUE(history_contains_message_id(history, " b "));
  EXPECT_FALSE(history_contains_message_id(history, "  "));
  EXPECT_FALSE(history_contains_message_id(history, "c"));
}

TEST(A2aTaskModel, ResponseForm) {
  A2aTaskRecord task = sample_task();
  // Without these three fields no reply entry is added on rendering, so the history holds exactly
  // the five messages built below, and the stored text has no artifacts.
  task.reply_body.clear();
  task.reply_message_id.clear();
  task.reply_sender_agent.clear();
  task.history =
      nlohmann::json::array({a2a_message_document("m1", "c1", "t1", "ROLE_USER", "1", false)});
  for (int i = 2; i <= 5; ++i) {
    task.history.push_back(
        a2a_message_document("m" + std::to_string(i), "c1", "t1", "ROLE_USER", "x", false));
  }
  const std::string stored = a2a_task_to_json(task);
  const std::string all = a2a_task_response_json(stored, std::nullopt, true, "1.0");
  EXPECT_TRUE(all.starts_with(R"({"id":"t1","contextId":"c1","status":{)")) << all;
  // The stored task has no artifacts member, yet asking for artifacts yields an empty array, so a
  // client can rely on the member being there.
  EXPECT_NE(all.find(R"(,"artifacts":[],"history":[)"), std::string::npos) << all;
  const nlohmann::json everything = nlohmann::json::parse(all);
  EXPECT_EQ(everything["history"].size(), 5u);

  // The limit keeps the newest messages in their old order: of m1 to m5, a length of 2 leaves m4
  // and m5.
  const nlohmann::json two = nlohmann::json::parse(a2a_task_response_json(stored, 2, false, "1.0"));
  ASSERT_EQ(two["history"].size(), 2u);
  EXPECT_EQ(two["history"][0]["messageId"], "m4");
  EXPECT_EQ(two["history"][1]["messageId"], "m5");
  EXPECT_FALSE(two.contains("artifacts"));
  // Zero and negative lengths drop the member entirely, whereas no length at all, as above,
  // returns the full history.
  for (int length : {0, -1}) {
    EXPECT_FALSE(nlohmann::json::parse(a2a_task_response_json(stored, length, false, "1.0"))
                     .contains("history"));
  }
  const std::string v03 = a2a_task_response_json(stored, 1, false, "0.3");
  EXPECT_TRUE(v03.ends_with(R"(,"kind":"task"})")) << v03;
  // Unreadable text does not throw; the answer is an empty object, plus the empty artifacts array
  // when that is requested.
  EXPECT_EQ(a2a_task_response_json("garbage", std::nullopt, false, "1.0"), "{}");
  EXPECT_EQ(a2a_task_response_json("garbage", std::nullopt, true, "1.0"), R"({"artifacts":[]})");
  std::string raw;
  bool wrote = false;
  // A blank value writes nothing and leaves the flag false, so "b" is still treated as the first
  // member and gets no leading comma.
  append_raw_json_member(raw, wrote, "a", " ");
  append_raw_json_member(raw, wrote, "b", "1");
  append_raw_json_member(raw, wrote, "c", "2");
  EXPECT_EQ(raw, R"("b":1,"c":2)");
}

// A SendMessage answers from the record it just stored; GetTask from the stored text. Both must
// be the answer the stored text gives, member for member, and the stored text the record's.
TEST(A2aTaskModel, AnswerFromTheRecordIsTheAnswerFromItsText) {
  // The reply makes artifacts, a status message and a second history entry.
  EXPECT_EQ(
      a2a_task_stored_and_response(sample_task(), 1, true, "1.0").response,
      std::string(
          R"({"id":"t1","contextId":"c1","status":{"message":{"contextId":"c1","messageId":)"
          R"("R-9","parts":[{"text":"done"}],"role":"ROLE_AGENT","taskId":"t1"},"state":)"
          R"("TASK_STATE_COMPLETED","timestamp":"2026-01-02T03:04:05Z"},"artifacts":[{)"
          R"("artifactId":"reply-r-9","metadata":{"tamrelReplyMessageId":"R-9",)"
          R"("tamrelReplySenderAgent":"Reviewer","tamrelReplySenderNode":"local"},"name":)"
          R"("Provider reply","parts":[{"text":"done"}]}],"history":[{"contextId":"c1",)"
          R"("messageId":"R-9","parts":[{"text":"done"}],"role":"ROLE_AGENT","taskId":"t1"}],)") +
          kMetadata + "}");

  // Each record takes a different path through the rendering: a reply with its own id, a failure
  // without a reply, a reply that needs the fallbacks, and a created agent.
  std::vector<A2aTaskRecord> records = {sample_task()};
  A2aTaskRecord failed;
  failed.id = "t2";
  failed.context_id = "t2";
  failed.requester_node = " ";
  failed.state = "TASK_STATE_FAILED";
  failed.error_code = "TAMREL_TARGET_NOT_FOUND";
  failed.error_message = "target is not in registry";
  failed.events = {{"2026-01-02T03:04:00Z", "TASK_STATE_FAILED", "rejected_by_tamrel", "x"}};
  records.push_back(failed);
  // A follow-up: parts with their media type and metadata, a reply without its own id.
  A2aTaskRecord follow_up = sample_task();
  follow_up.reply_message_id.clear();
  // Forces the status timestamp to come from the event, so both routes must apply the same
  // fallback.
  follow_up.updated_at.clear();
  follow_up.remote_task_id = "remote-1";
  follow_up.target_agent = "bad\xff name";
  follow_up.history.push_back(nlohmann::json::parse(
      R"({"contextId":"c1","messageId":"m2","parts":[{"text":"a","mediaType":"text/plain",)"
      R"("metadata":{"n":1.5,"deep":[{"k":null}]}},{"text":"\u00e9"}],"role":"ROLE_USER",)"
      R"("taskId":"t1"})"));
  records.push_back(follow_up);
  A2aTaskRecord created = sample_task();
  created.operation = "create-agent";
  created.created_agent_id = "tamrel.codex.x";
  created.created_agent_card_url = "https://h/card";
  created.created_agent_endpoint_url = "https://h/a2a";
  created.reply_sender_node = "";
  // Leaves the reply as the sole history entry.
  created.history = nlohmann::json::array();
  records.push_back(created);

  for (const A2aTaskRecord& record : records) {
    // Covers a version that needs trimming and one that merely resembles 0.3 and so selects 1.0.
    for (const char* version : {"1.0", " 0.3 ", "0.30"}) {
      // No value means the whole history, 0 means none, and 9 exceeds the longest history here,
      // which is three entries with the reply, so a limit that is too large must not fail.
      for (const std::optional<int32_t> length :
           {std::optional<int32_t>(), std::optional<int32_t>(0), std::optional<int32_t>(1),
            std::optional<int32_t>(2), std::optional<int32_t>(9)}) {
        for (const bool artifacts : {true, false}) {
          SCOPED_TRACE(record.id + " " + version + " " +
                       (length ? std::to_string(*length) : "all") + (artifacts ? " +a" : ""));
          const A2aTaskTexts texts =
              a2a_task_stored_and_response(record, length, artifacts, version);
          // The stored line is in the 1.0 form whichever version the client asked for; the version
          // affects the response alone.
          EXPECT_EQ(texts.stored, a2a_task_to_json(record));
          // Equality is by bytes, so a change to member order, repair or fallback in one route has
          // to be made in the other too.
          EXPECT_EQ(texts.response,
                    a2a_task_response_json(texts.stored, length, artifacts, version));
        }
      }
    }
  }
}

}  // namespace
}  // namespace tamrel
