#include "a2a/tasks/task_store.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "a2a/server/authentication.h"
#include "foundation/json_text.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tamrel {
namespace {

using testing::TempDir;
using testing::write_file;

std::string task_line(const std::string& id, const std::string& timestamp,
                      const std::string& state = "TASK_STATE_WORKING",
                      const std::string& context = "", const std::string& message_id = "") {
  A2aTaskRecord task;
  task.id = id;
  task.context_id = context.empty() ? id : context;
  task.state = state;
  task.updated_at = timestamp;
  task.message_id = message_id;
  return a2a_task_to_json(task);
}

std::vector<std::string> ids_of(const std::string& body) {
  std::vector<std::string> ids;
  const nlohmann::json document = nlohmann::json::parse(body);
  for (const auto& task : document["tasks"]) ids.push_back(task["id"]);
  return ids;
}

TEST(A2aTaskStore, HandWrittenLogFixture) {
  TempDir dir;
  const auto path = dir / "tasks.jsonl";
  const std::string a1 = task_line("A", "2026-01-01T00:00:01Z", "TASK_STATE_WORKING", "", "m1");
  const std::string b1 = task_line("B", "2026-01-01T00:00:02Z");
  const std::string a2 = task_line("A", "2026-01-01T00:00:03Z", "TASK_STATE_WORKING", "", "m2");
  const std::string a3 = task_line("A", "2026-01-01T00:00:04Z", "TASK_STATE_COMPLETED", "", "m2");
  write_file(path, a1 + "\r\n" + b1 + "\nnot json {\n\n   \n" + a2 + "\r\n" + R"([1,2])" + "\n" +
                       R"({"id":""})" + "\n" + a3);

  EXPECT_EQ(read_task_log_lines(path).size(), 7u);
  EXPECT_EQ(find_a2a_task(path, "  A "), a3);
  EXPECT_EQ(find_a2a_task(path, "B"), b1);
  EXPECT_FALSE(find_a2a_task(path, "C").has_value());
  EXPECT_FALSE(find_a2a_task(path, "  ").has_value());
  // The earlier version still answers for its own message id.
  EXPECT_EQ(find_a2a_task_json_by_message_id(path, "m1"), a1);
  EXPECT_EQ(find_a2a_task_json_by_message_id(path, " m2 "), a3);
  EXPECT_EQ(list_a2a_tasks(path), (std::vector<std::string>{b1, a3}));

  EXPECT_TRUE(list_a2a_tasks(dir / "missing.jsonl").empty());
  const auto empty = list_tasks_response_json({}, init_list_tasks_query(), "1.0");
  EXPECT_EQ(empty.first, R"({"tasks":[],"nextPageToken":"","pageSize":50,"totalSize":0})");
}

TEST(A2aTaskStore, BadLinesAreSkippedNeverFatal) {
  TempDir dir;
  const auto path = dir / "tasks.jsonl";
  const std::string good = task_line("G", "2026-01-01T00:00:01Z");
  const std::string deep =
      R"({"id":"D","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string huge = task_line("H", std::string(10 << 20, 'x'));
  // Nested as deep as the parser takes (the line's own object is the first level), and one more.
  const auto nested = [](const char* id, std::size_t levels) {
    return std::string(R"({"id":")") + id + R"(","x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  const std::string edge = nested("E", kMaxJsonDepth);
  write_file(path, R"("just a string")" + std::string("\n") + R"({"id":{"nested":1}})" + "\n" +
                       R"({"id":null})" + "\n" + deep + "\n" + huge + "\n" + good + "\n" +
                       nested("F", kMaxJsonDepth + 1) + "\n" + edge + "\n");
  const std::vector<std::string> tasks = list_a2a_tasks(path);
  // The object id reads as its JSON text and is still a line of the log; the deep lines are not.
  ASSERT_EQ(tasks.size(), 5u);
  EXPECT_EQ(tasks[4], edge);
  EXPECT_EQ(json_string_field(tasks[0], "id"), R"({"nested":1})");
  EXPECT_EQ(json_string_field(tasks[1], "id"), "null");
  EXPECT_EQ(tasks[2], huge);
  EXPECT_EQ(tasks[3], good);
  EXPECT_FALSE(find_a2a_task_json_by_message_id(path, "x").has_value());
}

// A line whose id, status and metadata read well while another member is no strict JSON is no
// task for any reader: not listed, not counted, not found, and it hides no earlier version. A
// line that parses whole, however odd its members, is a task.
TEST(A2aTaskStore, ALineTheFullParseRefusesIsNoTaskAnywhere) {
  TempDir dir;
  const auto path = dir / "tasks.jsonl";
  const std::string t = "2026-01-01T00:00:0";
  const auto with_member = [](std::string line, const std::string& member) {
    return line.insert(1, member + ",");
  };
  const std::vector<std::string> refused = {
      R"("history":[tru])",
      "\"artifacts\":[{\"parts\":[{\"text\":\"\xff\"}]}]",
      R"("artifacts":[{"parts":[{"text":"\ud800 alone"}]}])",
      R"("x":"\udc00\ud800")",
      "\"x\":\"\xed\xa0\x80\"",      // a surrogate written in UTF-8
      "\"x\":\"\xc0\xaf\"",          // an overlong form
      "\"x\":\"\xf4\x90\x80\x80\"",  // past U+10FFFF
      "\"x\":\"a\x01 b\"",
      R"("x":"a\q")",
      R"("x":01)",
      R"("x":1.)",
      R"("x":-)",
      R"("x":[1,])",
      R"("x":{"a":1,})",
      R"("x":nul)",
      R"("x":1e309)",
      R"("x":[-1e400])",
      R"("x":1.7976931348623159e308)",
      R"("metadata":{"n":1e400})",
      R"("status":{"n":-1e400})",
  };
  std::string log = task_line("A", t + "1Z", "TASK_STATE_WORKING", "", "mA1") + "\n";
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const std::string line = with_member(
        task_line("B" + std::to_string(i), t + "2Z", "TASK_STATE_WORKING", "", "mB"), refused[i]);
    ASSERT_FALSE(parse_untrusted_json(line).has_value()) << line;
    log += line + "\n";
  }
  const std::string kept = with_member(
      task_line("C", t + "3Z"),
      "\"x\":[\"\\ud83d\\ude00 \xc3\xa9 \xf0\x9f\x98\x80\",-0.5e+3,0,1E2,true,false,null,{},[],"
      "{\"k\":[{}]}]");
  ASSERT_TRUE(parse_untrusted_json(kept).has_value());
  log += kept + "\n";
  // Broken later versions of A leave its first one standing: a member the parse refuses, and a
  // number past a double's range in its own metadata.
  log +=
      with_member(task_line("A", t + "4Z", "TASK_STATE_COMPLETED", "", "mA2"), refused[0]) + "\n";
  std::string out_of_range = task_line("A", t + "5Z", "TASK_STATE_COMPLETED", "", "mA3");
  const std::size_t metadata = out_of_range.find(R"("metadata":{)");
  ASSERT_NE(metadata, std::string::npos) << out_of_range;
  out_of_range.insert(metadata + 12, R"("n":1e400,)");
  ASSERT_FALSE(parse_untrusted_json(out_of_range).has_value()) << out_of_range;
  log += out_of_range + "\n";
  write_file(path, log);

  const auto check = [&](const std::string& moment) {
    SCOPED_TRACE(moment);
    const std::vector<std::string> tasks = list_a2a_tasks(path);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(json_string_field(tasks[0], "id"), "A");
    EXPECT_EQ(tasks[1], kept);
    for (std::size_t i = 0; i < refused.size(); ++i)
      EXPECT_FALSE(find_a2a_task(path, "B" + std::to_string(i)).has_value()) << refused[i];
    EXPECT_FALSE(find_a2a_task_json_by_message_id(path, "mB").has_value());
    EXPECT_FALSE(find_a2a_task_json_by_message_id(path, "mA2").has_value());
    EXPECT_FALSE(find_a2a_task_json_by_message_id(path, "mA3").has_value());
    ASSERT_TRUE(find_a2a_task(path, "A").has_value());
    EXPECT_EQ(json_string_field(*find_a2a_task(path, "A"), "contextId"), "A");
    EXPECT_EQ(find_a2a_task_json_by_message_id(path, "mA1"), find_a2a_task(path, "A"));
    const auto listed =
        list_visible_tasks_response_json(path, A2aPrincipal{}, init_list_tasks_query(), "1.0");
    const nlohmann::json page = nlohmann::json::parse(listed.first);
    EXPECT_EQ(page["totalSize"], 2);
    EXPECT_EQ(ids_of(listed.first), (std::vector<std::string>{"C", "A"}));
    EXPECT_EQ(page["tasks"][1]["status"]["state"], "TASK_STATE_WORKING") << listed.first;
  };
  check("whole lines");
  // The same broken member in the line still being written.
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << with_member(task_line("D", t + "5Z"), refused[2]);
  }
  check("a last line without its line feed");
  EXPECT_FALSE(find_a2a_task(path, "D").has_value());
}

// What a delivery process finds of a message's task from the log's last part alone, against
// what the whole log answers.
TEST(A2aTaskStore, ARecentTaskOfAMessageIsFoundInTheLogsLastPart) {
  TempDir dir;
  const auto path = dir / "tasks.jsonl";
  const RecentTaskOfMessage missing = find_recent_task_of_message(path, "m1", "");
  EXPECT_FALSE(missing.carrier);
  EXPECT_TRUE(missing.whole_log);

  const std::string old_other =
      task_line("Z", "2026-01-01T00:00:00Z", "TASK_STATE_WORKING", "", "m0");
  const std::string outbound =
      task_line("m1", "2026-01-01T00:00:01Z", "TASK_STATE_WORKING", "", "m1");
  const std::string gateway1 =
      task_line("G", "2026-01-01T00:00:02Z", "TASK_STATE_WORKING", "", "m1");
  const std::string noise = task_line("N", "2026-01-01T00:00:03Z");
  const std::string gateway2 =
      task_line("G", "2026-01-01T00:00:04Z", "TASK_STATE_COMPLETED", "", "m1");
  // A later line of the same task that the full parse refuses is no version of it.
  const std::string broken = R"({"id":"G","metadata":{"tamrelMessageId":"m1","n":1e400}})";
  write_file(path, old_other + "\n" + outbound + "\n" + gateway1 + "\n" + noise + "\n" + gateway2 +
                       "\n" + broken + "\n");

  const RecentTaskOfMessage whole = find_recent_task_of_message(path, " m1 ", "m1");
  EXPECT_TRUE(whole.whole_log);
  EXPECT_EQ(whole.carrier, gateway2);
  EXPECT_EQ(whole.latest, gateway2);
  EXPECT_EQ(whole.carrier, find_other_a2a_task_json_by_message_id(path, "m1", "m1"));
  EXPECT_EQ(whole.latest, find_a2a_task(path, "G"));
  // Without the task to pass by, the newest line of the message is the outbound's own or the
  // gateway's, as the index says.
  EXPECT_EQ(find_recent_task_of_message(path, "m1", "").carrier,
            find_a2a_task_json_by_message_id(path, "m1"));

  // A window that starts inside a line reads from the next one; what it does not hold is no
  // answer, and says so.
  const std::size_t tail = gateway2.size() + broken.size() + 2;
  const RecentTaskOfMessage last_two = find_recent_task_of_message(path, "m1", "m1", tail + 5);
  EXPECT_FALSE(last_two.whole_log);
  EXPECT_EQ(last_two.carrier, gateway2);
  const RecentTaskOfMessage too_short = find_recent_task_of_message(path, "m0", "", tail + 5);
  EXPECT_FALSE(too_short.carrier);
  EXPECT_FALSE(too_short.whole_log);
  EXPECT_FALSE(find_recent_task_of_message(path, "m9", "").carrier);
  EXPECT_FALSE(find_recent_task_of_message(path, "  ", "").carrier);
}

TEST(A2aTaskStore, AppendWritesOneRenderedLine) {
  TempDir dir;
  const auto path = dir / "a2a" / "deeper" / "tasks.jsonl";
  A2aTaskRecord task;
  task.id = "t1";
  task.state = "TASK_STATE_SUBMITTED";
  append_task_event(task, "TASK_STATE_SUBMITTED", "submitted", "");
  append_a2a_task_log(path, task);
  task.state = "TASK_STATE_WORKING";
  append_a2a_task_log(path, task);
  EXPECT_EQ(testing::read_file(path).size(),
            2 * (a2a_task_to_json(task).size() + 1) - (task.state.size() - 20));
  const auto found = find_a2a_task(path, "t1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(parse_a2a_task_record(*found)->state, "TASK_STATE_WORKING");

  A2aServerOptions options = construct_a2a_server_options();
  options.tasks_file = path;
  EXPECT_EQ(a2a_task_log_path(options), path);

  write_file(dir / "blocker", "x");
  EXPECT_THROW(append_a2a_task_log(dir / "blocker" / "tasks.jsonl", task),
               std::filesystem::filesystem_error);
}

TEST(A2aTaskStore, ListTasksOrderFiltersAndPaging) {
  // Written in this order; X and Y share a time stamp, Z is older but written last.
  std::vector<std::string> tasks = {
      task_line("X", "2026-01-01T00:00:05Z", "TASK_STATE_COMPLETED", "ctx"),
      task_line("Y", "2026-01-01T00:00:05Z", "TASK_STATE_INPUT_REQUIRED", "ctx"),
      task_line("Z", "2026-01-01T00:00:01Z", "TASK_STATE_CANCELED"),
  };
  A2aListTasksQuery query = init_list_tasks_query();
  auto [body, error] = list_tasks_response_json(tasks, query, "1.0");
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(ids_of(body), (std::vector<std::string>{"Y", "X", "Z"}));

  const struct {
    std::string status;
    std::vector<std::string> ids;
  } filters[] = {
      {"completed", {"X"}},      {"TASK_STATE_INPUT_REQUIRED", {"Y"}}, {" input-required ", {"Y"}},
      {"input_required", {"Y"}}, {"task-state-completed", {}},         {"task_state_cancelled", {}},
  };
  for (const auto& f : filters) {
    query = init_list_tasks_query();
    query.status = f.status;
    EXPECT_EQ(ids_of(list_tasks_response_json(tasks, query, "1.0").first), f.ids) << f.status;
  }
  query = init_list_tasks_query();
  query.contextId = "ctx";
  EXPECT_EQ(ids_of(list_tasks_response_json(tasks, query, "1.0").first),
            (std::vector<std::string>{"Y", "X"}));
  query = init_list_tasks_query();
  query.statusTimestampAfter = "2026-01-01T00:00:05Z";
  EXPECT_EQ(ids_of(list_tasks_response_json(tasks, query, "1.0").first),
            (std::vector<std::string>{"Y", "X"}));
  tasks.push_back(R"({"id":"N","status":{}})");
  query = init_list_tasks_query();
  EXPECT_EQ(ids_of(list_tasks_response_json(tasks, query, "1.0").first).back(), "N");
  query.statusTimestampAfter = "2000";
  EXPECT_EQ(ids_of(list_tasks_response_json(tasks, query, "1.0").first).size(), 3u);
}

TEST(A2aTaskStore, ListTasksPages) {
  std::vector<std::string> tasks;
  for (int i = 1; i <= 5; ++i) {
    tasks.push_back(
        task_line("t" + std::to_string(i), "2026-01-01T00:00:0" + std::to_string(i) + "Z"));
  }
  A2aListTasksQuery query = init_list_tasks_query();
  query.pageSize = 2;
  auto first = list_tasks_response_json(tasks, query, "0.3");
  const nlohmann::json page1 = nlohmann::json::parse(first.first);
  EXPECT_EQ(ids_of(first.first), (std::vector<std::string>{"t5", "t4"}));
  EXPECT_EQ(page1["totalSize"], 5);
  EXPECT_EQ(page1["pageSize"], 2);
  EXPECT_EQ(page1["tasks"][0]["kind"], "task");
  query.pageToken = page1["nextPageToken"];
  EXPECT_EQ(ids_of(list_tasks_response_json(tasks, query, "1.0").first),
            (std::vector<std::string>{"t3", "t2"}));
  // A bare task id, the earlier form of the token, still names the page after it.
  query.pageToken = "t2";
  const auto last = list_tasks_response_json(tasks, query, "1.0");
  EXPECT_EQ(ids_of(last.first), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(nlohmann::json::parse(last.first)["nextPageToken"], "");
  query.pageToken = "t1";
  const auto after_end = list_tasks_response_json(tasks, query, "1.0");
  EXPECT_EQ(after_end.first, R"({"tasks":[],"nextPageToken":"","pageSize":2,"totalSize":5})");
  query.pageToken = "nope";
  const auto refused = list_tasks_response_json(tasks, query, "1.0");
  EXPECT_EQ(refused.first, "");
  EXPECT_EQ(refused.second, "pageToken is invalid or no longer visible.");
}

TEST(A2aTaskStore, IndexFollowsAppendsCutLinesAndReplacedFiles) {
  TempDir dir;
  const auto path = dir / "tasks.jsonl";
  const std::string a1 = task_line("A", "2026-01-01T00:00:01Z", "TASK_STATE_WORKING", "", "m1");
  const std::string b1 = task_line("B", "2026-01-01T00:00:02Z");
  write_file(path, a1 + "\n" + b1 + "\n");
  EXPECT_EQ(find_a2a_task(path, "A"), a1);

  // A line still being written reads as absent; the next append cuts it off for good.
  const std::string a2 = task_line("A", "2026-01-01T00:00:03Z", "TASK_STATE_COMPLETED", "", "m2");
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << a2.substr(0, a2.size() / 2);
  }
  EXPECT_EQ(find_a2a_task(path, "A"), a1);
  EXPECT_EQ(list_a2a_tasks(path), (std::vector<std::string>{a1, b1}));
  A2aTaskRecord c;
  c.id = "C";
  c.message_id = "m3";
  append_a2a_task_log(path, c);
  const std::string c1 = *find_a2a_task(path, "C");
  EXPECT_EQ(find_a2a_task_json_by_message_id(path, "m3"), c1);
  EXPECT_FALSE(find_a2a_task_json_by_message_id(path, "m2").has_value());
  EXPECT_EQ(list_a2a_tasks(path), (std::vector<std::string>{a1, b1, c1}));

  // A last line without its line feed is whole and counts as the latest version.
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << a2;
  }
  EXPECT_EQ(find_a2a_task(path, "A"), a2);
  EXPECT_EQ(find_a2a_task_json_by_message_id(path, "m2"), a2);
  EXPECT_EQ(list_a2a_tasks(path), (std::vector<std::string>{b1, c1, a2}));

  // Replaced by rename with a longer file, and shortened in place: both read afresh.
  const std::string z1 = task_line("Z", "2026-01-01T00:00:09Z" + std::string(4000, ' '));
  write_file(dir / "next.jsonl", z1 + "\n" + b1 + "\n");
  std::filesystem::rename(dir / "next.jsonl", path);
  EXPECT_FALSE(find_a2a_task(path, "A").has_value());
  EXPECT_FALSE(find_a2a_task_json_by_message_id(path, "m1").has_value());
  EXPECT_EQ(list_a2a_tasks(path), (std::vector<std::string>{z1, b1}));
  std::filesystem::resize_file(path, 0);
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << a1 << "\n";
  }
  EXPECT_EQ(list_a2a_tasks(path), (std::vector<std::string>{a1}));
  std::filesystem::remove(path);
  EXPECT_TRUE(list_a2a_tasks(path).empty());
  EXPECT_FALSE(find_a2a_task(path, "A").has_value());
}

std::string owned_task_line(const std::string& id, const std::string& timestamp,
                            const std::string& state, const std::string& context,
                            const std::string& client, const std::string& agent) {
  A2aTaskRecord task;
  task.id = id;
  task.context_id = context;
  task.state = state;
  task.updated_at = timestamp;
  task.requester_client_id = client;
  task.requester_agent = agent;
  task.requester_node = "local";
  return a2a_task_to_json(task);
}

A2aPrincipal list_principal(std::string client, std::string sender,
                            std::vector<std::string> scopes) {
  A2aPrincipal principal;
  principal.authenticated = true;
  principal.client_id = std::move(client);
  principal.allowed_sender = std::move(sender);
  principal.scopes = std::move(scopes);
  return principal;
}

// Takes the next page token out of a page, leaving "" or "more" in its place.
std::string without_page_token(std::string& body) {
  if (body.empty()) return "";
  nlohmann::json page = nlohmann::json::parse(body);
  std::string token = page["nextPageToken"];
  page["nextPageToken"] = token.empty() ? "" : "more";
  body = page.dump();
  return token;
}

// Every latest line listed, filtered for the caller and paged, is what the index's listing
// must answer: for each caller, filter, page and a log with a line still being written.
TEST(A2aTaskStore, IndexedListTasksAnswersAsTheWholeLog) {
  TempDir dir;
  const auto path = dir / "tasks.jsonl";
  const std::string t = "2026-01-01T00:00:0";
  // A moves newer, B moves older, B, C and F share a time stamp, D has none.
  write_file(
      path,
      owned_task_line("A", t + "3Z", "TASK_STATE_WORKING", "ctx1", "c1", "Lead") + "\n" +
          owned_task_line("B", t + "5Z", "TASK_STATE_COMPLETED", "ctx1", "c2", "Other") + "\n" +
          owned_task_line("C", t + "5Z", "TASK_STATE_WORKING", "ctx2", "", "Lead") + "\n" +
          owned_task_line("A", t + "6Z", "TASK_STATE_COMPLETED", "ctx1", "c1", "Lead") + "\n" +
          R"({"id":"D","contextId":"ctx2","status":{"state":"TASK_STATE_WORKING"}})" + "\n" +
          owned_task_line("E", t + "1Z", "TASK_STATE_CANCELED", "ctx2", "c1", "Lead") +
          "\nnot json\n" +
          owned_task_line("B", t + "2Z", "TASK_STATE_INPUT_REQUIRED", "ctx1", "c2", "Other") +
          "\n" + owned_task_line("F", t + "5Z", "TASK_STATE_WORKING", "ctx1", "", "Other") + "\n" +
          // A blank client id is matched by sender; "Le" on node "adlocal" is not "Lead" on
          // "local"; status and metadata as strings holding JSON; a repeated id, the last one
          // counting; a history the index does not keep.
          R"({"id":"H","contextId":"ctx1","status":{"state":"TASK_STATE_WORKING","timestamp":")" +
          t +
          R"(4Z"},"metadata":{"tamrelRequesterClientId":"  ","tamrelRequesterAgent":"Lead",)"
          R"("tamrelRequesterNode":"local"}})"
          "\n"
          R"({"id":"I","contextId":"ctx1","status":{"state":"TASK_STATE_WORKING","timestamp":")" +
          t +
          R"(4Z"},"metadata":{"tamrelRequesterAgent":"Le","tamrelRequesterNode":"adlocal"}})"
          "\n"
          R"({"id":"J","contextId":"ctx2","status":"{\"state\":\"TASK_STATE_WORKING\",)"
          R"(\"timestamp\":\")" +
          t +
          R"(7Z\"}","metadata":"{\"tamrelRequesterAgent\":\"Lead\",)"
          R"(\"tamrelRequesterNode\":\"local\"}"})"
          "\n"
          R"({"id":"x","history":[{"parts":[{"text":"long"}]}],"id":"K","contextId":"ctx2",)"
          R"("status":{"state":"TASK_STATE_WORKING","timestamp":")" +
          t +
          R"(2Z","message":{"role":"agent"}},"metadata":{"tamrelRequesterClientId":"c1",)"
          R"("tamrelEvents":[{"state":"x"}]}})"
          "\n");

  std::vector<A2aPrincipal> principals = {
      A2aPrincipal{},
      list_principal("c1", "Lead", {"task.read"}),
      // Matches C by sender and node; its client id matches no task's.
      list_principal("inline-token", "Lead", {"task.read"}),
      list_principal("c1x", "", {"task.read"}),
      list_principal("admin", "", {"task.admin"}),
      list_principal("", " Le ", {"task.read"}),
  };
  principals.back().allowed_node = "adlocal";
  std::vector<A2aListTasksQuery> queries(10, init_list_tasks_query());
  queries[1].pageSize = 2;
  queries[2].pageSize = 0;
  queries[3].contextId = "ctx1";
  queries[4].status = "completed";
  queries[5].status = "task-state-working";
  queries[6].statusTimestampAfter = t + "3Z";
  queries[7].pageToken = "nope";
  queries[8].pageSize = 1;
  queries[8].pageToken = "C";  // hidden from some callers
  queries[9].historyLength = 0;
  queries[9].includeArtifacts = true;

  const auto compare = [&](const std::string& moment) {
    for (std::size_t p = 0; p < principals.size(); ++p) {
      for (const char* version : {"1.0", "0.3"}) {
        for (A2aListTasksQuery query : queries) {
          // Every page, each listing by the tokens it hands out: the whole log's places are
          // list positions, the index's line offsets, so only whether a token is given compares.
          A2aListTasksQuery indexed_query = query;
          for (int page = 0; page < 10; ++page) {
            auto expected = list_tasks_response_json(
                filter_tasks_visible_to_principal(list_a2a_tasks(path), principals[p]), query,
                version);
            auto indexed =
                list_visible_tasks_response_json(path, principals[p], indexed_query, version);
            query.pageToken = without_page_token(expected.first);
            indexed_query.pageToken = without_page_token(indexed.first);
            ASSERT_EQ(indexed, expected)
                << moment << ", principal " << p << ", token " << query.pageToken;
            if (!expected.second.empty() || query.pageToken.empty()) break;
          }
        }
      }
    }
  };
  compare("whole log");
  EXPECT_EQ(ids_of(list_visible_tasks_response_json(path, principals[4], queries[0], "1.0").first),
            (std::vector<std::string>{"J", "A", "F", "C", "I", "H", "K", "B", "E", "D"}));
  EXPECT_EQ(ids_of(list_visible_tasks_response_json(path, principals[2], queries[0], "1.0").first),
            (std::vector<std::string>{"J", "C", "H"}));
  EXPECT_EQ(ids_of(list_visible_tasks_response_json(path, principals[5], queries[0], "1.0").first),
            (std::vector<std::string>{"I"}));
  const std::string g = owned_task_line("G", t + "7Z", "TASK_STATE_WORKING", "ctx1", "c1", "Lead");
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << g;
  }
  compare("last line without its line feed");
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << "\n" << owned_task_line("C", t + "8Z", "TASK_STATE_FAILED", "ctx2", "", "Lead") << "\n";
  }
  compare("appended");
  // A task whose requester changes leaves the first requester's list (E is gone from c1's).
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << owned_task_line("E", t + "9Z", "TASK_STATE_CANCELED", "ctx2", "c2", "Other") << "\n";
  }
  compare("moved to another requester");
  EXPECT_EQ(ids_of(list_visible_tasks_response_json(path, principals[1], queries[0], "1.0").first),
            (std::vector<std::string>{"C", "G", "J", "A", "H", "K"}));
}

// A log of several megabytes is indexed in parts on every processor there is: lines that
// supersede others across parts, blank and broken lines, lines of every length about a part's
// bound, and a last line without its line feed answer as they would from one pass.
TEST(A2aTaskStore, ALongLogIndexedInPartsAnswersAsOnePass) {
  TempDir dir;
  const auto path = dir / "tasks.jsonl";
  std::string log;
  std::map<std::string, std::string> latest;        // id -> its latest line
  std::map<std::string, std::size_t> latest_place;  // id -> that line's place
  std::map<std::string, std::string> by_message;    // message id -> its latest line
  std::map<std::string, int> latest_second;         // id -> its latest time stamp's second
  std::size_t place = 0;
  const auto add = [&](const std::string& id, int second, const std::string& message,
                       std::size_t padding) {
    A2aTaskRecord task;
    task.id = id;
    task.context_id = "ctx" + std::to_string(second % 3);
    task.state = second % 2 ? "TASK_STATE_WORKING" : "TASK_STATE_COMPLETED";
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-01-01T%02d:%02d:%02dZ", second / 3600,
                  second / 60 % 60, second % 60);
    task.updated_at = stamp;
    task.message_id = message;
    task.requester_client_id = "c" + std::to_string(second % 2);
    task.requester_agent = "Lead";
    task.requester_node = "local";
    task.reply_body = std::string(padding, 'x') + "\\\"" + std::string(second % 17, 'y');
    const std::string line = a2a_task_to_json(task);
    log += line;
    latest[id] = line;
    latest_place[id] = place++;
    latest_second[id] = second;
    if (!message.empty()) by_message[message] = line;
  };
  for (int i = 0; i < 2600; ++i) {
    const int second = i % 7 == 6 ? i / 2 : i;  // now and then an older task again, newer
    const std::string id =
        i % 7 == 6 ? "task-" + std::to_string(i / 2) : "task-" + std::to_string(i);
    add(id, second, "m" + std::to_string(i), 900 + static_cast<std::size_t>(i * 37 % 900));
    if (i % 300 == 150) log += "\n   ";
    if (i % 450 == 200) log += "\nnot json {\"id\":\"task-1\"";
    log += "\n";
  }
  // The last line has no line feed yet: it supersedes task-0 as the newest line.
  add("task-0", 99999, "m-tail", 10);
  write_file(path, log);
  ASSERT_GT(log.size(), std::size_t{3} << 20);

  std::vector<std::pair<std::size_t, std::string>> ordered;
  for (const auto& [id, line] : latest) ordered.emplace_back(latest_place[id], line);
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> expected;
  for (auto& [at, line] : ordered) expected.push_back(line);
  EXPECT_EQ(list_a2a_tasks(path), expected);
  for (const std::string id : {"task-0", "task-1", "task-3", "task-1300", "task-2599", "task-1299"})
    EXPECT_EQ(find_a2a_task(path, id), latest[id]) << id;
  for (const std::string message : {"m-tail", "m0", "m6", "m1500", "m2598"})
    EXPECT_EQ(find_a2a_task_json_by_message_id(path, message), by_message[message]) << message;

  // Newest first (no two latest lines share a time stamp here); c1 asked for the odd seconds.
  std::vector<std::pair<int, std::string>> newest;
  for (const auto& [id, second] : latest_second) newest.emplace_back(second, id);
  std::sort(newest.rbegin(), newest.rend());
  A2aListTasksQuery query = init_list_tasks_query();
  query.pageSize = 100;
  for (const bool admin : {true, false}) {
    const A2aPrincipal principal = admin ? list_principal("admin", "", {"task.admin"})
                                         : list_principal("c1", "", {"task.read"});
    std::vector<std::string> expected_ids;
    for (const auto& [second, id] : newest)
      if (admin || second % 2 == 1) expected_ids.push_back(id);
    for (std::size_t page = 0; page < 2; ++page) {
      auto indexed = list_visible_tasks_response_json(path, principal, query, "1.0");
      const std::vector<std::string> wanted(expected_ids.begin() + page * 100,
                                            expected_ids.begin() + (page + 1) * 100);
      ASSERT_EQ(ids_of(indexed.first), wanted) << principal.client_id << ", page " << page;
      query.pageToken = nlohmann::json::parse(indexed.first).value("nextPageToken", "");
    }
    query.pageToken.clear();
  }
}

TEST(A2aTaskStore, ReadersSeeWholeTasksWhileTasksAreAppended) {
  TempDir dir;
  const auto path = dir / "tasks.jsonl";
  constexpr int kTasks = 40;
  constexpr int kVersions = 5;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::set<std::string> ids;
        for (const std::string& line : list_a2a_tasks(path)) {
          const auto task = parse_a2a_task_record(line);
          if (!task || task->reply_body.size() != 3000 || !ids.insert(task->id).second) ++bad;
        }
        for (const std::string& id : ids) {
          const auto line = find_a2a_task(path, id);
          if (!line || !parse_a2a_task_record(*line)) ++bad;
        }
      }
    });
  }
  for (int v = 0; v < kVersions; ++v) {
    for (int t = 0; t < kTasks; ++t) {
      A2aTaskRecord task;
      task.id = "t" + std::to_string(t);
      task.message_id = task.id + "-" + std::to_string(v);
      task.reply_body = std::string(3000, static_cast<char>('a' + v));
      append_a2a_task_log(path, task);
    }
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
  const std::vector<std::string> tasks = list_a2a_tasks(path);
  ASSERT_EQ(tasks.size(), static_cast<size_t>(kTasks));
  for (const std::string& line : tasks) {
    EXPECT_EQ(parse_a2a_task_record(line)->reply_body, std::string(3000, 'a' + kVersions - 1));
  }
  EXPECT_EQ(parse_a2a_task_record(*find_a2a_task_json_by_message_id(path, "t7-2"))->reply_body,
            std::string(3000, 'c'));
}

TEST(A2aTaskStore, ConcurrentProcessesAppendWholeLines) {
  TempDir dir;
  const auto path = dir / "a2a" / "tasks.jsonl";
  const std::string program = testing::fixture_program("a2a_task_writer").string();
  constexpr int kWriters = 6;
  constexpr int kTasks = 15;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    const std::vector<std::string> args = {program, path.string(), "w" + std::to_string(w),
                                           std::to_string(kTasks), "20000"};
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<std::string> lines = read_task_log_lines(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kTasks));
  std::set<std::string> ids;
  for (const std::string& line : lines) {
    const auto task = parse_a2a_task_record(line);
    ASSERT_TRUE(task.has_value()) << line.substr(0, 80);
    EXPECT_EQ(task->reply_body.size(), 20000u);
    ids.insert(task->id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kWriters * kTasks));
}

}  // namespace
}  // namespace tamrel
