/*
 * Checks how a test-run record is written as JSON text, how tolerantly that text is read back, how
 * stages are named, and how a file is replaced atomically. One sample record feeds both the exact
 * layout test and the round trip, so a change to its values must be carried into the expected
 * text. The reader's rules are held in a table of accepted and refused inputs. The file test works
 * in a temporary directory and judges by return value, error text and the number of entries left
 * behind.
 */
#include "testsuite/test_runs/test_run_record.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// Several members stay as init_test_run_record left them, so the layout test also shows how unset
// text and flags are written: "" and false.
TestRunRecord sample_record() {
  TestRunRecord r = init_test_run_record();
  r.test_id = "0123456789abcdef0123456789abcdef";
  r.test_type = TestType::send;
  r.preset_id = "send-cursor-capital";
  r.provider = "cursor";
  r.requested_target = "Helper";
  r.resolved_target = "Helper";
  r.sender = "Tamrel Mailbox";
  r.question = "What is the capital city of Maine?";
  r.started_at = "2026-01-02T03:04:05Z";
  r.tamrel_accepted_at = "2026-01-02T03:04:06Z";
  r.final_state = TestStage::awaiting_mailbox_response;
  r.stage_history = {TestStage::ready, TestStage::building_request, TestStage::dispatching,
                     TestStage::accepted_by_tamrel, TestStage::awaiting_mailbox_response};
  r.accepted_by_tamrel = true;
  r.provider_session_id = "cursor:composer:1";
  r.method_used = "installed_tamrel_cli_send";
  // The newline, quotes, tab and backslash each need a JSON escape, which makes this value the
  // test of escaping in both directions.
  r.evidence = "Message ID: m-1\n\"quoted\"\tand \\ back";
  r.outbound_message_id = "m-1";
  return r;
}

TEST(TestRunRecord, FileTextIsLaidOutMemberByMember) {
  // Comparing the whole text fixes the member order, the two-space indent, the missing comma after
  // the last member and the final newline. The history is one string joined with "|", not a JSON
  // array.
  EXPECT_EQ(write_test_run_record(sample_record()),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"test_id\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"test_type\": \"send\",\n"
            "  \"preset_id\": \"send-cursor-capital\",\n"
            "  \"provider\": \"cursor\",\n"
            "  \"requested_target\": \"Helper\",\n"
            "  \"resolved_target\": \"Helper\",\n"
            "  \"sender\": \"Tamrel Mailbox\",\n"
            "  \"question\": \"What is the capital city of Maine?\",\n"
            "  \"response_token\": \"\",\n"
            "  \"started_at\": \"2026-01-02T03:04:05Z\",\n"
            "  \"tamrel_accepted_at\": \"2026-01-02T03:04:06Z\",\n"
            "  \"provider_accepted_at\": \"\",\n"
            "  \"response_received_at\": \"\",\n"
            "  \"final_state\": \"awaiting_mailbox_response\",\n"
            "  \"stage_history\": "
            "\"ready|building_request|dispatching|accepted_by_tamrel|awaiting_mailbox_response\",\n"
            "  \"accepted_by_tamrel\": true,\n"
            "  \"accepted_by_provider\": false,\n"
            "  \"provider_session_id\": \"cursor:composer:1\",\n"
            "  \"provider_display_name\": \"\",\n"
            "  \"original_display_name\": \"\",\n"
            "  \"requested_new_name\": \"\",\n"
            "  \"verified_new_name\": \"\",\n"
            "  \"correlation_state\": \"\",\n"
            "  \"method_used\": \"installed_tamrel_cli_send\",\n"
            "  \"evidence\": \"Message ID: m-1\\n\\\"quoted\\\"\\tand \\\\ back\",\n"
            "  \"error\": \"\",\n"
            "  \"outbound_message_id\": \"m-1\",\n"
            "  \"mailbox_message_id\": \"\",\n"
            "  \"title_restore\": \"\",\n"
            "  \"title_restore_detail\": \"\"\n"
            "}\n");
}

TEST(TestRunRecord, ReadsBackWhatItWrites) {
  const TestRunRecord written = sample_record();
  const std::optional<TestRunRecord> read =
      parse_test_run_record(write_test_run_record(written), "/runs/x.json");
  ASSERT_TRUE(read);
  // Writing the parsed record again compares all the written members at once. The path is not part
  // of the text, so it is checked separately: it comes from the second argument.
  EXPECT_EQ(write_test_run_record(*read), write_test_run_record(written));
  EXPECT_EQ(read->evidence, written.evidence);
  EXPECT_EQ(read->file_path, fs::path("/runs/x.json"));

  // An empty history is written as "", but reading it gives one entry, the final stage, so this
  // case does not come back as it went out.
  TestRunRecord empty_history = written;
  empty_history.stage_history.clear();
  const std::string text = write_test_run_record(empty_history);
  EXPECT_NE(text.find("\"stage_history\": \"\",\n"), std::string::npos);
  const std::optional<TestRunRecord> again = parse_test_run_record(text, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->stage_history, std::vector<TestStage>{TestStage::awaiting_mailbox_response});
}

TEST(TestRunRecord, TolerantReader) {
  // Starts with a comma and closes the object, so a case built with it spells out just the schema
  // version and the test id.
  const std::string tail = R"(,"test_type":"create","final_state":"ready"})";
  struct Case {
    std::string text;
    bool accepted;
    std::string final_state = "";
    std::string history = "";
  };
  // The version may be the number 1 or the text "1", but not 1.0, "1.0", 2 or absent. Type and
  // stage names are case-sensitive, while blanks around a stage are dropped. The history "ready|
  // dispatching |bogus||Ready" therefore keeps two entries: the unknown, the empty and the
  // capitalised piece fall out without refusing the record.
  const std::vector<Case> cases = {
      {R"({"schema_version":1,"test_id":"t")" + tail, true, "ready", "ready"},
      {R"({"schema_version":"1","test_id":"t")" + tail, true, "ready", "ready"},
      {R"({"schema_version":1.0,"test_id":"t")" + tail, false},
      {R"({"schema_version":"1.0","test_id":"t")" + tail, false},
      {R"({"schema_version":2,"test_id":"t")" + tail, false},
      {R"({"test_id":"t")" + tail, false},
      {R"({"schema_version":1,"test_id":"  ")" + tail, false},
      {R"({"schema_version":1,"test_id":"t","test_type":"Create","final_state":"ready"})", false},
      {R"({"schema_version":1,"test_id":"t","test_type":"rename","final_state":" cancelled "})",
       true, "cancelled", "cancelled"},
      {R"({"schema_version":1,"test_id":"t","test_type":"send","final_state":"Cancelled"})", false},
      {R"({"schema_version":1,"test_id":"t","test_type":"send","final_state":"dispatching",)"
       R"("stage_history":"ready| dispatching |bogus||Ready"})",
       true, "dispatching", "ready|dispatching"},
      {R"({"schema_version":1,"test_id":"t","test_type":"send","final_state":"ready")", false},
      {"[1]", false},
  };
  for (const Case& c : cases) {
    const std::optional<TestRunRecord> read = parse_test_run_record(c.text, "");
    ASSERT_EQ(read.has_value(), c.accepted) << c.text;
    if (!read) continue;
    EXPECT_EQ(test_stage_name(read->final_state), c.final_state) << c.text;
    EXPECT_EQ(join_stage_history(read->stage_history), c.history) << c.text;
  }
  // Values of another JSON type are converted instead of refused: "yes" reads as true, 0 as false
  // and the number 7 as the text "7". The test id keeps its outer blanks, although an id of blanks
  // alone is refused above.
  const std::optional<TestRunRecord> flags = parse_test_run_record(
      R"({"schema_version":1,"test_id":" t ","test_type":"send","final_state":"ready",)"
      R"("accepted_by_tamrel":"yes","accepted_by_provider":0,"question":7})",
      "");
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->test_id, " t ");
  EXPECT_TRUE(flags->accepted_by_tamrel);
  EXPECT_FALSE(flags->accepted_by_provider);
  EXPECT_EQ(flags->question, "7");
}

TEST(TestRunRecord, StageTexts) {
  EXPECT_EQ(test_stage_name(TestStage::response_not_received_by_deadline),
            "response_not_received_by_deadline");
  // 14 lies just past the stage values 0 to 13 that the loop below walks. Its name "unknown" does
  // not parse back into a stage.
  EXPECT_EQ(test_stage_name(static_cast<TestStage>(14)), "unknown");
  EXPECT_EQ(parse_test_stage("\tready\n"), TestStage::ready);
  EXPECT_EQ(parse_test_stage("unknown"), std::nullopt);
  EXPECT_EQ(join_stage_history({}), "");
  for (int value = 0; value < 14; ++value) {
    const auto stage = static_cast<TestStage>(value);
    EXPECT_EQ(parse_test_stage(test_stage_name(stage)), stage);
    // Settled stages are listed by numeric value, leaving 0 to 5 and 12 open. Inserting or
    // reordering enumerators shifts these numbers.
    const bool settled = value == 6 || value == 7 || value == 8 || value == 9 || value == 10 ||
                         value == 11 || value == 13;
    EXPECT_EQ(is_settled_test_stage(stage), settled) << value;
  }
}

TEST(TestRunRecord, AtomicWriteReplacesWholeFilesAndReportsFailures) {
  testing::TempDir dir;
  const fs::path target = dir / "runs" / "deep" / "a.json";
  std::string error;
  ASSERT_TRUE(write_test_run_file_atomically(target, "first\n", error)) << error;
  ASSERT_TRUE(write_test_run_file_atomically(target, "second\n", error)) << error;
  EXPECT_EQ(testing::read_file(target), "second\n");
  // One entry after two writes shows that the second replaced the first and that no temporary file
  // stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);

  // "plain" is a regular file, so no directory can be made at that path and the write fails before
  // any file is created.
  testing::write_file(dir / "plain", "x");
  EXPECT_FALSE(write_test_run_file_atomically(dir / "plain" / "a.json", "x", error));
  EXPECT_EQ(error.rfind("could not create test-run directory: ", 0), 0u) << error;

  // A folder in the target's place cannot be replaced by a file: the temporary file goes.
  fs::create_directories(dir / "runs" / "taken.json");
  EXPECT_FALSE(write_test_run_file_atomically(dir / "runs" / "taken.json", "x", error));
  EXPECT_EQ(error, "could not atomically replace test-run file: is a directory (errno 21)");
  // The two entries are "deep" from the first writes and the folder "taken.json"; a third would be
  // a leftover temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "runs"), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace tamrel
