/*
 * Tests the ssh transports and the remote rename without a network: a fake ssh, placed first on
 * PATH, records its arguments and standard input and answers from a reply file. The first tests
 * check the pure text helpers alone; the rest share the RemoteSsh fixture, whose environment
 * variables steer the fake. A test usually writes the reply, calls a transport, then compares the
 * result with the recorded arguments, the input and the files left in the private temporary
 * folder. Reading the recorded arguments also clears them, so the order of those calls matters.
 */
#include "remote/remote_ssh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "foundation/request_cancellation.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/provider_dispatch.h"
#include "platform/env_paths.h"
#include "registry/node_registry.h"
#include "remote/relay_frames.h"
#include "remote/remote_rename.h"
#include "support/json_lines.h"
#include "support/mcp_process.h"
#include "support/send_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// The defaults give a node that ssh can reach. Tests pass a blank user to provoke a refusal before
// ssh starts, or a key path to see when "-i" appears.
NodeRecord ssh_node(const std::string& user = "alice", const std::string& key = "") {
  NodeRecord node;
  node.node_id = "n1";
  node.display_name = "n1";
  node.host = "node.example";
  node.ssh_user = user;
  node.ssh_key_path = key;
  node.transport = "ssh";
  return node;
}

// For a remote row the provider is "remote" and provider_session_id holds the agent's name on the
// node. The fixed message id "m-1" matters as well: it names the A2A input file, which the
// leftover test relies on.
DeliveryRequest request_for(const std::string& remote_name) {
  DeliveryRequest request;
  request.message_id = "m-1";
  request.final_visible_body = "hello over ssh";
  request.strict = true;
  request.sender.resolved = true;
  request.sender.sender_agent = "Console";
  request.sender.sender_node = "local";
  request.sender.sender_source = "cli";
  request.target.display_name = "Bot on n1";
  request.target.provider = "remote";
  request.target.provider_session_id = remote_name;
  request.target.node_id = "n1";
  return request;
}

// The text is split at the first colon only, so "vscode_native:abc:def" keeps "abc:def" as its
// session. Both halves are trimmed and the provider is lower-cased. An unlisted provider such as
// "cursor", or a blank half, leaves both fields empty, and the row is then treated as a plain
// name.
TEST(RemoteSshTexts, DirectTargetOfARemoteRow) {
  struct Case {
    std::string session_id;
    std::string provider;
    std::string session;
  };
  const Case cases[] = {
      {" Codex : 019a-chat ", "codex", "019a-chat"},
      {"vscode_native:abc:def", "vscode_native", "abc:def"},
      {"vscode_copilot_backed:x", "vscode_copilot_backed", "x"},
      {"antigravity:y", "antigravity", "y"},
      {"codex:", "", ""},
      {"codex:   ", "", ""},
      {"cursor:chat-1", "", ""},
      {"Bot", "", ""},
      {":chat", "", ""},
  };
  for (const Case& c : cases) {
    AgentRecord row;
    row.display_name = "  Bot on n1 ";
    row.provider_session_id = c.session_id;
    const DirectRemoteTarget target = parse_direct_remote_target(row);
    EXPECT_EQ(target.display_name, "Bot on n1");
    EXPECT_EQ(target.provider, c.provider) << c.session_id;
    EXPECT_EQ(target.session, c.session) << c.session_id;
  }
}

// Matching ignores case and looks anywhere in the output. Connection and login failures must stay
// false: they say nothing about whether the node knows the command, and the A2A transport reports
// the two kinds differently.
TEST(RemoteSshTexts, UnknownCommandMarkers) {
  const std::pair<const char*, bool> cases[] = {
      {"bash: line 1: tamrel: command not found", true},
      {"'tamrel' is not recognized as an internal or external command", true},
      {"tamrel error: Unknown Command a2a-relay-session", true},
      {"USAGE:\n  tamrel send ...", true},
      {"ssh: connect to host node.example port 22: Connection refused", false},
      {"Permission denied (publickey).", false},
      {"", false},
  };
  for (const auto& [output, unknown] : cases)
    EXPECT_EQ(output_reports_unknown_command(output), unknown) << output;
}

// The quoted text goes through /bin/sh and must come back byte for byte; printf '%s' adds no line
// feed that would blur the comparison. The shell runs in an empty folder, so if "$(touch pwned)"
// were ever expanded, the file it creates would fail the last check.
TEST(RemoteSshTexts, SingleQuotingSurvivesARealShell) {
  const std::string cases[] = {
      "it's", "'",          "''", "$(touch pwned)", "a; echo b", "`id`",
      "x\"y", "  spaced  ", "",   "$HOME",          "a'$(id)'b",
  };
  testing::TempDir dir;
  for (const std::string& text : cases) {
    const BoundedProcessResult run = run_process_in_directory(
        "/bin/sh", {"-c", "printf '%s' " + shell_single_quote(text)}, {}, dir.path());
    EXPECT_EQ(run.exit_code, 0) << text;
    EXPECT_EQ(run.standard_output, text) << shell_single_quote(text);
  }
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
  // opens again.
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Control characters, backslashes and broken UTF-8 are refused, while quotes, "$(x)" and non-ASCII
// letters pass because single quoting covers them. The NUL case needs its explicit length of 5:
// built from the bare literal, the string would end at "nul" and hold nothing to refuse.
TEST(RemoteSshTexts, NamesARemoteRenameCanPass) {
  const std::pair<std::string, bool> cases[] = {
      {"Build bot", true},      {"it's $(x); `y`", true}, {"Zoë 名前", true},
      {"back\\slash", false},   {"line\nend", false},     {"tab\there", false},
      {"del\x7f", false},       {"cr\r", false},          {std::string("nul\0x", 5), false},
      {"bad \xff utf8", false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_shell_safe_remote_name(name), safe) << name;
}

// A state root with the fake ssh first on PATH, answering from a file and keeping its input.
class RemoteSsh : public ::testing::Test {
 protected:
  // Declaration order counts here: dir is taken from state, the file paths from dir, and the
  // environment values from those paths, so a member moved above its source would read something
  // not yet built.
  testing::SendStateRoot state;
  fs::path dir = state.root().parent_path();
  fs::path args_file = dir / "ssh-args.txt";
  fs::path reply_file = dir / "ssh-reply.txt";
  fs::path input_file = dir / "ssh-input.txt";
  ScopedEnv args{"FAKE_SSH_ARGS", args_file.string()};
  ScopedEnv mode{"FAKE_SSH_MODE", "reply"};
  ScopedEnv reply{"FAKE_SSH_REPLY", reply_file.string()};
  ScopedEnv input{"FAKE_SSH_INPUT", input_file.string()};

  // The link has to be called "ssh", as that is the name looked up on PATH. The state directories
  // come before the registry written into them, and the empty reply file gives the fake something
  // to read in tests that set no reply.
  void SetUp() override {
    fs::create_directories(state.bin());
    fs::create_symlink(testing::fixture_program("fake_ssh"), state.bin() / "ssh");
    ensure_state_directories();
    write_nodes(nodes_registry_path(), {ssh_node()});
    write_file(reply_file, "");
  }

  // Gives the arguments of the latest run, one per line, and deletes the record. A second call is
  // therefore empty unless ssh ran in between, which lets tests call it just to forget earlier
  // runs and then prove that ssh was not started.
  std::vector<std::string> ssh_argv() const {
    if (!fs::exists(args_file)) return {};
    std::vector<std::string> lines = split_string(read_file(args_file), '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    fs::remove(args_file);
    return lines;
  }

  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> files;
    // The sweep's stamp stays: it says when the mailbox was last looked at.
    for (const auto& entry : fs::directory_iterator(platform::private_temp_dir())) {
      if (!entry.path().filename().string().starts_with("tamrel-mailbox-sweep-"))
        files.push_back(entry.path());
    }
    return files;
  }
  // A detached delivery worker removes its request file just after it stores its message.
  bool temp_files_gone() const {
    // Polls up to a deadline instead of checking once, because the worker is a separate process
    // and may still hold its file when the message has already arrived.
    const auto deadline = std::chrono::steady_clock::now() + testing::kMailboxArrivalWait;
    while (!temp_files().empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

// One line holding a successful JSON-RPC answer, without a line feed, so that tests can place it
// between other output.
constexpr const char* kCompletedTask =
    R"({"jsonrpc":"2.0","id":"m-1","result":{"task":{"id":"t1","contextId":"c1",)"
    R"("status":{"state":"TASK_STATE_COMPLETED"}}}})";

// The two transports differ in time-out, 10 against 100 seconds, and in the command at the end.
// "--" closes the option list, so what follows can only be read as the destination and then the
// remote command.
TEST_F(RemoteSsh, ArgumentsConnectTimeOutsKeyAndEndOfOptions) {
  write_file(reply_file, std::string(kCompletedTask) + "\n");
  TransportAttemptFlags flags;
  // The key path keeps its leading space: trimming only decides whether a key is present, and the
  // path itself is passed on unchanged.
  deliver_via_a2a_ssh_stdio(request_for("Bot"), ssh_node("alice", " /keys/id_ed25519"), "Bot",
                            flags);
  EXPECT_EQ(ssh_argv(), (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
                                                  "-i", " /keys/id_ed25519", "--",
                                                  "alice@node.example", kA2aSshRemoteCommand}));

  // A user that looks like an option stays the destination; a blank key gives no "-i".
  write_nodes(nodes_registry_path(), {ssh_node("-oProxyCommand=touch x", "  ")});
  // This transport takes no node argument and reads the registry, which is why the node was
  // written there first.
  deliver_via_ssh_relay_session(request_for("Bot"));
  EXPECT_EQ(ssh_argv(), (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=100",
                                                  "--", "-oProxyCommand=touch x@node.example",
                                                  kRelaySshRemoteCommand}));
}

// The reply holds a warning, then a completed task, then a JSON-RPC error. Taking the first line
// would find no JSON and taking the last would fail the delivery, so acceptance shows that the
// middle line was chosen.
TEST_F(RemoteSsh, A2aOverSshTakesTheFirstJsonRpcLineAmongWarnings) {
  write_file(reply_file, "Warning: Permanently added 'node.example' to the list of known hosts.\n" +
                             std::string(kCompletedTask) +
                             "\n{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"error\":{\"message\":\"no\"}}");
  const DeliveryRequest request = request_for("Bot");
  TransportAttemptFlags flags;
  const DeliveryResult result = deliver_via_a2a_ssh_stdio(request, ssh_node(), "Bot", flags);
  EXPECT_TRUE(result.accepted) << result.error;
  EXPECT_EQ(result.provider, "remote");
  EXPECT_EQ(result.state, "accepted_by_provider");
  EXPECT_EQ(result.method_used, "a2a_jsonrpc_over_ssh_stdio");
  EXPECT_TRUE(result.evidence.starts_with(
      "node_id=n1 url=ssh://alice@node.example/a2a-relay-session status=200 body={"))
      << result.evidence;
  EXPECT_NE(result.evidence.find(" task_log="), std::string::npos) << result.evidence;
  EXPECT_FALSE(flags.transport_unavailable);
  // The node reads its input by lines, so the request body is sent as one line with a line feed at
  // its end.
  EXPECT_EQ(read_file(input_file), remote_a2a_jsonrpc_body(request, "Bot") + "\n");
  EXPECT_TRUE(temp_files().empty());  // the input file is gone after the run
  // The returned task is also kept in the local task log, once per delivery.
  const auto tasks = testing::read_json_lines(state.root() / "a2a" / "tasks.jsonl");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_NE(tasks[0].dump().find("TASK_STATE_COMPLETED"), std::string::npos) << tasks[0].dump();
}

// transport_unavailable is expected only when the output says that the node lacks the command, by
// "command not found" or by a usage text. A refused connection, an answer without JSON-RPC 2.0 and
// an error from the agent are failures of a transport that does exist, so the flag stays false.
TEST_F(RemoteSsh, A2aOverSshFailures) {
  struct Case {
    const char* name;
    std::string reply;
    const char* stderr_text;
    const char* exit_code;
    std::string error;
    bool unavailable;
  };
  const Case cases[] = {
      {"old node", "", "bash: tamrel: command not found\n", "127",
       "A2A-over-SSH failed with exit code 127", true},
      {"old program", "usage:\n  tamrel send\n", "", "1", "A2A-over-SSH failed with exit code 1",
       true},
      {"refused", "", "ssh: connect to host node.example port 22: Connection refused\n", "255",
       "A2A-over-SSH failed with exit code 255", false},
      {"no json-rpc", "hello\n{\"jsonrpc\":\"1.0\"}\n", "", "0",
       "A2A-over-SSH returned no JSON-RPC response", false},
      {"json-rpc error", "{\"jsonrpc\":\"2.0\",\"id\":\"m-1\",\"error\":{\"message\":\"denied\"}}",
       "", "0", "denied", false},
      // Beyond the runner's output cap the run fails, whatever came before.
      {"flood",
       std::string(kCompletedTask) + "\n" + std::string(kBoundedProcessByteCap + 4096, 'x'), "",
       "0", "A2A-over-SSH failed with exit code", false},
  };
  // Only the start of the error is compared, which lets the flood case leave its exit code open.
  // The input file must be gone after each of these failures too.
  for (const Case& c : cases) {
    write_file(reply_file, c.reply);
    ScopedEnv err("FAKE_SSH_STDERR", c.stderr_text);
    ScopedEnv code("FAKE_SSH_EXIT", c.exit_code);
    TransportAttemptFlags flags;
    const DeliveryResult result =
        deliver_via_a2a_ssh_stdio(request_for("Bot"), ssh_node(), "Bot", flags);
    EXPECT_FALSE(result.accepted) << c.name;
    EXPECT_TRUE(result.error.starts_with(c.error)) << c.name << ": " << result.error;
    EXPECT_EQ(flags.transport_unavailable, c.unavailable) << c.name;
    EXPECT_TRUE(temp_files().empty()) << c.name;
  }

  // A user of one space counts as missing. The refusal comes before ssh is started, so no
  // arguments are recorded, and the flag is set because this node cannot be reached this way.
  ssh_argv();  // forget the runs above
  TransportAttemptFlags flags;
  const DeliveryResult no_user =
      deliver_via_a2a_ssh_stdio(request_for("Bot"), ssh_node(" "), "Bot", flags);
  EXPECT_EQ(no_user.error, "remote node is missing host or ssh_user for A2A-over-SSH");
  EXPECT_TRUE(flags.transport_unavailable);
  EXPECT_TRUE(ssh_argv().empty());
}

// An id of 128 characters is still used as it is, while 129 is one too many. A refused id is
// replaced by 32 random characters rather than cleaned up, so "../x" cannot steer the path out of
// the folder and two bad ids do not end up as the same name.
TEST_F(RemoteSsh, InputFilesAreNamedSafelyAndALeftoverDoesNotBlock) {
  EXPECT_EQ(ssh_input_file_id("m_1-A"), "m_1-A");
  EXPECT_EQ(ssh_input_file_id(std::string(128, 'a')), std::string(128, 'a'));
  for (const std::string& bad :
       std::vector<std::string>{"", "../x", "a/b", "..", "a b", std::string(129, 'a')}) {
    const std::string id = ssh_input_file_id(bad);
    EXPECT_EQ(id.size(), 32u) << bad;
    EXPECT_TRUE(is_relay_file_id(id)) << bad;
  }

  const fs::path path = ssh_input_file_path("tamrel-a2a-ssh-", "m-1");
  EXPECT_EQ(path, platform::private_temp_dir() / "tamrel-a2a-ssh-m-1.jsonl");
  // The leftover is longer than the new text, so reading back exactly "fresh" with its line feed
  // shows that no old bytes remain.
  write_file(path, "left from a crash\n");
  ASSERT_TRUE(write_ssh_input_file(path, "fresh\n").ok());
  EXPECT_EQ(read_file(path), "fresh\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits: read and write for the owner,
  // nothing for others, since the file holds a message body.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A planted link is replaced, never written through.
  const fs::path victim = dir / "victim.txt";
  // Writing through the link would change "keep" in the victim, so both its content and the type
  // of the new path are checked.
  write_file(victim, "keep");
  fs::remove(path);
  fs::create_symlink(victim, path);
  ASSERT_TRUE(write_ssh_input_file(path, "fresh\n").ok());
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(path));

  // The transport itself goes past a leftover of its own name.
  fs::remove(path);
  // This is the path the transport will choose for message "m-1", so the run meets the stale file
  // under its own name, replaces it and removes it afterwards.
  write_file(path, "stale");
  write_file(reply_file, std::string(kCompletedTask) + "\n");
  TransportAttemptFlags flags;
  EXPECT_TRUE(deliver_via_a2a_ssh_stdio(request_for("Bot"), ssh_node(), "Bot", flags).accepted);
  EXPECT_FALSE(fs::exists(path));
}

// The state is left empty on purpose, so that a test sees "accepted_by_remote" filled in from ok
// being true.
constexpr const char* kResultOk =
    R"({"type":"deliver_result","protocol_version":"1","request_id":"r","ok":true,)"
    R"("message_id":"node-msg-1","state":"","target":"Bot","provider":"codex","error":"",)"
    R"("detail":"codex_app_server delivered"})";

// Covers a whole session: the hello frame and the stray warning are passed over, the upstream
// message is sent on locally, and the result frame ends the scan. The upstream line has to precede
// the result to be seen.
TEST_F(RemoteSsh, RelaySessionFramesUpstreamMessagesAndResult) {
  const std::string upstream =
      R"({"type":"upstream_message","message_id":"up-1","target":"mailbox","body":"reply home",)"
      R"("from":"Bot","from_node":"local"})";
  write_file(reply_file,
             std::string(R"({"type":"hello","protocol_version":"1","node_name":"local"})") +
                 "\nwarning: not json\n" + upstream + "\n" + kResultOk);
  // The spaces are there to be trimmed: the target becomes "codex: chat-9" with its inner space
  // kept, while the split gives provider "codex" and session "chat-9".
  DeliveryRequest request = request_for("codex: chat-9 ");
  const DeliveryResult result = deliver_via_ssh_relay_session(request);
  EXPECT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_EQ(result.provider, "remote");
  EXPECT_EQ(result.state, "accepted_by_remote");
  EXPECT_EQ(result.method_used, "ssh_relay_session_stdio");

  const std::vector<std::string> sent = split_string(read_file(input_file), '\n');
  ASSERT_EQ(sent.size(), 3u);  // two lines, each ended by a line feed
  EXPECT_EQ(sent[0], R"({"type":"hello","protocol_version":"1","node_name":"local"})");
  const auto deliver = nlohmann::json::parse(sent[1]);
  // The id is random, so it is read back from the frame that was sent and then looked for in the
  // evidence.
  const std::string request_id = deliver["request_id"];
  EXPECT_EQ(request_id.size(), 32u);
  EXPECT_EQ(deliver["target"], "codex: chat-9");
  EXPECT_EQ(deliver["body"], "hello over ssh");
  EXPECT_EQ(deliver["strict"], true);
  EXPECT_EQ(deliver["body_is_final_visible"], true);
  EXPECT_EQ(deliver["sender_agent"], "Console");
  EXPECT_EQ(deliver["target_provider"], "codex");
  EXPECT_EQ(deliver["target_provider_session_id"], "chat-9");
  EXPECT_EQ(deliver["target_display_name"], "Bot on n1");
  EXPECT_EQ(deliver["target_node_id"], "local");

  // The comparison stops at "local_message_id=" because the local pipeline makes up the value that
  // follows; the target after it is checked on its own.
  const std::string prefix =
      "remote_request_id=" + request_id +
      " remote_message_id=node-msg-1 remote_provider=codex "
      "remote_detail=codex_app_server delivered direct_remote_provider=codex "
      "direct_remote_provider_session_id=chat-9 upstream=upstream_message_id=up-1 "
      "local_message_id=";
  EXPECT_TRUE(result.evidence.starts_with(prefix)) << result.evidence;
  EXPECT_NE(result.evidence.find(" target=mailbox state="), std::string::npos) << result.evidence;

  // The upstream message arrives here in the node's name, whatever its frame claimed.
  const auto arrived =
      testing::wait_for_mailbox_messages(state.root(), testing::kMailboxArrivalWait);
  ASSERT_EQ(arrived.size(), 1u);
  const auto message = nlohmann::json::parse(read_file(arrived[0]));
  EXPECT_NE(message["final_visible_body"].get<std::string>().find("reply home"), std::string::npos);
  EXPECT_EQ(message["sender_node"], "n1");
  EXPECT_TRUE(temp_files_gone());
}

// With exit code 0 the frames decide the outcome; with any other code the output serves only as
// evidence. Where no result frame is found, the evidence must equal the raw output, so that
// nothing the node said is lost.
TEST_F(RemoteSsh, RelaySessionOutcomes) {
  const std::string hello = R"({"type":"hello","protocol_version":"1","node_name":"local"})";
  const std::string error_frame =
      R"({"type":"error","protocol_version":"1","request_id":"","error":"deliver frame missing body"})";
  struct Case {
    const char* name;
    std::string reply;
    const char* exit_code;
    bool accepted;
    std::string state;
    std::string error;
    bool evidence_is_output;
  };
  // A string "true" counts as ok and "sure" does not; with no state given, the latter falls back
  // to "failed". In the "first result wins" case the second frame would turn the success into a
  // failure if it were read.
  const Case cases[] = {
      {"error frame only", hello + "\n" + error_frame + "\n", "0", false, "failed",
       "deliver frame missing body", true},
      {"no result", hello + "\n", "0", false, "failed", "remote relay returned no deliver_result",
       true},
      {"ok as a string", hello + "\n" + R"({"type":"deliver_result","ok":"true","state":"x"})", "0",
       true, "x", "", false},
      {"ok as another string", R"({"type":"deliver_result","ok":"sure","error":"held"})", "0",
       false, "failed", "held", false},
      {"first result wins",
       std::string(kResultOk) + "\n" + R"({"type":"deliver_result","ok":false})", "0", true,
       "accepted_by_remote", "", false},
      {"ssh failed", hello + "\n", "255", false, "failed",
       "ssh relay session failed with exit code 255", true},
  };
  for (const Case& c : cases) {
    write_file(reply_file, c.reply);
    ScopedEnv code("FAKE_SSH_EXIT", c.exit_code);
    const DeliveryResult result = deliver_via_ssh_relay_session(request_for("Bot"));
    EXPECT_EQ(result.accepted, c.accepted) << c.name;
    EXPECT_EQ(result.state, c.state) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    if (c.evidence_is_output) {
      EXPECT_EQ(result.evidence, c.reply) << c.name;
    }
    const auto deliver = nlohmann::json::parse(split_string(read_file(input_file), '\n')[1]);
    EXPECT_FALSE(deliver.contains("target_provider")) << c.name;
  }

  // Each refusal below must come from the checks before the run. Clearing the record first makes
  // the final empty check speak for these three calls alone.
  ssh_argv();  // forget the runs above
  write_nodes(nodes_registry_path(), {ssh_node(" ")});
  EXPECT_EQ(deliver_via_ssh_relay_session(request_for("Bot")).error,
            "remote node is missing host or ssh_user: n1");
  EXPECT_EQ(deliver_via_ssh_relay_session(request_for("  ")).error,
            "remote target is missing provider_session_id");
  DeliveryRequest elsewhere = request_for("Bot");
  elsewhere.target.node_id = "n2";
  EXPECT_EQ(deliver_via_ssh_relay_session(elsewhere).error,
            "remote node is not in node registry: n2");
  EXPECT_TRUE(ssh_argv().empty());
}

// A cancel of the request the process serves ends an ssh run of either transport, whatever its
// time-out: the ssh child is one of its child processes. The fake's two minutes only bound a
// run that does not hear the cancel.
TEST_F(RemoteSsh, ACancelOfTheServedRequestEndsTheSshRun) {
  // Replaces the fixture's "reply" mode for this test. The limits are staggered: the run may last
  // an hour and the fake hangs for 120 seconds, but the test waits only 60, so finishing in time
  // can only be due to the cancel.
  ScopedEnv hang("FAKE_SSH_MODE", "hang");
  ScopedEnv hang_ms("FAKE_SSH_HANG_MS", "120000");
  SshRunOptions hour;
  hour.timeout_ms = 3600000;
  struct Case {
    const char* transport;
    std::function<DeliveryResult()> deliver;
    std::string error;
  };
  const Case cases[] = {
      {"a2a over ssh",
       [&] {
         TransportAttemptFlags flags;
         return deliver_via_a2a_ssh_stdio(request_for("Bot"), ssh_node(), "Bot", flags, hour);
       },
       "A2A-over-SSH failed with exit code "},
      {"relay session", [&] { return deliver_via_ssh_relay_session(request_for("Bot"), hour); },
       "ssh relay session failed with exit code "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport);
    // The scope is opened on this thread while the transport runs on another, so the test also
    // shows that the cancel reaches a run started elsewhere in the process. A new source is needed
    // per case, because a stop once requested cannot be taken back.
    std::stop_source served;
    const CurrentRequestScope scope(served.get_token());
    std::future<DeliveryResult> run = std::async(std::launch::async, c.deliver);
    // The fake writes its arguments first: ssh runs.
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(args_file); }));
    served.request_stop();
    EXPECT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the ssh run did not hear the cancel";
    // A cancelled run takes the ordinary path of a non-zero exit: the error carries the
    // transport's usual prefix, the evidence names the cancel, and the input file is still
    // removed.
    const DeliveryResult result = run.get();
    EXPECT_FALSE(result.accepted);
    EXPECT_TRUE(result.error.starts_with(c.error)) << result.error;
    EXPECT_NE(result.evidence.find("bounded process cancelled"), std::string::npos)
        << result.evidence;
    EXPECT_TRUE(temp_files().empty());
    // Without this the next case would find the old arguments file at once and cancel before its
    // own ssh had started.
    ssh_argv();
  }
}

// Display name and remote name start out equal, so a test can see that a rename changes both while
// the agent id stays.
RenameRequest rename_request(const std::string& remote_name, const std::string& new_name) {
  RenameRequest request;
  request.target = request_for(remote_name).target;
  request.target.agent_id = "remote:bot:1";
  request.target.display_name = remote_name;
  request.new_name = new_name;
  return request;
}

// The new name is trimmed before use, and both names are single-quoted for the node's shell, which
// turns "Old's bot" into 'Old'\''s bot'. The command needs no input, so the fake must have read an
// empty one. On success the old name moves to the aliases, and the evidence carries the node's
// output without its line feed.
TEST_F(RemoteSsh, RemoteRenameRunsTheNodesCommandAndRenamesTheRow) {
  write_file(reply_file, "Renamed agent.\n");
  const RenameResult result = dispatch_provider_rename(rename_request("Old's bot", "  New name "));
  ASSERT_TRUE(result.accepted) << result.error << " " << result.evidence;
  EXPECT_EQ(result.provider, "remote");
  EXPECT_EQ(result.state, "renamed_session");
  EXPECT_EQ(result.method_used, "ssh_remote_cli_rename");
  EXPECT_EQ(ssh_argv(),
            (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=100", "--",
                                      "alice@node.example",
                                      std::string(kRemoteTamrelProgram) +
                                          " rename --agent 'Old'\\''s bot' --name 'New name'"}));
  EXPECT_EQ(read_file(input_file), "");
  EXPECT_EQ(result.agent.provider_session_id, "New name");
  EXPECT_EQ(result.agent.display_name, "New name");
  EXPECT_EQ(result.agent.source, "renamed_remote_cli_delegate");
  EXPECT_EQ(result.agent.agent_id, "remote:bot:1");
  EXPECT_EQ(result.agent.node_id, "n1");
  EXPECT_EQ(result.agent.aliases, std::vector<std::string>{"Old's bot"});
  EXPECT_EQ(result.requested_name, "New name");
  EXPECT_EQ(result.verified_provider_title, "New name");
  EXPECT_EQ(result.verification_state, "verified");
  EXPECT_EQ(result.evidence,
            "node_id=n1 host=node.example remote_target=Old's bot output=Renamed agent.");
}

// Two kinds of failure: the node's command ran and returned an error, whose output is then kept
// unchanged as evidence, or the request was refused here before ssh was started.
TEST_F(RemoteSsh, RemoteRenameFailures) {
  write_file(reply_file, "tamrel error: no agent named Bot\n");
  {
    // The inner block limits the exit code to this one call, and the record is cleared at its end
    // so that the last check of the test covers only the refusals.
    ScopedEnv code("FAKE_SSH_EXIT", "3");
    const RenameResult failed = rename_on_remote_node(rename_request("Bot", "New"));
    EXPECT_FALSE(failed.accepted);
    EXPECT_EQ(failed.state, "failed");
    EXPECT_EQ(failed.error, "remote rename command failed with exit code 3");
    EXPECT_EQ(failed.evidence, "tamrel error: no agent named Bot\n");
    ssh_argv();
  }
  struct Case {
    std::string remote_name;
    std::string new_name;
    std::string error;
    std::string evidence;
  };
  const std::string unsafe =
      "remote rename name contains characters that cannot be passed to the node safely";
  const std::string shell = "remote rename names are passed through the node's login shell";
  // Both names go through the same check: the first two rows spoil the new name, the next two the
  // remote one. "B\xc3" ends in the first byte of a two-byte UTF-8 character and is therefore
  // broken text. Blank names are told apart from unsafe ones and get messages of their own.
  const Case cases[] = {
      {"Bot", "a\\'b", unsafe, shell},
      {"Bot", "two\nlines", unsafe, shell},
      {"Bot\x01", "New", unsafe, shell},
      {"B\xc3", "New", unsafe, shell},
      {" ", "New", "remote target is missing provider_session_id",
       "remote rename requires provider_session_id to hold the remote target name"},
      {"Bot", " ", "new remote agent name was empty", "rename requires a non-empty --name value"},
  };
  for (const Case& c : cases) {
    const RenameResult refused = rename_on_remote_node(rename_request(c.remote_name, c.new_name));
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.error, c.error) << c.new_name;
    EXPECT_EQ(refused.evidence, c.evidence) << c.new_name;
  }
  write_nodes(nodes_registry_path(), {ssh_node("")});
  EXPECT_EQ(rename_on_remote_node(rename_request("Bot", "New")).error,
            "remote node is missing host or ssh_user: n1");
  EXPECT_TRUE(ssh_argv().empty());  // none of these reached ssh
}

}  // namespace
}  // namespace tamrel
