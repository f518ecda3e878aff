/*
 * Runs the Codex adapter end to end against a fake `codex` program: finding the executable,
 * talking to the app-server, creating and renaming threads, and sending to them. Each test writes
 * a script or sets variables that tell the fake what to answer, calls the adapter, then checks
 * both the returned record and the fake's log of arguments and input. The log keeps growing within
 * a test, so later checks look at its last entry or compare counts. State files, outboxes and
 * executables live under a home that belongs to the fixture.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/delivery_handoff.h"
#include "platform/env_paths.h"
#include "providers/codex_cursor/codex_app_server.h"
#include "providers/codex_cursor/codex_cli_send.h"
#include "providers/codex_cursor/codex_create.h"
#include "providers/codex_cursor/codex_executable.h"
#include "providers/codex_cursor/codex_rename.h"
#include "providers/codex_cursor/codex_tamrel_server.h"
#include "support/codex_fixtures.h"
#include "support/fake_provider_home.h"
#include "support/send_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::install_fake_codex;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

using Version = std::array<int32_t, 4>;

// A state root and a private home; the fake `codex` goes first on PATH once a test installs it.
class CodexCliTest : public ::testing::Test {
 protected:
  // The script variable points at a file that `script` fills later, so a test can change the
  // fake's answers between calls. The other variables are unset, which keeps values from the
  // surrounding environment out of the tests.
  CodexCliTest()
      : script_("FAKE_CODEX_SCRIPT", (dir() / "script.txt").string()),
        version_("FAKE_CODEX_VERSION", std::nullopt),
        message_("FAKE_CODEX_LAST_MESSAGE", std::nullopt),
        output_("FAKE_CODEX_EXEC_OUTPUT", std::nullopt),
        exit_("FAKE_CODEX_EXEC_EXIT", std::nullopt),
        hold_("FAKE_CODEX_HOLD_DIR", std::nullopt) {
    // These bounds are far below the defaults, for example 10 seconds per request instead of 200,
    // so a fake that stops answering fails the test quickly. The settle time shrinks from 250 to
    // 20 milliseconds because each app-server conversation may pay it.
    create_options_.resolver.probe_timeout = 5s;
    create_options_.timings.request = 10s;
    create_options_.timings.first_turn = 10s;
    create_options_.timings.watch = 5s;
    create_options_.timings.settle = 20ms;
    send_options_.resolver.probe_timeout = 5s;
    send_options_.run_timeout_ms = 20000;
  }

  fs::path dir() const { return provider_.dir(); }
  fs::path codex() const { return provider_.bin() / "codex"; }
  void install() { provider_.install(); }
  void script(const std::string& text) { write_file(dir() / "script.txt", text); }

  std::vector<nlohmann::json> log() const { return provider_.runs(); }
  // Collects input lines from all runs so far, in log order, and skips entries that record
  // something else, such as a run's arguments.
  std::vector<std::string> stdin_lines() const {
    std::vector<std::string> lines;
    for (const nlohmann::json& entry : log()) {
      if (entry.contains("stdin_line")) lines.push_back(entry["stdin_line"]);
    }
    return lines;
  }

  // The model and the directory are padded with spaces on purpose; the expected thread/start line
  // carries them trimmed.
  CreateRequest create_request(const std::string& name, const std::string& message) const {
    CreateRequest request;
    request.request_id = "req-1";
    request.provider = "codex_cli";
    request.requested_name = name;
    request.initial_message = message;
    request.model = " gpt-x ";
    request.cwd = " /work/project ";
    return request;
  }

  // The padded names and the empty node exercise trimming and the "local" default. The body starts
  // with "-" and spans two lines, so it would go wrong if it were ever passed as an argument.
  DeliveryRequest send_request(const std::string& thread, const std::string& outbox) const {
    DeliveryRequest request;
    request.message_id = "m-1";
    request.target.provider = "codex_cli";
    request.target.provider_session_id = thread;
    request.target.display_name = " Remote Helper ";
    request.target.node_id = "";
    request.sender.sender_agent = " Ada ";
    request.final_visible_body = "-starts like an option\nsecond line";
    request.live_upstream_outbox_path = outbox;
    return request;
  }

  // Builds a path in the state root's runtime folder, the place where the outbox writer accepts
  // files.
  std::string outbox(const std::string& id) const {
    return (resolve_state_root() / "runtime" / ("live-upstream-" + id + ".jsonl")).string();
  }

  // Declared ahead of the variables below, because the first of them is initialized from this
  // home's directory and members are built in declaration order.
  testing::FakeProviderHome provider_{{"fake_codex", {"codex"}, "FAKE_CODEX_LOG", false}};
  ScopedEnv script_, version_, message_, output_, exit_, hold_;
  CodexCliCreateOptions create_options_;
  CodexCliSendOptions send_options_;
};

// Two client lines but one answer: initialize gets a result, while initialized is a notification
// that the fake merely waits for. Scripts that start with this go on with request id 2.
constexpr const char* kHandshake =
    "expect\nsend {\"id\":1,\"result\":{\"userAgent\":\"fake\"}}\nexpect\n";

// Lays out several executables at different depths and versions and checks which ones are
// considered, which one wins, and that a file reached by two paths is probed once.
TEST_F(CodexCliTest, ResolverProbesEachFileOnceAndTakesTheHighestVersion) {
  CodexResolverOptions options;
  // Kept short because one of the fakes hangs and its probe runs into this bound.
  options.probe_timeout = 300ms;
  EXPECT_EQ(resolve_codex_executable(options), "");

  const fs::path local = dir() / "OpenAI" / "Codex" / "bin";
  install_fake_codex(local, "codex-cli 0.46.0\n");
  const fs::path nested = dir() / "Programs" / "OpenAI" / "Codex" / "bin" / "x" / "y";
  install_fake_codex(nested, "codex-cli 0.50.1\n");
  install_fake_codex(local / "a" / "b" / "c", "codex-cli 9.0.0\n");  // too deep
  install_fake_codex(provider_.bin(), "hang");                       // costs one probe bound
  install_fake_codex(dir() / "other", "no version");
  // Version 0.50.1 beats 0.46.0. The 9.0.0 copy would beat both if the search went three folders
  // down, so this also checks the depth limit.
  EXPECT_EQ(resolve_codex_executable(options), (nested / "codex").string());

  CodexCandidateList list;
  add_codex_candidate(list, local / "codex", "local-bin", options);
  // The same file as the line before, spelled with an extra "."; it must be recognized and not
  // probed again.
  add_codex_candidate(list, local / "." / "codex", "path", options);
  add_codex_candidate(list, dir() / "other" / "codex", "path", options);
  add_codex_candidate(list, provider_.bin() / "codex", "path", options);
  // Of the four additions, one is a repeat, one prints no version and one hangs, which leaves the
  // first.
  ASSERT_EQ(list.candidates.size(), 1u);
  EXPECT_EQ(list.candidates[0].source, "local-bin");
  EXPECT_EQ(list.candidates[0].version, (Version{0, 46, 0, 0}));
  // Failed probes are remembered too: the local, the versionless and the hanging file make three.
  EXPECT_EQ(list.tried.size(), 3u);

  // A probe that runs out of time has no exit code of its own, so it reports -1 and puts a marker
  // at the front of its output.
  BoundedProcessResult hung = probe_executable_version(provider_.bin() / "codex", options);
  EXPECT_EQ(hung.exit_code, -1);
  EXPECT_EQ(hung.standard_output.rfind("version_probe_timed_out", 0), 0u);
}

TEST_F(CodexCliTest, AppServerClientReadsWholeLinesAndSeesAnEarlyExit) {
  install();
  // The script makes reading awkward: a notification whose nested id equals the awaited one, a
  // blank line, an answer split over two writes, and a second answer arriving right behind the
  // first. The last "expect" holds the exit back until the client has sent its second line.
  script(
      "expect\n"
      "send {\"method\":\"note\",\"params\":{\"id\":1}}<LF>   <LF>\n"
      "part {\"id\":1,\n"
      "send \"result\":{}}<LF>{\"id\":2,\"result\":{}}\n"
      "stderr warming up\n"
      "expect\n"
      "exit 0\n");
  CodexAppServerClient client;
  std::string error;
  ASSERT_TRUE(start_codex_app_server(codex().string(), client, error)) << error;
  std::string response;
  ASSERT_TRUE(write_app_server_line(client, kCodexAppServerInitialize, error));
  EXPECT_TRUE(
      wait_app_server_response(client, 1, std::chrono::steady_clock::now() + 10s, response, error))
      << error;
  // The two halves were joined into one line, and the notification was not mistaken for the
  // answer.
  EXPECT_EQ(response, R"({"id":1,"result":{}})");
  ASSERT_TRUE(write_app_server_line(client, kCodexAppServerInitialized, error));
  // Request 3 is never answered: the exit is seen at once, not at the deadline.
  EXPECT_FALSE(wait_app_server_response(client, 3, std::chrono::steady_clock::now() + 10min,
                                        response, error));
  EXPECT_EQ(error, "Codex app-server exited before response id=3");
  // The blank line is left out, and the answer with id 2 is kept although no one waited for it.
  EXPECT_EQ(client.output_transcript,
            "{\"method\":\"note\",\"params\":{\"id\":1}}\n{\"id\":1,\"result\":{}}\n"
            "{\"id\":2,\"result\":{}}\n");
  EXPECT_EQ(client.error_text, "warming up\n");
  terminate_codex_app_server(client);
  // Compares what the fake received, which shows that each message arrived as one unbroken line.
  EXPECT_EQ(stdin_lines(),
            (std::vector<std::string>{kCodexAppServerInitialize, kCodexAppServerInitialized}));

  CodexAppServerClient missing;
  // A program that cannot be started is reported by the start call itself, not by a later wait.
  EXPECT_FALSE(start_codex_app_server((dir() / "absent").string(), missing, error));
  EXPECT_EQ(error, "failed to start codex app-server process error=2");
}

// Follows a full create: handshake, thread/start, thread/name/set and turn/start, then the
// notifications that show the first turn running and ending.
TEST_F(CodexCliTest, CreateStartsNamesAndFirstTurnsAThread) {
  install();
  // The thread/started notification names the thread "other" before the real answer arrives.
  // Taking the id from it would make the later checks for "th-1" fail.
  script(
      std::string(kHandshake) +
      "expect\n"
      "send {\"method\":\"thread/started\",\"params\":{\"thread\":{\"id\":\"other\"}}}\n"
      "send {\"id\":2,\"result\":{\"thread\":{\"id\":\"th-1\",\"preview\":\"\"},"
      "\"sessionId\":\"s-1\"}}\n"
      "expect\nsend {\"id\":3,\"result\":{}}\n"
      "expect\nsend {\"id\":4,\"result\":{\"turn\":{\"id\":\"tu-1\",\"status\":\"inProgress\"}}}\n"
      "send {\"method\":\"item/agentMessage/delta\",\"params\":{\"delta\":\"hi\"}}\n"
      "send {\"method\":\"turn/completed\",\"params\":{\"turn\":{\"id\":\"tu-1\","
      "\"status\":\"completed\"}}}\n");
  CreateResult result =
      create_codex_cli_provider(create_request(" Planner ", "first \"task\""), create_options_);
  EXPECT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_EQ(result.state, "created_session");
  EXPECT_EQ(result.method_used, "codex_app_server_thread_start");
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.requested_name, "Planner");
  // The title is filled in because the name request was answered without an error; a refused name
  // leaves it empty.
  EXPECT_EQ(result.provider_title, "Planner");
  EXPECT_EQ(result.provider_session_id, "th-1");
  EXPECT_EQ(result.correlation_state, "exact_session");
  EXPECT_FALSE(result.rename_recommended);
  EXPECT_EQ(result.agent.display_name, "Planner");
  EXPECT_EQ(result.agent.provider_session_id, "th-1");
  EXPECT_EQ(result.agent.source, "created_codex_app_server");
  EXPECT_EQ(result.agent.aliases, std::vector<std::string>{"codex-thread:th-1"});
  // The text is cut at " stdout=", since the transcripts that follow are not part of this check.
  EXPECT_EQ(result.evidence.substr(0, result.evidence.find(" stdout=")),
            "thread_id=th-1 session_id=s-1 name_set=accepted initial_message=accepted "
            "initial_turn_id=tu-1 initial_agent_output_seen=true "
            "initial_turn_completed_seen=true initial_turn_status=completed");
  const std::vector<std::string> sent = stdin_lines();
  // Initialize, initialized, thread/start, thread/name/set and turn/start make five lines, so no
  // request was repeated.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[2],
            R"({"id":2,"method":"thread/start","params":{"cwd":"/work/project","model":"gpt-x"}})");
  EXPECT_EQ(sent[3],
            R"({"id":3,"method":"thread/name/set","params":{"threadId":"th-1","name":"Planner"}})");
  // The request id of the create call travels as the client's message id, and the quotes in the
  // message have to be escaped.
  EXPECT_EQ(
      sent[4],
      R"({"id":4,"method":"turn/start","params":{"threadId":"th-1","clientUserMessageId":"req-1","input":[{"type":"text","text":"first \"task\""}]}})");
  // The home has no config.toml: the run names the whole server, or Codex refuses it.
  const std::vector<std::string> args = log()[0]["args"];
  EXPECT_EQ(args.back(), "app-server");
  // Searched for by value, since its place among the arguments does not matter here.
  EXPECT_NE(std::find(args.begin(), args.end(),
                      "mcp_servers.tamrel.command=\"" + locate_cli_executable() + "\""),
            args.end());
}

// Works on configuration text alone, without a child: first whether the text declares the server,
// then which options follow from that.
TEST(CodexTamrelServer, TheWholeServerGoesOnTheCommandLineOnlyWhenTheConfigurationLacksIt) {
  const struct {
    const char* config;
    // The rows that must not count are a commented header and a table whose name merely begins
    // with "tamrel". The rows that must count spell the same table in other ways TOML allows: a
    // quoted name with spaces, a sub-table, dotted keys and an inline table.
    bool declared;
  } cases[] = {
      {"", false},
      {"model = \"gpt\"\n[mcp_servers.other]\ncommand = \"x\"\n", false},
      {"# [mcp_servers.tamrel]\n", false},
      {"[mcp_servers.tamrelish]\ncommand = \"x\"\n", false},
      {"[mcp_servers.tamrel]\ncommand = \"/opt/tamrel\"\n", true},
      {"[ mcp_servers . \"tamrel\" ]\ncommand = \"/opt/tamrel\"\n", true},
      {"[mcp_servers.tamrel.env]\nTAMREL_MCP_HOST = \"codex\"\n", true},
      {"mcp_servers.tamrel.command = \"/opt/tamrel\"\n", true},
      {"[mcp_servers]\ntamrel = { command = \"/opt/tamrel\" }\n", true},
  };
  const std::vector<std::string> approval = {"-c", kCodexTamrelToolsApproval};
  for (const auto& c : cases) {
    EXPECT_EQ(codex_config_declares_tamrel_server(c.config), c.declared) << c.config;
    // The path contains a space and quotes, so the command option shows whether it is escaped as a
    // TOML string.
    const std::vector<std::string> options = codex_tamrel_server_options(c.config, "/b/t \"q\"");
    if (c.declared) {
      EXPECT_EQ(options, approval) << c.config;
    } else {
      // The undeclared case has twelve entries, and the approval pair still comes last.
      ASSERT_EQ(options.size(), 12u) << c.config;
      EXPECT_EQ(options[1], R"(mcp_servers.tamrel.command="/b/t \"q\"")");
      EXPECT_EQ(std::vector<std::string>(options.end() - 2, options.end()), approval);
    }
  }
}

// Codex refuses an approval for a server its configuration does not declare; with the table
// present the approval alone is given and the run goes ahead.
TEST_F(CodexCliTest, SendWorksWithAndWithoutTheConfigurationTable) {
  install();
  ScopedEnv message("FAKE_CODEX_LAST_MESSAGE", "done");
  DeliveryResult bare =
      send_to_codex_cli_provider(send_request("th-1", outbox("r1")), send_options_);
  EXPECT_TRUE(bare.accepted) << bare.error << " " << bare.evidence;

  // Written between the two sends, so the second one sees the table and the first did not.
  write_file(provider_.home() / ".codex" / "config.toml",
             "[mcp_servers.tamrel]\ncommand = \"/opt/tamrel\"\nargs = [\"mcp-server\"]\n");
  DeliveryResult tabled =
      send_to_codex_cli_provider(send_request("th-1", outbox("r2")), send_options_);
  EXPECT_TRUE(tabled.accepted) << tabled.error << " " << tabled.evidence;
  const std::vector<nlohmann::json> runs = log();
  // Two sends leave two log entries although each also probes the version, so probes are not in
  // the log.
  ASSERT_EQ(runs.size(), 2u);
  const std::vector<std::string> args = runs[1]["args"];
  // With the table present there are just two option pairs, which puts "exec" at index 4.
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"-c", "service_tier=fast", "-c", kCodexTamrelToolsApproval}));
  EXPECT_EQ(args[4], "exec");
}

// Walks through creates that end differently, changing the script before each call; the last case
// removes the executable instead.
TEST_F(CodexCliTest, CreateOutcomes) {
  install();
  // Ends after the thread/start answer, so each case can append its own continuation or none.
  const std::string started = std::string(kHandshake) +
                              "expect\nsend {\"id\":2,\"result\":{\"thread\":{\"id\":\"th-2\"}}}\n";
  // Neither name nor first message.
  script(started);
  CreateResult plain = create_codex_cli_provider(create_request(" ", " "), create_options_);
  EXPECT_TRUE(plain.accepted) << plain.error;
  // With nothing to name and nothing to say, both steps read "skipped", and the create counts as
  // accepted once the thread exists.
  EXPECT_EQ(plain.evidence.substr(0, plain.evidence.find(" stdout=")),
            "thread_id=th-2 session_id=[missing] name_set=skipped initial_message=skipped "
            "initial_turn_id=[none] initial_agent_output_seen=false "
            "initial_turn_completed_seen=false initial_turn_status=[unknown]");
  EXPECT_FALSE(plain.rename_recommended);
  EXPECT_TRUE(plain.agent.aliases.empty());
  EXPECT_EQ(plain.agent.display_name, "New codex_cli chat");

  // A refused name still creates the thread.
  script(started + "expect\nsend {\"id\":3,\"error\":{\"code\":1,\"message\":\"no\"}}\n");
  CreateResult unnamed = create_codex_cli_provider(create_request("Planner", ""), create_options_);
  EXPECT_TRUE(unnamed.accepted);
  EXPECT_EQ(unnamed.provider_title, "");
  EXPECT_TRUE(unnamed.rename_recommended);
  // An accepted result can still carry an error: here it explains why the title is empty and a
  // rename is recommended.
  EXPECT_EQ(unnamed.error,
            "Codex app-server returned error response id=3: "
            "{\"id\":3,\"error\":{\"code\":1,\"message\":\"no\"}}");

  // A first turn that ends failed fails the create.
  script(started +
         "expect\nsend {\"id\":4,\"result\":{\"turn\":{\"id\":\"tu-2\"}}}\n"
         "send {\"method\":\"turn/completed\",\"params\":{\"turn\":{\"id\":\"tu-2\","
         "\"status\":{\"type\":\"failed\",\"reason\":\"x\"}}}}\n");
  CreateResult failed = create_codex_cli_provider(create_request("", "go"), create_options_);
  EXPECT_FALSE(failed.accepted);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.error, "Codex initial turn completed with terminal status=failed");
  EXPECT_TRUE(failed.agent.agent_id.empty());

  // Answers laid out otherwise: white space after the colons, members in another order.
  script(
      std::string(kHandshake) +
      "expect\nsend {\"id\": 2, \"result\": {\"thread\": {\"preview\": \"{\\\"id\\\":\\\"x\\\"}\", "
      "\"id\": \"th-3\"}, \"sessionId\": \"s-3\"}}\n"
      "expect\nsend {\"result\": {\"turn\": {\"status\": \"inProgress\", \"id\": \"tu-3\"}}, "
      "\"id\": 4}\n"
      "send {\"method\": \"turn/completed\", \"params\": {\"turn\": {\"status\": "
      "{\"reason\": \"x\", \"type\": \"interrupted\"}, \"id\": \"tu-3\"}}}\n");
  CreateResult spaced = create_codex_cli_provider(create_request("", "go"), create_options_);
  // A failed create gives out no session id, yet the evidence still names the thread that was
  // started.
  EXPECT_EQ(spaced.provider_session_id, "");
  EXPECT_EQ(spaced.error, "Codex initial turn completed with terminal status=interrupted");
  EXPECT_EQ(spaced.evidence.substr(0, spaced.evidence.find(" stdout=")),
            "thread_id=th-3 session_id=s-3 name_set=skipped initial_message=failed "
            "initial_turn_id=tu-3 initial_agent_output_seen=false "
            "initial_turn_completed_seen=true initial_turn_status=interrupted");

  script(std::string(kHandshake) + "expect\nsend {\"id\":2,\"result\":{\"thread\":{}}}\n");
  CreateResult no_thread = create_codex_cli_provider(create_request("", ""), create_options_);
  EXPECT_EQ(no_thread.error, "Codex thread/start did not return a usable thread id");
  // For an answer without a thread id the evidence is the answer itself, unlike the summary used
  // in the cases above.
  EXPECT_EQ(no_thread.evidence, R"({"id":2,"result":{"thread":{}}})");

  // The fake reads initialize and leaves without answering, so both transcripts are empty.
  script("expect\nexit 0\n");
  CreateResult died = create_codex_cli_provider(create_request("", ""), create_options_);
  EXPECT_EQ(died.error, "Codex app-server exited before response id=1");
  EXPECT_EQ(died.evidence, "stdout= stderr=");

  fs::remove(codex());
  CreateResult none = create_codex_cli_provider(create_request("", ""), create_options_);
  EXPECT_EQ(none.error, "no healthy Codex CLI executable was discovered");
  EXPECT_EQ(none.evidence, "resolver found no absolute executable that passed --version");
}

// The fake is installed, so the empty log at the end means that the desktop route chose not to
// start it.
TEST_F(CodexCliTest, DesktopCreateIsRefusedAndStartsNothing) {
  install();
  CreateRequest request = create_request(" Planner ", "hi");
  request.provider = "codex";
  CreateResult result = create_codex_provider(request);
  EXPECT_EQ(result.state, "failed");
  EXPECT_EQ(result.method_used, "codex_desktop_create_not_supported");
  EXPECT_EQ(result.correlation_state, "desktop_create_not_available");
  EXPECT_EQ(result.requested_name, "Planner");
  EXPECT_TRUE(log().empty());
}

// Checks the refusals that need no child first, then a rename the server rejects, then one it
// accepts.
TEST_F(CodexCliTest, RenameOutcomes) {
  install();
  RenameRequest request;
  request.target.agent_id = "a-1";
  request.target.provider = "codex_cli";
  request.target.display_name = "Old";
  request.target.last_error = "stale";
  request.new_name = " New Name ";

  // Both the thread id and the name are blank here, and the missing thread is the one reported.
  // Once the id is filled in, the next call reaches the name check.
  request.target.provider_session_id = " ";
  RenameResult refused =
      rename_codex_provider(RenameRequest{request.target, "  ", false}, create_options_);
  EXPECT_EQ(refused.error, "Codex target is missing provider_session_id");
  request.target.provider_session_id = "th-1";
  refused = rename_codex_provider(RenameRequest{request.target, "  ", false}, create_options_);
  EXPECT_EQ(refused.error, "new Codex agent name was empty");
  EXPECT_EQ(refused.evidence, "rename requires a non-empty --name value");
  // Neither refusal started the app-server.
  EXPECT_TRUE(log().empty());

  // A rename has no thread/start before it, so its name request is the one with id 2; in a create
  // the same method has id 3.
  script(std::string(kHandshake) +
         "expect\nsend {\"id\":2,\"error\":{\"code\":-1,\"message\":\"unknown thread\"}}\n");
  RenameResult failed = rename_codex_provider(request, create_options_);
  const std::string error_line = R"({"id":2,"error":{"code":-1,"message":"unknown thread"}})";
  EXPECT_EQ(failed.error, "Codex app-server returned error response id=2: " + error_line);
  EXPECT_NE(failed.evidence.find("thread_id=th-1 stdout="), std::string::npos);
  EXPECT_NE(failed.evidence.find(error_line), std::string::npos);
  EXPECT_EQ(failed.method_used, "codex_app_server_thread_name_set");

  script(std::string(kHandshake) + "expect\nsend {\"id\":2,\"result\":{}}\n");
  RenameResult renamed = rename_codex_provider(request, create_options_);
  EXPECT_TRUE(renamed.accepted) << renamed.error;
  EXPECT_EQ(renamed.state, "renamed_session");
  EXPECT_EQ(renamed.verification_state, "verified");
  EXPECT_EQ(renamed.requested_name, "New Name");
  EXPECT_EQ(renamed.verified_provider_title, "New Name");
  EXPECT_EQ(renamed.agent.display_name, "New Name");
  EXPECT_EQ(renamed.agent.source, "renamed_codex_app_server");
  // The target came in with "stale" as its last error, and a successful rename clears it.
  EXPECT_EQ(renamed.agent.last_error, "");
  EXPECT_EQ(renamed.evidence.rfind("thread_id=th-1 new_name=New Name stdout=", 0), 0u);
  // The log also holds the lines of the failed rename, so the last one is compared.
  EXPECT_EQ(
      stdin_lines().back(),
      R"({"id":2,"method":"thread/name/set","params":{"threadId":"th-1","name":"New Name"}})");
}

// Covers a complete send whose final message contains a tool call as text: the arguments, the
// input, the clean-up, the evidence and the relayed line.
TEST_F(CodexCliTest, SendResumesTheThreadAndRelaysATextToolCall) {
  install();
  // The target is blank, so the reply has to go to the sender, and the braces inside the body must
  // not confuse the search for the end of the object.
  ScopedEnv message("FAKE_CODEX_LAST_MESSAGE",
                    "Done. mcp__tamrel.tamrel_send_message {\"to\":\" \",\"body\":\"reply {x}\"}");
  const std::string box = outbox("r1");
  DeliveryResult result = send_to_codex_cli_provider(send_request(" th-1 ", box), send_options_);
  ASSERT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_EQ(result.state, "accepted_by_provider");
  EXPECT_EQ(result.method_used, "codex_cli_exec_resume");

  const std::vector<nlohmann::json> runs = log();
  ASSERT_EQ(runs.size(), 1u);
  const std::vector<std::string> args = runs[0]["args"];
  // Two option pairs and the seven closing arguments make eleven, the least a run can have; the
  // positions below count from the end.
  ASSERT_GE(args.size(), 11u);
  // The arguments end with the file, the thread id and "-", so the file is the third from the end.
  const fs::path output_file = args[args.size() - 3];
  EXPECT_EQ(output_file.parent_path(), platform::private_temp_dir());
  const std::string name = output_file.filename().string();
  ASSERT_EQ(name.rfind("tamrel-codex-output-", 0), 0u);
  // The prefix "tamrel-codex-output-" is 20 characters long, and the 32 after it are the run's id,
  // needed for the outbox line below.
  const std::string run_id = name.substr(20, 32);
  EXPECT_EQ(std::vector<std::string>(args.end() - 7, args.end()),
            (std::vector<std::string>{"exec", "resume", "--skip-git-repo-check",
                                      "--output-last-message", output_file.string(), "th-1", "-"}));
  EXPECT_EQ(runs[0]["stdin"], "-starts like an option\nsecond line");
  EXPECT_EQ(runs[0]["outbox_env"], box);
  // The output file was read and removed, and the state file went with it, as no other run had
  // replaced it.
  EXPECT_FALSE(fs::exists(output_file));
  EXPECT_FALSE(fs::exists(codex_live_upstream_state_path("th-1")));

  // The body has 22 characters, a line feed and 11 more, which makes 34 bytes.
  EXPECT_EQ(result.evidence.rfind("Codex CLI command completed for thread_id=th-1 executable=" +
                                      codex().string() + " stdin_bytes=34 last_message_bytes=",
                                  0),
            0u);
  EXPECT_NE(result.evidence.find(" version=codex-cli 0.46.0 live_upstream_state=written "
                                 "tamrel_mcp_text_reply=upstream_appended"),
            std::string::npos);
  // The relayed line carries the run's id, not the "m-1" of the request. The names are trimmed,
  // and the empty node became "local".
  EXPECT_EQ(read_file(box), "{\"type\":\"upstream_message\",\"message_id\":\"" + run_id +
                                "\",\"target\":\"Ada\",\"body\":\"reply {x}\",\"from\":"
                                "\"Remote Helper\",\"from_node\":\"local\"}\n");
}

// Three sends that are accepted although nothing is relayed: no outbox, an outbox in the wrong
// place, and a call that is cut off.
TEST_F(CodexCliTest, SendWithoutAnOutboxAndRefusedOutboxes) {
  install();
  ScopedEnv message("FAKE_CODEX_LAST_MESSAGE",
                    "mcp__tamrel.tamrel_send_message {\"to\":\"Bob\",\"body\":\"x\"}");
  DeliveryResult plain = send_to_codex_cli_provider(send_request("th-1", " "), send_options_);
  EXPECT_TRUE(plain.accepted);
  // The final message does hold a valid call, but without an outbox it is not searched and the
  // evidence stays silent about it.
  EXPECT_EQ(plain.evidence.find("live_upstream_state"), std::string::npos);
  EXPECT_EQ(plain.evidence.find("tamrel_mcp_text_reply"), std::string::npos);
  // The variable is absent for the child, not set to a blank value.
  EXPECT_TRUE(log()[0]["outbox_env"].is_null());

  const std::string elsewhere = (dir() / "elsewhere.jsonl").string();
  DeliveryResult outside =
      send_to_codex_cli_provider(send_request("th-1", elsewhere), send_options_);
  EXPECT_TRUE(outside.accepted);
  // The writer's own reason is passed on in the evidence, while the delivery remains accepted.
  EXPECT_NE(outside.evidence.find(" tamrel_mcp_text_reply=upstream_failed:could not open live "
                                  "upstream outbox: " +
                                  elsewhere),
            std::string::npos);
  EXPECT_FALSE(fs::exists(elsewhere));

  // A torn call (its braces never close) is no call.
  ScopedEnv torn("FAKE_CODEX_LAST_MESSAGE",
                 "mcp__tamrel.tamrel_send_message {\"to\":\"Bob\",\"body\":\"x\"");
  DeliveryResult unfound =
      send_to_codex_cli_provider(send_request("th-1", outbox("r2")), send_options_);
  EXPECT_TRUE(unfound.accepted);
  EXPECT_NE(unfound.evidence.find(" tamrel_mcp_text_reply=not_found"), std::string::npos);
  EXPECT_FALSE(fs::exists(outbox("r2")));
}

// Maps the ways a run can fail to the error texts, then covers the refusals that come before a
// run.
TEST_F(CodexCliTest, SendFailuresAreClassified) {
  install();
  struct Case {
    std::optional<std::string> message;
    std::string output;
    std::string exit;
    std::string error;
  };
  // An unset message and a blank one fail alike at exit code 0. The rows with "ok" show that a
  // final message does not rescue a run that exits with another code, and the mixed-case text
  // checks that matching ignores case.
  const std::vector<Case> cases = {
      {std::nullopt, "", "0", "Codex CLI completed without a final agent message"},
      {" \n", "", "0", "Codex CLI completed without a final agent message"},
      {"ok", "Feature NOT Supported In This Version", "1",
       "Codex CLI provider requires a newer compatible executable"},
      {"ok", "this model requires a newer version", "2",
       "Codex CLI provider requires a newer compatible executable"},
      {"ok", "boom", "3", "Codex CLI delivery failed with exit code 3"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.error + " " + item.exit);
    ScopedEnv message("FAKE_CODEX_LAST_MESSAGE", item.message);
    ScopedEnv output("FAKE_CODEX_EXEC_OUTPUT", item.output);
    ScopedEnv code("FAKE_CODEX_EXEC_EXIT", item.exit);
    DeliveryResult result = send_to_codex_cli_provider(send_request("th-1", ""), send_options_);
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.state, "failed");
    EXPECT_EQ(result.error, item.error);
    EXPECT_EQ(
        result.evidence.rfind("executable=" + codex().string() + " stdin_bytes=34 elapsed_ms=", 0),
        0u);
    // " output=" has 8 characters, so the tail is that plus the output: for "boom" the last 12
    // characters of the evidence.
    EXPECT_EQ(result.evidence.substr(result.evidence.size() - item.output.size() - 8),
              " output=" + item.output);
  }

  {
    // The reason stands on standard error alone, and the evidence carries it.
    ScopedEnv logged_out("FAKE_CODEX_LOGGED_OUT", "1");
    DeliveryResult result = send_to_codex_cli_provider(send_request("th-1", ""), send_options_);
    EXPECT_EQ(result.error, "Codex CLI delivery failed with exit code 1");
    EXPECT_NE(result.evidence.find(
                  " output=Error: Not logged in. Run `codex login` or set CODEX_API_KEY."),
              std::string::npos)
        << result.evidence;
  }

  // No release file is written, so the fake keeps waiting until the 300 millisecond limit ends the
  // run.
  ScopedEnv hold("FAKE_CODEX_HOLD_DIR", dir().string());
  send_options_.run_timeout_ms = 300;
  DeliveryResult slow = send_to_codex_cli_provider(send_request("th-1", ""), send_options_);
  EXPECT_EQ(slow.error, "Codex CLI delivery timed out");

  const std::size_t runs = log().size();
  // One id is blank and the other would read as an option in the argument list; both get the same
  // refusal.
  for (const char* id : {" ", "-rf"}) {
    DeliveryResult refused = send_to_codex_cli_provider(send_request(id, ""), send_options_);
    EXPECT_EQ(refused.error, "Codex target is missing provider_session_id");
  }
  // The count is unchanged, so the refused sends started no run.
  EXPECT_EQ(log().size(), runs);

  fs::remove(codex());
  DeliveryResult none = send_to_codex_cli_provider(send_request("th-1", ""), send_options_);
  EXPECT_EQ(none.error, "no healthy Codex CLI executable was discovered");
}

// Lets two sends to one thread overlap and checks that the one that ends first leaves the other's
// state file alone.
TEST_F(CodexCliTest, StateFileBelongsToTheRunThatWroteItLast) {
  install();
  ScopedEnv message("FAKE_CODEX_LAST_MESSAGE", "done");
  // The fake announces itself with a "started" file and waits for a "release" file, both named
  // after its outbox, so the test decides which run ends first.
  ScopedEnv hold("FAKE_CODEX_HOLD_DIR", dir().string());
  const fs::path state = codex_live_upstream_state_path("th-1");
  auto started = [&](const std::string& id) {
    return testing::wait_until(
        [&] { return fs::exists(dir() / ("started.live-upstream-" + id + ".jsonl")); });
  };
  auto release = [&](const std::string& id) {
    write_file(dir() / ("release.live-upstream-" + id + ".jsonl"), "");
  };
  // Declared before the threads that fill them, and read only after both have been joined.
  DeliveryResult first, second;
  std::thread a([&] {
    first = send_to_codex_cli_provider(send_request("th-1", outbox("a")), send_options_);
  });
  // The state is written before the child starts, so once the child has announced itself the file
  // can be read without a race.
  ASSERT_TRUE(started("a"));
  EXPECT_EQ(json_string_field(read_file(state), "outbox_path"), outbox("a"));
  std::thread b([&] {
    second = send_to_codex_cli_provider(send_request("th-1", outbox("b")), send_options_);
  });
  ASSERT_TRUE(started("b"));
  // Both runs share the thread id and so the path; the second publish has replaced the first run's
  // content.
  EXPECT_EQ(json_string_field(read_file(state), "outbox_path"), outbox("b"));
  release("a");
  a.join();
  // The first run ended, but the second run's state stays.
  ASSERT_TRUE(fs::exists(state));
  EXPECT_EQ(json_string_field(read_file(state), "thread_id"), "th-1");
  EXPECT_EQ(json_string_field(read_file(state), "outbox_path"), outbox("b"));
  release("b");
  b.join();
  // The second run finds its own line unchanged and removes the file.
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(first.accepted);
  EXPECT_TRUE(second.accepted);
}

}  // namespace
}  // namespace tamrel
