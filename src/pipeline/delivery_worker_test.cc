/*
 * Runs the worker command inside the test process and compares its exit code, its result line on
 * standard output, and the logs and files it leaves behind. Most requests start from
 * mailbox_request, are written under the name delivery_request_file_name gives for an id, and then
 * go through run_worker. The sweep tests instead plant files, set their times back and call
 * sweep_abandoned_deliveries directly, and the last test takes session turns without a worker. A
 * SendStateRoot comes first in each test, because the logs and the mailbox that are read later
 * belong to it.
 */
#include "pipeline/delivery_worker.h"

#include <gtest/gtest.h>

#include "cli/delivery_worker_command.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/abandoned_deliveries.h"
#include "pipeline/delivery_handoff.h"
#include "pipeline/delivery_request_file.h"
#include "pipeline/mailbox_store.h"
#include "platform/env_paths.h"
#include "registry/builtin_mailbox.h"
#include "support/json_lines.h"
#include "support/provider_edges.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::events_of_type;

// A complete request to the built-in mailbox, so a test changes just the field it is about, often
// the target. The id becomes the message id; callers choose the file name themselves, and the two
// need not agree.
DeliveryRequest mailbox_request(const std::string& id) {
  DeliveryRequest request;
  request.test_id = "t";
  request.message_id = id;
  request.target = build_builtin_mailbox_record();
  request.sender.resolved = true;
  request.sender.sender_agent = "Ada";
  request.sender.sender_node = "local";
  request.final_visible_body = "hello";
  return request;
}

struct WorkerRun {
  int code;
  std::string out;
};

// The capture starts before the command and is read after it, so `out` holds what this one run
// printed. Running in this process also lets replaced provider edges and environment variables
// take effect.
WorkerRun run_worker(const std::vector<std::string>& words) {
  ::testing::internal::CaptureStdout();
  const int code = run_delivery_worker_command(words);
  return {code, ::testing::internal::GetCapturedStdout()};
}

TEST(DeliveryWorker, DeliversToTheMailboxAndRemovesTheRequest) {
  testing::SendStateRoot state;
  const fs::path file = delivery_request_file_name("m1");
  write_delivery_request_file(file, mailbox_request("m1"), "deliver");
  const WorkerRun run = run_worker({"--request", file.string()});
  EXPECT_EQ(run.code, 0);
  EXPECT_NE(run.out.find(R"("accepted":true)"), std::string::npos);
  // The worker puts its own prefix before the method the provider edge reports, which shows that
  // the delivery went through a worker.
  EXPECT_NE(run.out.find(R"("method_used":"delivery_worker:tamrel_mailbox_atomic_spool")"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_mailbox_messages(state.mailbox()).size(), 1u);
  const auto stage = events_of_type(state.delivery_log(), "delivery_stage");
  // An ASSERT, since the lines below index both entries and must not run on a shorter list.
  ASSERT_EQ(stage.size(), 2u);
  EXPECT_EQ(stage[0]["stage"], "provider_write_started");
  EXPECT_EQ(stage[1]["stage"], "provider_write_succeeded");
  // rfind from position 0 can match at the start alone, so this is a prefix check and the rest of
  // the detail may vary.
  EXPECT_EQ(stage[1]["detail"].get<std::string>().rfind("delivery_worker_request=accepted ", 0),
            0u);
}

TEST(DeliveryWorker, ModesUsageAndBadRequests) {
  testing::SendStateRoot state;
  ::testing::internal::CaptureStderr();
  // A flag without a value and a value of blanks both count as missing: exit code 1 and the same
  // line on standard error.
  EXPECT_EQ(run_worker({"--request"}).code, 1);
  EXPECT_EQ(run_worker({"--request", "   "}).code, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "delivery worker failed: --request is required\n"
            "delivery worker failed: --request is required\n");
  // No words at all is not an error, unlike a flag that lacks its value.
  EXPECT_EQ(run_worker({}).code, 0);

  const fs::path wrong = delivery_request_file_name("wrong");
  // Valid JSON of the wrong type is a parse failure. The file stays even though its name is a
  // handoff's, because its content did not turn out to be a request.
  testing::write_file(wrong, R"({"type":"delivery_worker_result"})");
  const WorkerRun parse_failed = run_worker({"--request", wrong.string()});
  EXPECT_EQ(parse_failed.code, 1);
  EXPECT_NE(parse_failed.out.find(R"("state":"delivery_worker_request_parse_failed")"),
            std::string::npos);
  EXPECT_NE(parse_failed.out.find("request_file=" + wrong.string()), std::string::npos);
  EXPECT_EQ(events_of_type(state.events(), "delivery_worker_request_parse_failed").size(), 1u);
  EXPECT_TRUE(fs::exists(wrong));

  // An unknown provider fails the contract: validation still passes, delivery exits 2.
  DeliveryRequest odd = mailbox_request("m2");
  odd.target = testing::sendable_agent("Odd", "weird", "odd-1");
  const fs::path file = delivery_request_file_name("m2");
  write_delivery_request_file(file, odd, "deliver");
  // Validation has to come first: it leaves the file in place for the delivery below, which
  // removes it even though it is rejected.
  const WorkerRun validated = run_worker({"--request", file.string(), "--validate-only"});
  EXPECT_EQ(validated.code, 0);
  EXPECT_NE(validated.out.find("delivery_worker_validation_accepted"), std::string::npos);
  const WorkerRun rejected = run_worker({"--request", file.string()});
  EXPECT_EQ(rejected.code, 2);
  EXPECT_NE(rejected.out.find("delivery_worker_normalization_rejected"), std::string::npos);
  EXPECT_NE(rejected.out.find("delivery_binding_invalid"), std::string::npos);
  EXPECT_FALSE(fs::exists(file));
  // Rejection happens before the provider is reached, so no line may report a started write.
  for (const auto& line : events_of_type(state.delivery_log(), "delivery_stage")) {
    EXPECT_NE(line["stage"], "provider_write_started");
  }

  // Only the exact mode word "validate" skips delivery.
  const fs::path upper = delivery_request_file_name("m3");
  std::string text = render_delivery_request(mailbox_request("m3"), "VALIDATE");
  // No --validate-only is given here, so the mode comes from the file. Its removal shows that
  // "VALIDATE" was handled as a delivery.
  testing::write_file(upper, text);
  EXPECT_EQ(run_worker({"--request", upper.string()}).code, 0);
  EXPECT_FALSE(fs::exists(upper));
}

// The request path comes from a command line: only a handoff's own file is removed.
TEST(DeliveryWorker, LeavesEveryFileThatIsNotAHandoffsRequest) {
  testing::SendStateRoot state;
  const fs::path temp = platform::private_temp_dir();
  const fs::path outside = state.temp() / "outside";
  fs::create_directories(outside);
  fs::create_directories(temp / "sub");
  // The same valid text goes into most of the files, so what keeps them is their place, name or
  // type and not their content.
  const std::string request_text = render_delivery_request(mailbox_request("v1"), "deliver");
  const fs::path victim = outside / "victim.json";
  testing::write_file(victim, request_text);
  const fs::path notes = outside / "notes.txt";
  testing::write_file(notes, "my own notes\n");

  struct Case {
    std::string name;
    fs::path path;
    std::string reason;
  };
  // The rows are built to miss one condition at a time. The first two have a good name in the
  // wrong folder, the next two the right folder with a wrong name, the links a good name and
  // folder but the wrong type, and the last fails on its content alone.
  std::vector<Case> cases = {
      {"a request outside the temporary folder", outside / "tamrel-delivery-worker-o1.json",
       "the file is not in the private temporary folder"},
      {"a request in a folder below it", temp / "sub" / "tamrel-delivery-worker-s1.json",
       "the file is not in the private temporary folder"},
      {"a request under another name", temp / "mine.json",
       "the file is not named as a delivery handoff names its request"},
      {"a name with a dot", temp / "tamrel-delivery-worker-a.b.json",
       "the file is not named as a delivery handoff names its request"},
      {"a link to someone's request", temp / "tamrel-delivery-worker-l1.json",
       "the file is not a regular file"},
      {"a link to a file that is not a request", temp / "tamrel-delivery-worker-l2.json",
       "the file is not a regular file"},
      {"a file that is not a request", temp / "tamrel-delivery-worker-n1.json",
       "the file did not parse as a delivery request"},
  };
  testing::write_file(cases[0].path, request_text);
  testing::write_file(cases[1].path, request_text);
  testing::write_file(cases[2].path, request_text);
  testing::write_file(cases[3].path, request_text);
  // One link leads to a request that would parse and the other to plain notes, so the refusal
  // cannot depend on what lies behind the link.
  fs::create_symlink(victim, cases[4].path);
  fs::create_symlink(notes, cases[5].path);
  testing::write_file(cases[6].path, "my own notes\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkerRun run = run_worker({"--request", c.path.string()});
    EXPECT_NE(run.out.find("request_file_kept=" + c.reason), std::string::npos) << run.out;
    // symlink_status does not follow a link, so this asks whether the entry itself is still there;
    // the link targets are compared after the loop.
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.path))) << c.path;
  }
  EXPECT_EQ(testing::read_file(victim), request_text);
  EXPECT_EQ(testing::read_file(notes), "my own notes\n");
  EXPECT_EQ(testing::read_file(cases[6].path), "my own notes\n");
  // The counterpart to the table: a proper name in the proper folder gives an empty reason. The
  // text inside is for "v1" while the name is for "m-1", which the check does not mind.
  const fs::path own = delivery_request_file_name("m-1");
  testing::write_file(own, request_text);
  EXPECT_EQ(foreign_request_file_reason(own), "") << "a handoff's own name and folder";
}

// Killed writers leave their temporary files behind, each holding a whole body.
TEST(DeliveryWorker, TheSweepRemovesOldTemporaryFilesOfRequestsAndMessages) {
  testing::SendStateRoot state;
  const fs::path temp = platform::private_temp_dir();
  const fs::path mailbox = mailbox_messages_dir();
  fs::create_directories(mailbox);
  // Five seconds beyond the bound, so a file time that the file system rounds still counts as old.
  const auto old =
      fs::file_time_type::clock::now() - kAbandonedRequestAge - std::chrono::seconds(5);
  struct Case {
    fs::path path;
    // Says whether the file is set back in time; the local variable of the same name is the time
    // it then gets.
    bool old;
    bool removed;
  };
  // Removal needs both age and a matching name. Young temporary files stay, and so do old files
  // with another prefix, with nothing after "tmp.", or with the name of a finished message.
  const std::vector<Case> cases = {
      {temp / "tamrel-delivery-worker-m1.json.tmp.4242.1", true, true},
      {temp / "tamrel-delivery-worker-m2.json.tmp.4242.2", false, false},
      {temp / "someone-else.json.tmp.1", true, false},
      {temp / "tamrel-delivery-worker-m3.json.tmp.", true, false},
      {mailbox / "0123abcd.json.tmp.ffee", true, true},
      {mailbox / "0123abce.json.tmp.ffee", false, false},
      {mailbox / "0123abcf.json", true, false},
      {mailbox / "notes.txt", true, false},
  };
  for (const Case& c : cases) {
    testing::write_file(c.path, "a whole body");
    if (c.old) fs::last_write_time(c.path, old);
  }
  // The target is as old as the files that are removed, and the link has the name of a message's
  // temporary file. A sweep that followed the link would therefore take it for a leftover; both
  // must survive.
  const fs::path victim = state.temp() / "victim.txt";
  testing::write_file(victim, "keep");
  fs::last_write_time(victim, old);
  const fs::path link = mailbox / "0123abd0.json.tmp.ffee";
  fs::create_symlink(victim, link);

  sweep_abandoned_deliveries();
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(testing::read_file(victim), "keep");
}

// Listing the mailbox costs as much as it holds messages: a sweep looks there once an interval
// per state root, while the private temporary folder is looked at every time.
TEST(DeliveryWorker, TheSweepListsTheMailboxOnceAnInterval) {
  testing::SendStateRoot state;
  const fs::path temp = platform::private_temp_dir();
  const fs::path mailbox = mailbox_messages_dir();
  fs::create_directories(mailbox);
  // The modification time of this file records when the mailbox was last looked at, so the test
  // moves through intervals by setting it instead of waiting.
  const fs::path stamp = mailbox_sweep_stamp_path(mailbox);
  const auto old =
      fs::file_time_type::clock::now() - kAbandonedRequestAge - std::chrono::seconds(5);
  auto plant = [&old](const fs::path& path) {
    testing::write_file(path, "a whole body");
    fs::last_write_time(path, old);
  };
  const fs::path first = mailbox / "0123abcd.json.tmp.ffee";
  plant(first);
  sweep_abandoned_deliveries();
  EXPECT_FALSE(fs::exists(first)) << "the first sweep of a state root looks";
  ASSERT_TRUE(fs::exists(stamp));
  // The stamp is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(stamp).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Planted right after the first sweep wrote the stamp. The request's temporary file goes in the
  // same sweep, which proves that the sweep ran and passed over just the mailbox.
  const fs::path second = mailbox / "0123abce.json.tmp.ffee";
  const fs::path request_temp = temp / "tamrel-delivery-worker-m9.json.tmp.4242.9";
  plant(second);
  plant(request_temp);
  sweep_abandoned_deliveries();
  EXPECT_TRUE(fs::exists(second)) << "within the interval the mailbox is not listed";
  EXPECT_FALSE(fs::exists(request_temp));

  // A shorter bound is a shorter interval; the stamp's age opens the next look.
  sweep_abandoned_deliveries({.min_age = std::chrono::seconds(0)});
  // The stamp is only moments old, but that already exceeds a bound of zero, so the file that the
  // previous sweep left is now removed.
  EXPECT_FALSE(fs::exists(second));
  const fs::path third = mailbox / "0123abcf.json.tmp.ffee";
  plant(third);
  sweep_abandoned_deliveries();
  // The sweep with the zero bound renewed the stamp, so at the normal bound the interval has
  // started again.
  EXPECT_TRUE(fs::exists(third));
  fs::last_write_time(stamp, old);
  sweep_abandoned_deliveries();
  EXPECT_FALSE(fs::exists(third));
  // A stamp from the future (a clock set back) does not stop the looks for good.
  fs::last_write_time(stamp, fs::file_time_type::clock::now() + std::chrono::hours(24));
  // With a stamp 24 hours ahead the computed age is negative. Compared with the bound alone, it
  // would keep the mailbox unlisted until the clock had caught up.
  const fs::path fourth = mailbox / "0123abd0.json.tmp.ffee";
  plant(fourth);
  sweep_abandoned_deliveries();
  EXPECT_FALSE(fs::exists(fourth));
}

// A worker that ended after Codex took the message (its rollout holds the body) leaves a
// delivery, not a failure; the rollout of another thread, or one without the body, proves nothing.
TEST(DeliveryWorker, AnEndedWorkerIsJudgedByWhatTheProvidersFilesShow) {
  testing::SendStateRoot state;
  // Points the search for rollouts at the folder planted below instead of the user's own.
  testing::ScopedEnv codex_home("CODEX_HOME", (state.temp() / "codex").string());
  const fs::path day = state.temp() / "codex" / "sessions" / "2026" / "12" / "18";
  // A long body with an inner line break, quotes and a final line break, so that neither its size
  // nor its escaping can be skipped in the comparison.
  const std::string body = std::string(200 * 1024, 'x') + "\n\"the end\"\n";
  // The rollout holds the body trimmed and escaped as JSON: the last line break is gone, and the
  // inner one and the quotes are written as escapes. A search for the raw body would not find it.
  const std::string escaped = "\"text\":\"" + json_escape(trim_ascii(body)) + "\"";
  testing::write_file(day / "rollout-2026-12-18T06-00-00-th-held.jsonl", escaped + "\n");
  testing::write_file(day / "rollout-2026-12-18T06-00-00-th-other.jsonl", "{}\n");
  // No case names this thread. With it, the lookup for "th-none" meets rollouts but none of its
  // own.
  testing::write_file(day / "rollout-2026-12-18T06-00-00-th-elsewhere.jsonl", "{}\n");
  const struct {
    const char* id;
    const char* thread;
    const char* stage;
  } cases[] = {
      {"m-held", "th-held", "provider_write_succeeded"},
      {"m-without", "th-other", "delivery_worker_ended_without_result"},
      {"m-missing", "th-none", "delivery_worker_ended_without_result"},
  };
  const auto old =
      fs::file_time_type::clock::now() - kAbandonedRequestAge - std::chrono::seconds(5);
  for (const auto& c : cases) {
    DeliveryRequest request = mailbox_request(c.id);
    request.target = testing::sendable_agent("Thread", "codex_cli", c.thread);
    request.final_visible_body = body;
    const fs::path file = delivery_request_file_name(c.id);
    write_delivery_request_file(file, request, "deliver");
    // Age is what makes a request count as abandoned; a fresh one would be left to its worker.
    fs::last_write_time(file, old);
  }
  // At least the three planted requests are counted; the sweep may have found more to do.
  EXPECT_GE(sweep_abandoned_deliveries(), 3);
  for (const auto& c : cases) {
    // Without this flag a message that left no log line would pass, since the loop would compare
    // nothing.
    bool seen = false;
    for (const auto& line : events_of_type(state.delivery_log(), "delivery_stage")) {
      if (line["message_id"] != c.id) continue;
      seen = true;
      EXPECT_EQ(line["stage"], c.stage) << c.id;
    }
    EXPECT_TRUE(seen) << c.id;
  }
}

TEST(DeliveryWorker, ProviderRefusalIsANotAcceptedDelivery) {
  testing::SendStateRoot state;
  testing::ScopedProviderEdges edges;
  // Only the slot that takes a request and returns a result is filled. `accepted` is left at its
  // default, and the run must report it as false.
  edges.replace("codex", {nullptr,
                          [](const DeliveryRequest& request) {
                            DeliveryResult refused;
                            refused.provider = request.target.provider;
                            refused.state = "failed";
                            refused.method_used = "codex_desktop_ipc";
                            refused.error = "refused by the test";
                            return refused;
                          },
                          nullptr});
  DeliveryRequest request = mailbox_request("m4");
  request.target = testing::sendable_agent("Ada", "codex", "thread-1");
  const fs::path file = delivery_request_file_name("m4");
  write_delivery_request_file(file, request, "deliver");
  const WorkerRun run = run_worker({"--request", file.string()});
  // Exit code 2 stands for a delivery that was turned down, as with the unknown provider above; a
  // request that cannot be used gives 1.
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.out.find(R"("method_used":"delivery_worker:codex_desktop_ipc")"),
            std::string::npos);
  EXPECT_NE(run.out.find(R"("accepted":false)"), std::string::npos);
  // A refused delivery uses up its request file just as an accepted one does.
  EXPECT_FALSE(fs::exists(file));
  const auto stage = events_of_type(state.delivery_log(), "delivery_stage");
  EXPECT_EQ(stage.back()["stage"], "provider_write_failed");
  EXPECT_EQ(stage.back()["result"], "error");
}

TEST(DeliveryWorker, DeliveriesToOneProviderSessionTakeTurns) {
  testing::SendStateRoot state;
  AgentRecord claude;
  claude.provider = "claude_code_cli";
  claude.provider_session_id = "claude_code_cli:session:0f8fad5b-d9cb-469f-a165-70867728950e";
  AgentRecord same = claude;
  // Blanks around the session id do not make another session, and neither does a different display
  // name: this record must share the lock of `claude`.
  same.provider_session_id = " " + claude.provider_session_id + " ";
  same.display_name = "Another row of the same session";
  AgentRecord other_session = claude;
  other_session.provider_session_id += "x";
  AgentRecord other_provider = claude;
  other_provider.provider = "codex_cli";
  AgentRecord no_session = claude;
  no_session.provider_session_id = " ";

  // An A2A agent takes messages side by side.
  AgentRecord a2a_agent = claude;
  a2a_agent.provider = "a2a";
  a2a_agent.provider_session_id = "https://agent.example/a2a";
  // An empty lock name means that deliveries to this target need not wait for one another.
  EXPECT_EQ(target_session_lock_name(build_builtin_mailbox_record()), "");
  EXPECT_EQ(target_session_lock_name(no_session), "");
  EXPECT_EQ(target_session_lock_name(a2a_agent), "");
  EXPECT_EQ(target_session_lock_name(claude), target_session_lock_name(same));
  EXPECT_NE(target_session_lock_name(claude), target_session_lock_name(other_session));
  // The same session id under another provider is another session, so the provider is part of what
  // the name depends on.
  EXPECT_NE(target_session_lock_name(claude), target_session_lock_name(other_provider));

  // Held until the explicit release below, so the waits in between run against a taken lock.
  TargetSessionTurn first = wait_for_target_session_turn(claude, std::chrono::milliseconds(50));
  ASSERT_TRUE(first.held) << first.error;
  // The same session waits its bound out; other sessions go at once.
  TargetSessionTurn blocked = wait_for_target_session_turn(same, std::chrono::milliseconds(60));
  EXPECT_FALSE(blocked.held);
  // The bound was 60 ms; asking for 50 leaves room for timer rounding while still proving that the
  // call waited.
  EXPECT_GE(blocked.waited_ms, 50);
  EXPECT_EQ(blocked.error, "an earlier delivery to the same provider session did not end in time");
  for (const AgentRecord& target : {other_session, other_provider}) {
    TargetSessionTurn free = wait_for_target_session_turn(target, std::chrono::milliseconds(50));
    EXPECT_TRUE(free.held) << free.error;
  }
  // Not held, yet without an error: that is how a target with no session differs from a wait that
  // ran out.
  TargetSessionTurn none = wait_for_target_session_turn(no_session, std::chrono::milliseconds(50));
  EXPECT_FALSE(none.held);
  EXPECT_EQ(none.error, "");
  first.lock.release();
  // The longer bound is just an upper limit, as the lock is free by now.
  TargetSessionTurn next = wait_for_target_session_turn(same, std::chrono::milliseconds(2000));
  EXPECT_TRUE(next.held) << next.error;
}

}  // namespace
}  // namespace tamrel
