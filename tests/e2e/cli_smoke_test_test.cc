/*
 * Tests the provider smoke test both through the command line and through the functions behind it.
 * The fixture gives a test its own state root and home folder; agents are stored first, reply
 * files are laid out under the home folder where needed, and then the command runs and its reports
 * and delivery log are read. In these tests exit code 0 means that every provider passed, 2 that a
 * run finished with failures, and 1 that the arguments were refused. The later tests call the
 * option parser, target choice and reply scan directly, without starting a command.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "cli/smoke_test_command.h"
#include "cli_harness.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::CliRun;
using testing::golden;
using testing::run_cli;

// One agent and one reply are made for each name when every provider is to pass. A provider the
// command checks but this list lacks would have no target, and that run would fail.
const std::vector<std::string> kProviders = {
    "codex",  "vscode_native", "vscode_copilot_backed", "antigravity", "antigravity_cli",
    "cursor", "cursor_cli",    "claude_code_cli",       "copilot_cli", "opencode_cli"};

// The send path's state root (it starts detached delivery workers) with a home folder of its own.
class CliSmokeTest : public ::testing::Test {
 protected:
  testing::SendStateRoot state;
  // Members are built in the order written, and home_env and sessions both read this one, so it
  // has to stay above them.
  testing::TempDir home;
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  testing::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  // The reply scan is given no folder; it finds this one through the home folder set above.
  fs::path sessions = home.path() / ".codex" / "sessions";

  void SetUp() override { ensure_state_directories(); }

  // The session id is built from both arguments: agent("Desk", "codex") gets codex:session:desk.
  // Two agents of one provider therefore need names that differ in more than case.
  static AgentRecord agent(const std::string& name, const std::string& provider) {
    return testing::sendable_agent(name, provider, provider + ":session:" + to_lower_ascii(name));
  }

  // A session log line with the reply, last written at `written`.
  void reply_file(const std::string& name, const std::string& line, fs::file_time_type written) {
    fs::path file = sessions / "2026" / name;
    // An unrelated line comes first, so a scan that looked at the first line alone would miss the
    // reply.
    testing::write_file(file, "{\"type\":\"other\"}\n" + line + "\n");
    // Set after the write, which would otherwise put the current time back.
    fs::last_write_time(file, written);
  }

  // For "t1" and ".md" this gives logs/provider-smoke-test-t1.md under the state root.
  fs::path report(const std::string& test_id, const std::string& extension) const {
    return state.root() / "logs" / ("provider-smoke-test-" + test_id + extension);
  }
};

TEST_F(CliSmokeTest, WrongArgumentsPrintUsage) {
  // In turn: no subcommand, a missing --all-local, and a misspelled subcommand.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"provider"},
                                               {"provider", "smoke-test"},
                                               {"provider", "smoke", "--all-local"}}) {
    CliRun run = run_cli(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out,
              "usage:\n  tamrel provider smoke-test --all-local [--test-id <uuid>] "
              "[--wait-seconds <n>] [--report]\n");
  }
  EXPECT_FALSE(fs::exists(state.root() / "logs" / "delivery.jsonl"));
}

TEST_F(CliSmokeTest, WithoutCodexSenderNothingIsSentAndEveryRowFails) {
  // The Codex chat on another node is no sender.
  AgentRecord far = agent("Remote codex", "codex");
  far.node_id = "node-9";
  // The Cursor agent could receive a message, but with no local Codex chat there is nobody to send
  // it, so even its row fails.
  testing::add_agents({agent("Cursor one", "cursor"), far});
  CliRun run = run_cli({"provider", "smoke-test", "--all-local", "--test-id", " t1 ",
                        "--wait-seconds", "0", "--report"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, golden("smoke_test_summary_t1.txt", state.root()));
  // The id was given as " t1 ", so finding the report under t1 shows that outer spaces are dropped
  // before the file is named.
  EXPECT_EQ(testing::read_file(report("t1", ".md")),
            golden("smoke_test_report_t1.md", state.root()));
  EXPECT_EQ(testing::read_file(report("t1", ".jsonl")),
            golden("smoke_test_report_t1.jsonl", state.root()));
  // Nothing was sent, so nothing timed out.
  EXPECT_FALSE(fs::exists(state.delivery_log()) &&
               testing::read_file(state.delivery_log()).find("provider_smoke_test") !=
                   std::string::npos);
}

TEST_F(CliSmokeTest, UnansweredMessagesTimeOutAndAreReported) {
  // Desk is both the sender and the target for its own provider, so two messages go out.
  testing::add_agents({agent("Desk", "codex"), agent("Editor", "cursor")});
  // Waiting zero seconds lets the deadline pass at once, and no reply files exist.
  CliRun run =
      run_cli({"provider", "smoke-test", "--all-local", "--test-id", "t2", "--wait-seconds", "0"});
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  const std::string json = testing::read_file(report("t2", ".jsonl"));
  EXPECT_NE(json.find(R"({"test_id":"t2","provider":"codex","target":"Desk","message_id":")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("result":"accepted_only_waiting_for_exact_reply","contract":)"
                      R"("TAMREL_PROVIDER_CURSOR_OK t2","error":""})"),
            std::string::npos)
      << json;
  // A provider without an agent still gets a row, with placeholders for target and message id.
  EXPECT_NE(json.find(R"({"test_id":"t2","provider":"opencode_cli","target":"[missing]",)"
                      R"("message_id":"[none]","final_stage":"target_resolved",)"
                      R"("result":"failed_no_local_sendable_target","contract":"",)"
                      R"("error":"no local sendable target"})"),
            std::string::npos);
  const std::string delivery = testing::read_file(state.delivery_log());
  size_t timeouts = 0;
  // Searching on from one past the last hit counts each occurrence once.
  for (size_t at = delivery.find(R"("stage":"timeout")"); at != std::string::npos;
       at = delivery.find(R"("stage":"timeout")", at + 1))
    ++timeouts;
  // One for each of the two messages sent; providers without a target must not add a timeout.
  EXPECT_EQ(timeouts, 2u);
  EXPECT_NE(delivery.find(R"("event_type":"delivery_stage")"), std::string::npos);
  EXPECT_NE(
      delivery.find(R"("session_id":"","node":"local","stage":"timeout","result":"error",)"
                    R"("detail":"exact smoke-test reply contract not observed before deadline",)"
                    R"("source":"provider_smoke_test"})"),
      std::string::npos)
      << delivery;
}

TEST_F(CliSmokeTest, AllRepliesSeenPassesEveryProvider) {
  std::vector<AgentRecord> rows;
  for (const std::string& provider : kProviders) rows.push_back(agent("A " + provider, provider));
  testing::add_agents(rows);
  // The replies are written before the command starts, and the scan skips files older than its
  // start. A time one hour ahead makes them count as answers.
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  for (const std::string& provider : kProviders) {
    reply_file(provider + ".jsonl", "{\"text\":\"" + smoke_test_reply_token(provider, "t3") + "\"}",
               later);
  }
  CliRun run =
      run_cli({"provider", "smoke-test", "--all-local", "--test-id", "t3", "--wait-seconds", "30"});
  EXPECT_EQ(run.exit_code, 0) << run.out << testing::read_file(report("t3", ".md"));
  const std::string markdown = testing::read_file(report("t3", ".md"));
  // A search backwards from position 0 can match only at the very start, so this checks a prefix.
  // It stops right before the message id, which is not known in advance.
  EXPECT_EQ(markdown.rfind("# Tamrel Local Provider Smoke Test\n\nTest ID: `t3`\n\n"
                           "Wait seconds: `30`\n\nRemote: excluded out of scope\n\n"
                           "| Provider | Target | Message ID | Final Stage | Result |\n"
                           "| --- | --- | --- | --- | --- |\n| `codex` | `A codex` | `",
                           0),
            0u)
      << markdown;
  EXPECT_NE(markdown.find("` | `reply_seen` | `pass` |\n"), std::string::npos);
  const std::string delivery = testing::read_file(state.delivery_log());
  EXPECT_EQ(delivery.find(R"("stage":"timeout")"), std::string::npos);
  EXPECT_NE(delivery.find(R"("detail":"exact smoke-test contract observed in Codex session log")"),
            std::string::npos);
}

// The id names the report files: anything that could name another file is refused before
// anything is written; the ids the command draws itself and short test ids still pass.
TEST_F(CliSmokeTest, TestIdsThatCouldNameOtherFilesAreRefused) {
  // Text in the log beforehand would reveal any write to it by a refused command.
  const fs::path delivery = state.delivery_log();
  testing::write_file(delivery, "kept\n");
  const std::string outside = (home.path() / "escaped").string();
  // The id follows "provider-smoke-test-" in the file name, so "../../delivery" would fold to
  // logs/delivery.jsonl. The last two ids cover an inner space, which trimming does not remove,
  // and a length of 129, one over the limit.
  for (const std::string& id :
       {std::string("../x"), std::string("a/b"), outside, std::string("../../delivery"),
        std::string(".."), std::string("t 1"), std::string(129, 'a')}) {
    CliRun run =
        run_cli({"provider", "smoke-test", "--all-local", "--test-id", id, "--wait-seconds", "0"});
    EXPECT_EQ(run.exit_code, 1) << id;
    EXPECT_NE(run.err.find("--test-id must be 1 to 128 ASCII letters"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "") << id;
  }
  EXPECT_EQ(testing::read_file(delivery), "kept\n");
  EXPECT_FALSE(fs::exists(home.path() / "escaped.md"));
  EXPECT_FALSE(fs::exists(state.root() / "x.md"));
  for (const auto& entry : fs::directory_iterator(state.root() / "logs"))
    EXPECT_EQ(entry.path().filename().string().find("provider-smoke-test-"), std::string::npos)
        << entry.path();

  const std::string uuid = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  // The last id has exactly the 128 characters still allowed.
  for (const std::string& id : {uuid, random_hex_id(), std::string("t1"), std::string(128, 'Z')}) {
    CliRun run =
        run_cli({"provider", "smoke-test", "--all-local", "--test-id", id, "--wait-seconds", "0"});
    // No agents are stored, so an accepted id still ends in failed rows and code 2. The reports on
    // disk show that the id was taken.
    EXPECT_EQ(run.exit_code, 2) << id << run.err;
    ASSERT_TRUE(fs::exists(report(id, ".md"))) << id;
    // The mask drops bits beyond the ordinary permissions, so this demands exactly read and write
    // for the owner and nothing for others.
    EXPECT_EQ(fs::status(report(id, ".md")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(report(id, ".jsonl")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(SmokeTestOptions, WaitSecondsFallBackAndClamp) {
  // Text without a number, or one too large to read such as 99999999999, falls back to 1200. A
  // readable number is clamped to 0 through 6000, so -3 gives 0 and 7000 gives 6000. Leading
  // digits suffice: "12x" gives 12.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 1200},     {"abc", 1200}, {"99999999999", 1200}, {"-3", 0},
      {"7000", 6000}, {" 45 ", 45},  {"12x", 12},           {"6000", 6000}};
  for (const auto& [text, seconds] : cases)
    EXPECT_EQ(smoke_test_wait_seconds({"provider", "smoke-test", "--wait-seconds", text}), seconds)
        << text;
  EXPECT_EQ(smoke_test_wait_seconds({"provider", "smoke-test"}), 1200);
}

// The provider is put in upper case with dashes turned into underscores, while the test id keeps
// its case: "abc" stays small and "T1" stays as given.
TEST(SmokeTestOptions, ReplyToken) {
  EXPECT_EQ(smoke_test_reply_token("vscode_copilot_backed", "abc"),
            "TAMREL_PROVIDER_VSCODE_COPILOT_BACKED_OK abc");
  EXPECT_EQ(smoke_test_reply_token("claude-code-cli", "T1"),
            "TAMREL_PROVIDER_CLAUDE_CODE_CLI_OK T1");
}

TEST(SmokeTestTargets, LocalEnabledSendableAndNewest) {
  // The last two arguments are both time strings and easy to swap: last seen comes first, then
  // last verified.
  auto row = [](std::string name, std::string provider, std::string node, std::string seen,
                std::string verified) {
    AgentRecord r;
    r.display_name = std::move(name);
    r.provider = std::move(provider);
    r.node_id = std::move(node);
    r.enabled = true;
    r.sendable = true;
    r.last_seen_at = std::move(seen);
    r.last_verified_at = std::move(verified);
    return r;
  };
  // Each row is newer by one stamp: A was seen later, B was verified later. In that case the one
  // further down the list is chosen, which is why swapping the order swaps the result. The node "
  // Local " still counts as local.
  AgentRecord a = row("A", "codex", "local", "2025-01-02T00:00:00Z", "2025-01-01T00:00:00Z");
  AgentRecord b = row("B", "codex", " Local ", "2025-01-01T00:00:00Z", "2025-01-03T00:00:00Z");
  EXPECT_EQ(select_local_sendable_agent({a, b}, "codex")->display_name, "B");
  EXPECT_EQ(select_local_sendable_agent({b, a}, "codex")->display_name, "A");

  // These three rows each fail exactly one condition (node, enabled, sendable), so each condition
  // must exclude a row on its own.
  AgentRecord far = row("Far", "cursor", "node-2", "2026", "2026");
  AgentRecord off = row("Off", "cursor", "local", "2026", "2026");
  off.enabled = false;
  AgentRecord mute = row("Mute", "cursor", "local", "2026", "2026");
  mute.sendable = false;
  EXPECT_FALSE(select_local_sendable_agent({far, off, mute}, "cursor"));
  // Providers compare by their canonical key.
  AgentRecord dashed = row("Dashed", "vscode-copilot", "local", "", "");
  // Empty time stamps do not rule out a row that is the only candidate.
  EXPECT_EQ(select_local_sendable_agent({dashed}, "vscode_copilot_backed")->display_name, "Dashed");
}

TEST(SmokeTestReplies, OnlyTheAnswerCountsNotTheRequest) {
  const std::string token = "TAMREL_PROVIDER_CODEX_OK t1";
  const std::string escaped = json_escape(token);
  // A line counts when the token follows "Message from <name>: " or is the whole value of a text,
  // body or content field. The request itself also holds the token, so its wordings are refused
  // even with "Message from" in the line. Also refused are a field quoted inside another string,
  // extra words before or after the token, and the token alone.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Message from Desk: " + token, true},
      {"{\"text\":\"" + escaped + "\"}", true},
      {"{\"body\":\"" + escaped + "\",\"x\":1}", true},
      {"{\"content\":\"" + escaped + "\"}", true},
      {"{\"payload\":{\"content\":[{\"type\":\"output_text\",\"text\": \"" + escaped + "\"}]}}",
       true},
      {"{\"note\":\"\\\"text\\\":\\\"" + escaped + "\\\"\"}", false},
      {"Reply exactly: " + token + " Message from Desk", false},
      {"Tamrel provider smoke test " + token + " Message from Desk", false},
      {"{\"text\":\"say " + escaped + "\"}", false},
      {"{\"text\":\"" + escaped + " more\"}", false},
      {token, false},
      {"Message from Desk: nothing", false},
  };
  for (const auto& [line, expected] : cases)
    EXPECT_EQ(is_smoke_test_reply_line(line, token), expected) << line;
}

TEST_F(CliSmokeTest, ReplyScanSkipsOldFilesAndOtherExtensions) {
  const std::string token = smoke_test_reply_token("cursor", "t4");
  const std::string line = "Message from Editor: " + token;
  const auto now = fs::file_time_type::clock::now();
  // Both files hold a valid reply, so only the age of the first and the extension of the second
  // can keep them from being found.
  reply_file("old.jsonl", line, now - std::chrono::hours(1));
  reply_file("new.json", line, now + std::chrono::hours(1));
  EXPECT_FALSE(find_smoke_test_reply(token, now));
  // A blank token finds nothing.
  EXPECT_FALSE(find_smoke_test_reply("  ", now));
  // The extra folder level shows that the scan goes down into subfolders.
  reply_file("deep/new.jsonl", line, now + std::chrono::hours(1));
  EXPECT_TRUE(find_smoke_test_reply(token, now));
  EXPECT_TRUE(file_has_smoke_test_reply(sessions / "2026" / "deep" / "new.jsonl", token));
  // A file that does not exist counts as one without a reply and raises no error.
  EXPECT_FALSE(file_has_smoke_test_reply(sessions / "missing.jsonl", token));
}

TEST_F(CliSmokeTest, ReplyScanReadsAtMostTwoHundredRecentFiles) {
  const std::string token = smoke_test_reply_token("cursor", "t5");
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  // All files get the same time, so age cannot favour one over another; only the walk order
  // decides which falls beyond the limit.
  for (int i = 0; i < 201; ++i) reply_file("f" + std::to_string(i) + ".jsonl", "{}", later);
  // The answer goes into the file the walk meets last, the 201st.
  fs::path last;
  // Walks the same folder to learn the order, since the standard leaves it open. The test relies
  // on that order staying the same when the file is rewritten below.
  for (const auto& entry : fs::recursive_directory_iterator(sessions))
    if (entry.is_regular_file()) last = entry.path();
  reply_file(last.filename().string(), "Message from Editor: " + token, later);
  const auto start = fs::file_time_type::clock::now();
  EXPECT_FALSE(find_smoke_test_reply(token, start));
  // Removes one file that does not hold the answer: f0, or f1 if the answer is in f0. That leaves
  // 200 files, so the answer is now within the limit and the same scan finds it.
  fs::remove(last == sessions / "2026" / "f0.jsonl" ? sessions / "2026" / "f1.jsonl"
                                                    : sessions / "2026" / "f0.jsonl");
  EXPECT_TRUE(find_smoke_test_reply(token, start));
}

}  // namespace
}  // namespace tamrel
