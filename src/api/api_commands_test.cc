/*
 * Checks the `api` and `relay-server` commands by running the built program as real child
 * processes and comparing exit codes, exact output text, HTTP replies and the files left behind.
 * Each test starts from its own temporary environment, and `child_env` turns that into the
 * variables the children get, so their state, configuration and machine data stay inside it.
 * Servers are started through `serve`, which waits for the banner, and are then driven with curl
 * or with further runs of the program. Two tests step out of this pattern: the `api send` test
 * talks to a server on a thread of this process, and the pairing-code test calls `run_api_command`
 * directly, because its elevation override exists in this process alone. The service tests share a
 * fixture that skips them unless they run as root on a machine without systemd.
 */
#include "api/api_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "api/api_options.h"
#include "api/service_layout.h"
#include "foundation/json_text.h"
#include "foundation/process_run.h"
#include "foundation/text.h"
#include "platform/net.h"
#include "platform/service.h"
#include "platform/testing/platform_overrides.h"
#include "support/api_env.h"
#include "support/api_server_thread.h"
#include "support/mcp_process.h"
#include "support/server_process.h"
#include "support/test_pki.h"

namespace tamrel {
namespace {

using testing::ApiServerThread;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr const char* kCode = "tpc-aaaaaaaa-bbbbbbbb-cccccccc";

// The folder of the program under test. It goes into PATH because `tamrel-sc` is built into the
// same folder.
std::string build_dir() {
  return testing::tamrel_program().parent_path().string();
}

// The order of the entries is part of the contract: the relay test rewrites element 0
// (LOCALAPPDATA) to give each node its own state, and `ServiceCommands::tamrel` replaces the last
// element (PATH). A new entry belongs between these two.
EnvironmentOverrides child_env(const testing::ApiTestEnv& env) {
  return {{"LOCALAPPDATA", (env.dir / "state").string()},
          {"XDG_CONFIG_HOME", (env.dir / "config").string()},
          {"PROGRAMDATA", (env.dir / "machine").string()},
          {"PATH", build_dir() + ":/usr/bin:/bin"}};
}

// A real server process, ready once its banner is out; the test ends it by signal, as a user
// ends the command line.
std::unique_ptr<testing::ServerProcess> serve(const std::filesystem::path& dir,
                                              const std::vector<std::string>& args,
                                              const EnvironmentOverrides& overrides) {
  testing::ServerProcessOptions options;
  options.argv = {testing::tamrel_program().string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  for (const auto& [name, value] : overrides) options.environment.emplace_back(name, value);
  // Readiness is judged by this text in the server's output, so a change to the banner's wording
  // would make these tests see a server that did not become ready.
  options.ready_text = "Press Ctrl+C to stop.";
  options.output_dir = dir;
  // The name is the same for each server, so servers that run at the same time are given different
  // output folders, as the relay test does with `env.dir` and its `r` folder.
  options.name = "serve";
  return std::make_unique<testing::ServerProcess>(options);
}

TEST(ApiCommands, UsageAndPairingCode) {
  testing::ApiTestEnv env;
  // The first list is written with its type because the loop deduces the element type from it; a
  // nested brace list alone gives nothing to deduce from. The cases are a missing subcommand and
  // an unknown one, for both commands.
  for (std::vector<std::string> args : {std::vector<std::string>{"api"},
                                        {"api", "bogus"},
                                        {"relay-server"},
                                        {"relay-server", "run"}}) {
    BoundedProcessResult run =
        run_process_with_environment(testing::tamrel_program().string(), args, child_env(env));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.standard_output.starts_with("usage:\n  tamrel api serve [--host <ipv4>]"));
    // The line count pins the whole usage text, so adding or removing a usage line means changing
    // this number too.
    EXPECT_EQ(std::count(run.standard_output.begin(), run.standard_output.end(), '\n'), 15);
  }
  BoundedProcessResult code = run_process_with_environment(testing::tamrel_program().string(),
                                                           {"api", "pairing-code"}, child_env(env));
  EXPECT_EQ(code.exit_code, 0);
  // A code has the shape of `kCode`: 4 characters for `tpc-`, three groups of 8 and two hyphens, 4
  // + 24 + 2 = 30, and the newline makes 31.
  EXPECT_EQ(code.standard_output.size(), 31u);
  EXPECT_TRUE(code.standard_output.starts_with("tpc-"));
}

TEST(ApiCommands, RelayServerDefaultsToItsPortAndShowsItsGeneratedCodeOnce) {
  testing::ApiTestEnv env;
  // Port 0 stands for no port found; without loopback networking there is nothing to test.
  if (platform::free_loopback_port() == 0) GTEST_SKIP();
  // Neither a port nor a code is passed, so both the default port and the generated code come into
  // play.
  auto relay = serve(env.dir.path(), {"relay-server", "serve"}, child_env(env));
  if (!relay->ready()) {
    // Another process may hold the default port on a shared machine.
    GTEST_SKIP() << relay->describe();
  }
  EXPECT_NE(relay->standard_output().find(
                "Tamrel relay server listening.\nEndpoint: http://127.0.0.1:37662\n"),
            std::string::npos)
      << relay->standard_output();
  const std::string prefix = "Pairing code for this run (not stored): ";
  ASSERT_TRUE(relay->standard_error().starts_with(prefix)) << relay->standard_error();
  // The code is the rest of standard error after the prefix; trimming removes the line end, which
  // must not get into the HTTP header below.
  const std::string code = trim_ascii(relay->standard_error().substr(prefix.size()));
  // Enrolling with the printed code shows that it is the one the server accepts, not just text of
  // the right form.
  testing::CurlResult enrolled = testing::run_curl(
      {"-X", "POST", "-H", "X-Tamrel-Pairing-Code: " + code, "--data-binary",
       R"({"node_id":"n1","host":"h"})", "http://127.0.0.1:37662/v1/nodes/register"});
  EXPECT_EQ(enrolled.status, 200) << enrolled.output;
  // The code goes to standard error alone, so redirecting standard output to a file does not put
  // it there.
  EXPECT_EQ(relay->standard_output().find(code), std::string::npos);
}

TEST(ApiCommands, ApiSendPostsOneMessage) {
  testing::ApiTestEnv env;
  // Declared before the server, so the variable is set before the server thread starts and is
  // restored after that thread has ended. Changing the environment while another thread may read
  // it is not safe.
  ScopedEnv exe{"TAMREL_EXE", testing::tamrel_program().string()};
  ApiOptions options;
  // Port 0 lets the system pick a free port; `server.url` then gives the address with the real
  // one.
  options.port = 0;
  options.pairing_code = kCode;
  ApiServerThread server(options);
  testing::CurlResult enrolled = testing::run_curl(
      {"-X", "POST", "-H", std::string("X-Tamrel-Pairing-Code: ") + kCode, "--data-binary",
       R"({"node_id":"n1","host":"h"})", server.url("/v1/pairings/accept")});
  const std::string token = json_string_field(enrolled.body, "access_token");
  ASSERT_FALSE(token.empty()) << enrolled.output;

  const std::string program = testing::tamrel_program().string();
  // A trailing slash, and an access token that wins over a pairing code.
  BoundedProcessResult sent = run_process_with_environment(
      program,
      {"api", "send", "--url", server.url("/"), "--access-token", token, "--pairing-code",
       "tpc-wrong", "--to", "mailbox", "--target", "ignored", "--body", "hello", "--from", "alice"},
      child_env(env));
  EXPECT_EQ(sent.exit_code, 0) << sent.output;
  // The dump is JSON text, so this matches the boolean true, while a string would keep its quotes.
  // A missing field gives an empty optional, which does not equal the text either.
  EXPECT_EQ(json_field_dump(sent.standard_output, "accepted_by_tamrel"), "true");

  BoundedProcessResult piped =
      run_process_with_input(program,
                             {"api", "send", "--url", server.url(), "--access-token", token, "--to",
                              "mailbox", "--body", "not this", "--stdin", "--from", "alice"},
                             child_env(env), {}, "from stdin", 60000);
  // `--body` and `--stdin` are given together here, and the pair must be accepted rather than end
  // in the usage text.
  EXPECT_EQ(piped.exit_code, 0) << piped.output;

  BoundedProcessResult refused =
      run_process_with_environment(program,
                                   {"api", "send", "--url", server.url(), "--pairing-code",
                                    "tpc-wrong", "--to", "mailbox", "--body", "x"},
                                   child_env(env));
  // The wrong code that did no harm beside a token in the first send is now the sole credential,
  // so the send fails. The reply is still printed on standard output, and its `ok` is the string
  // "false", quotes included.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.standard_output.find("\"ok\":\"false\""), std::string::npos);

  BoundedProcessResult blank =
      run_process_with_environment(program,
                                   {"api", "send", "--url", server.url(), "--access-token", token,
                                    "--to", "mailbox", "--body", "   "},
                                   child_env(env));
  // A body of spaces counts as no body: the command answers with its usage text although the
  // address and the token are good.
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_TRUE(blank.standard_output.starts_with("usage:"));
}

// Two nodes and a relay, each a real process with its own state root, all over TLS with the
// test CA: the relay forwards a message into node B's mailbox and an A2A request to B's endpoint.
TEST(ApiCommands, ARelayForwardsBetweenTwoNodesOverTls) {
  testing::ApiTestEnv env;
  testing::TestCertificate ca = testing::make_test_ca();
  testing::CertificateSpec spec;
  spec.common_name = "127.0.0.1";
  spec.extended_key_usage = std::vector<std::string>{"serverAuth"};
  // The clients connect to a bare IP address, and TLS clients match that against the certificate's
  // IP entries, so the common name alone would not do.
  spec.ip_addresses = {"127.0.0.1"};
  testing::TestCertificate server = ca.issue(spec);
  // The stores lie under `env.dir / "config"`, which `child_env` passes as XDG_CONFIG_HOME. Both
  // servers therefore find the same server certificate by its thumbprint, and the relay finds the
  // CA it needs when it connects to B as a client.
  testing::install_certificate(testing::user_store_dir(env.dir / "config", "ROOT"), "ca", ca,
                               false);
  testing::install_certificate(testing::user_store_dir(env.dir / "config", "MY"), "server", server,
                               true);
  // curl does not look into those stores, so it gets the CA as a file of its own.
  write_file(env.dir / "ca.pem", ca.certificate_pem());
  const std::string thumbprint = server.thumbprint();

  // Gives each node its own state root by overwriting LOCALAPPDATA, which must be element 0 of
  // `child_env`. The configuration folder stays shared, since both nodes need the certificates in
  // it.
  auto environment = [&](const std::string& state) {
    EnvironmentOverrides overrides = child_env(env);
    overrides[0].second = (env.dir / state).string();
    overrides.emplace_back("TAMREL_EXE", testing::tamrel_program().string());
    return overrides;
  };
  const std::uint16_t port_b = platform::free_loopback_port();
  const std::uint16_t port_relay = platform::free_loopback_port();
  const std::string code_b = "tpc-bbbbbbbb-bbbbbbbb-bbbbbbbb";
  const std::string code_relay = "tpc-rrrrrrrr-rrrrrrrr-rrrrrrrr";
  std::filesystem::create_directories(env.dir / "b");
  std::filesystem::create_directories(env.dir / "r");
  auto b = serve(env.dir.path(),
                 {"api", "serve", "--port", std::to_string(port_b), "--pairing-code", code_b,
                  "--tls-cert-thumbprint", thumbprint},
                 environment("b"));
  ASSERT_TRUE(b->ready()) << b->describe();
  auto relay = serve(env.dir / "r",
                     {"relay-server", "serve", "--port", std::to_string(port_relay),
                      "--pairing-code", code_relay, "--tls-cert-thumbprint", thumbprint},
                     environment("r"));
  ASSERT_TRUE(relay->ready()) << relay->describe();
  const std::string url_b = "https://127.0.0.1:" + std::to_string(port_b);
  const std::string url_relay = "https://127.0.0.1:" + std::to_string(port_relay);
  // `headers` holds ready curl arguments, a `-H` before each value, and is inserted as it stands
  // before the address.
  auto post = [&](const std::string& url, const std::string& body,
                  std::vector<std::string> headers) {
    std::vector<std::string> args = {
        "--cacert", (env.dir / "ca.pem").string(), "-X", "POST", "--data-binary", body};
    args.insert(args.end(), headers.begin(), headers.end());
    args.push_back(url);
    return testing::run_curl(args);
  };
  // Each call makes a new request id and takes the current time in Unix seconds. Call it once per
  // request instead of keeping the result, so that no two requests carry the same id.
  auto fresh = [](const std::string& token) {
    return std::vector<std::string>{
        "-H",
        "Authorization: Bearer " + token,
        "-H",
        "X-Tamrel-Request-Id: " + random_hex_id(),
        "-H",
        "X-Tamrel-Timestamp: " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count())};
  };

  // The relay enrolls at B, and B registers at the relay with the token the relay got.
  testing::CurlResult relay_at_b =
      post(url_b + "/v1/pairings/accept", R"({"node_id":"relay","host":"127.0.0.1"})",
           {"-H", "X-Tamrel-Pairing-Code: " + code_b});
  ASSERT_EQ(relay_at_b.status, 200) << relay_at_b.output;
  const std::string token_for_b = json_string_field(relay_at_b.body, "access_token");
  // B's address is registered with a trailing slash, so the relay has to cope with one when it
  // builds the paths it forwards to.
  testing::CurlResult b_at_relay = post(url_relay + "/v1/nodes/register",
                                        R"({"node_id":"B","api_url":")" + url_b +
                                            R"(/","remote_pairing_code":")" + token_for_b + "\"}",
                                        {"-H", "X-Tamrel-Pairing-Code: " + code_relay});
  ASSERT_EQ(b_at_relay.status, 200) << b_at_relay.output;
  // A is there to obtain a token for sending. Nothing in this test is sent to its address, so the
  // host need not exist.
  testing::CurlResult a_at_relay =
      post(url_relay + "/v1/nodes/register", R"({"node_id":"A","api_url":"https://a.example"})",
           {"-H", "X-Tamrel-Pairing-Code: " + code_relay});
  ASSERT_EQ(a_at_relay.status, 200) << a_at_relay.output;
  const std::string token_a = json_string_field(a_at_relay.body, "access_token");

  // `from_node` names a node other than the token's owner; the message is accepted all the same,
  // and the claim does not stop delivery.
  testing::CurlResult message = post(
      url_relay + "/v1/relay/messages",
      R"({"to_node":"B","to":"mailbox","body":"through the relay","from":"alice","from_node":"forged"})",
      fresh(token_a));
  EXPECT_EQ(message.status, 202) << message.output;
  EXPECT_EQ(json_field_dump(message.body, "accepted_by_tamrel"), "true") << message.body;
  // A 202 says that the message was accepted, not that it has arrived, so the test waits. It looks
  // under `b`, the state root given to node B, which shows that the message left the relay.
  EXPECT_FALSE(
      testing::wait_for_mailbox_messages(env.dir / "b" / "Tamrel", testing::kMailboxArrivalWait)
          .empty());

  std::vector<std::string> a2a_headers = fresh(token_a);
  a2a_headers.insert(a2a_headers.end(),
                     {"-H", "X-Tamrel-Target-Node: B", "-H", "A2A-Version: 1.0"});
  // The node sees every relay client as the relay: only sends go through.
  testing::CurlResult listed =
      post(url_relay + "/v1/relay/a2a",
           R"({"jsonrpc":"2.0","id":"l1","method":"ListTasks","params":{}})", a2a_headers);
  EXPECT_EQ(listed.status, 403) << listed.output;
  const std::string events_path = (env.dir / "r" / "Tamrel" / "logs" / "events.jsonl").string();
  // No forward event in the relay's own log means that the relay itself gave the 403 and B was not
  // asked.
  EXPECT_EQ(read_file(events_path).find("relay_a2a_forward"), std::string::npos);

  testing::CurlResult sent = post(
      url_relay + "/v1/relay/a2a",
      R"({"jsonrpc":"2.0","id":"s1","method":"SendMessage","params":{"message":{"role":"ROLE_USER",)"
      R"("messageId":"m-relay","parts":[{"text":"hi"}]}}})",
      [&] {
        // The headers are built anew because those of the refused request have already used up
        // their request id.
        std::vector<std::string> headers = fresh(token_a);
        headers.insert(headers.end(), {"-H", "X-Tamrel-Target-Node: B", "-H", "A2A-Version: 1.0"});
        return headers;
      }());
  EXPECT_EQ(sent.status, 200) << sent.output;
  // The JSON-RPC id of the request must come back unchanged through the relay, so that the client
  // can match the answer.
  EXPECT_EQ(json_string_field(sent.body, "id"), "s1") << sent.body;
  const std::string relay_events = read_file(events_path);
  EXPECT_NE(relay_events.find("relay_a2a_forward"), std::string::npos) << relay_events;

  // A second relay client: neither reads the other's task (nor its own) through the relay.
  testing::CurlResult c_at_relay =
      post(url_relay + "/v1/nodes/register", R"({"node_id":"C","api_url":"https://c.example"})",
           {"-H", "X-Tamrel-Pairing-Code: " + code_relay});
  ASSERT_EQ(c_at_relay.status, 200) << c_at_relay.output;
  const std::string token_c = json_string_field(c_at_relay.body, "access_token");
  // When the reply has no `result`, the empty object stands in for it and the id comes out empty.
  std::string task_id =
      json_string_field(json_field_dump(sent.body, "result").value_or("{}"), "id");
  // The message id takes its place then, so the GetTask request below still names something; the
  // refusal is expected whether or not such a task exists.
  if (task_id.empty()) task_id = "m-relay";
  // The same read is tried under two method names, `GetTask` and `tasks/get`, because a refusal
  // that knew one spelling would let the other through.
  const std::vector<std::string> reads = {
      R"({"jsonrpc":"2.0","id":"g1","method":"GetTask","params":{"id":")" + task_id + R"("}})",
      R"({"jsonrpc":"2.0","id":"g2","method":"tasks/get","params":{"id":"x"}})",
      R"({"jsonrpc":"2.0","id":"g3","method":"ListTasks","params":{}})"};
  // `token_a` belongs to the node that sent the message, and even it is refused: 2 tokens with 3
  // bodies give 6 requests, each expected to end in 403.
  for (const std::string& token : {token_c, token_a}) {
    for (const std::string& body : reads) {
      std::vector<std::string> headers = fresh(token);
      // The A2A-Version header is left out here, unlike above, so the refusal must not depend on
      // it.
      headers.insert(headers.end(), {"-H", "X-Tamrel-Target-Node: B"});
      testing::CurlResult read = post(url_relay + "/v1/relay/a2a", body, headers);
      EXPECT_EQ(read.status, 403) << body << "\n" << read.output;
    }
  }
  const std::string events = read_file(events_path);
  std::size_t forwards = 0;
  // Each search starts one character after the last match. The single SendMessage accounts for the
  // one event; the first ListTasks and the six reads must have added none.
  for (std::size_t at = events.find("relay_a2a_forward"); at != std::string::npos;
       at = events.find("relay_a2a_forward", at + 1))
    ++forwards;
  EXPECT_EQ(forwards, 1u) << "only the one send was forwarded";
}

TEST(ApiCommands, ServicePairingCodeNeedsRoot) {
  testing::ApiTestEnv env;
  ApiOptions written;
  written.pairing_code = kCode;
  written.write_service_config(machine_api_config_path());
  // Shows that the machine path resolves inside the temporary folder, so the configuration written
  // above is not that of a real installation.
  EXPECT_EQ(machine_api_config_path(), env.dir / "machine" / "Tamrel" / "Service" / "state" /
                                           "Tamrel" / "config" / "api-service.json");
  {
    // The override decides what this process takes itself for, whoever runs the test. It sits in a
    // block of its own so that it ends before the next one begins.
    platform::testing::ScopedElevation user(false);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_api_command({"api", "service", "pairing-code"}), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Pairing code not shown: run this command as root.\n");
  }
  platform::testing::ScopedElevation root(true);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_api_command({"api", "service", "pairing-code"}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kCode) + "\n");
}

// The service subcommands against the real tamrel-sc and the built-in manager on a temporary
// PROGRAMDATA; a machine whose init system is systemd would get real units, so it is skipped.
class ServiceCommands : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the bodies below can rely on being
  // root and on the built-in manager.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service commands need root";
    if (platform::systemd_is_init()) GTEST_SKIP() << "systemd would receive real units";
  }
  testing::ApiTestEnv env;
  ScopedEnv path{"PATH", build_dir() + ":/usr/bin:/bin"};

  // Runs a given copy of the program with the fixture's environment. PATH is swapped through
  // `back()`, which relies on it being the last entry of `child_env`.
  BoundedProcessResult tamrel(const std::string& program, std::vector<std::string> args,
                              const std::string& path = build_dir() + ":/usr/bin:/bin") {
    EnvironmentOverrides environment = child_env(env);
    environment.back() = {"PATH", path};
    return run_process_with_environment(program, args, environment);
  }
};

// Without the build folder on PATH, `tamrel-sc` is found beside `tamrel`; what it says comes out
// in this system's words.
TEST_F(ServiceCommands, StartStopStatusAndUninstallSayWhatTamrelScDid) {
  const std::string program = testing::tamrel_program().string();
  // Hides the fixture's method of the same name, so that the calls below, those for the lone copy
  // included, run without the build folder on PATH. The call inside has to be qualified, since the
  // plain name would mean this variable.
  const auto tamrel = [this](const std::string& executable, std::vector<std::string> args) {
    return ServiceCommands::tamrel(executable, std::move(args), "/usr/bin:/bin");
  };
  const std::string service = testing::fixture_program("test_service").string();
  // `tamrel-sc` takes an option such as `binPath=` and its value as separate arguments. The quotes
  // inside the value keep a program path with spaces together as one word of the service's command
  // line, and the space in the service name tests that names are passed on whole.
  BoundedProcessResult created = run_process_with_environment(
      build_dir() + "/tamrel-sc",
      {"create", "Svc Name", "binPath=", "\"" + service + "\" run", "start=", "demand"},
      child_env(env));
  ASSERT_EQ(created.exit_code, 0) << created.output;

  // The whole output is compared, so any raw text of `tamrel-sc` showing through would fail the
  // test.
  for (const char* verb : {"status", "start", "stop", "uninstall"}) {
    BoundedProcessResult missing = tamrel(program, {"api", "service", verb, "--name", "Nope"});
    EXPECT_EQ(missing.exit_code, 1) << verb;
    EXPECT_EQ(missing.output, "service Nope is not installed\n") << verb;
  }

  BoundedProcessResult started = tamrel(program, {"api", "service", "start", "--name", "Svc Name"});
  EXPECT_EQ(started.exit_code, 0) << started.output;
  // Just the beginning is checked, because the service may still be starting when the command
  // returns.
  EXPECT_TRUE(started.standard_output.starts_with("service Svc Name: ")) << started.output;
  bool running = false;
  // Polls until the service reports running: up to 500 rounds with 20 ms of sleep, about 10
  // seconds plus the time of the status runs. The loop ends at the first success.
  for (int i = 0; i < 500 && !running; ++i) {
    BoundedProcessResult status =
        tamrel(program, {"api", "service", "status", "--name", "Svc Name"});
    running = status.standard_output.starts_with("service Svc Name: running (pid ");
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(running);
  BoundedProcessResult again = tamrel(program, {"api", "service", "start", "--name", "Svc Name"});
  // Starting a running service counts as a failure to the caller, although the service goes on
  // running.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.standard_output, "service Svc Name is already running\n");
  BoundedProcessResult stopped = tamrel(program, {"api", "service", "stop", "--name", "Svc Name"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
  // There is no polling here, unlike after the start: the stop command must itself wait until the
  // service has stopped.
  EXPECT_EQ(stopped.standard_output, "service Svc Name: stopped\n");
  BoundedProcessResult removed =
      tamrel(program, {"api", "service", "uninstall", "--name", "Svc Name"});
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.standard_output, "service Svc Name removed\n");
  EXPECT_EQ(tamrel(program, {"api", "service", "delete", "--name", "Svc Name"}).exit_code, 1);

  // Neither beside the program nor on PATH: said in a line of its own.
  const std::filesystem::path lone = env.dir / "lone" / "tamrel";
  std::filesystem::create_directories(lone.parent_path());
  std::filesystem::copy_file(program, lone);
  BoundedProcessResult nowhere = tamrel(lone.string(), {"api", "service", "status"});
  EXPECT_EQ(nowhere.exit_code, 1);
  EXPECT_EQ(nowhere.output, "tamrel-sc was not found beside this program or on PATH\n");

  // There, but refused: root does not run what another user could replace, and says so.
  if (::geteuid() == 0) {
    const std::filesystem::path foreign = lone.parent_path() / "tamrel-sc";
    std::filesystem::copy_file(build_dir() + "/tamrel-sc", foreign);
    // Giving a file to another user needs root.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    BoundedProcessResult refused = tamrel(lone.string(), {"api", "service", "status"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.output, "tamrel-sc beside this program is not used: " + foreign.string() +
                                  " is owned by uid 65534, not root, so another user could "
                                  "replace it\n");
    // Root's own copy beside it is used again.
    ASSERT_EQ(::chown(foreign.c_str(), 0, 0), 0);
    // With the owner set back, the same file is run again, so the refusal hung on ownership alone.
    // The words about `Nope` can come about only if `tamrel-sc` really ran.
    EXPECT_EQ(tamrel(lone.string(), {"api", "service", "status", "--name", "Nope"}).output,
              "service Nope is not installed\n");
  }
}

TEST_F(ServiceCommands, InstallRunsOnlyAProgramThatOnlyRootCanChange) {
  // A folder chain owned by root and writable by root alone (not under /tmp, which all may
  // write), holding a copy of the program.
  const std::filesystem::path root_dir = "/var/lib/tamrel-install-test-" + random_hex_id();
  std::filesystem::create_directories(root_dir / "bin");
  // Removes the folder even when an ASSERT leaves the test early, which matters because it lies
  // outside the temporary environment.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{root_dir};
  ::chmod(root_dir.c_str(), 0755);
  ::chmod((root_dir / "bin").c_str(), 0755);
  // The folder modes are set outright above because the umask would otherwise shape what
  // `create_directories` gives, and the install check depends on them.
  const std::filesystem::path copy = root_dir / "bin" / "tamrel";
  std::filesystem::copy_file(testing::tamrel_program(), copy);
  ::chmod(copy.c_str(), 0755);
  const std::filesystem::path config = env.dir / "machine" / "Tamrel" / "Service" / "state" /
                                       "Tamrel" / "config" / "api-service.json";

  // Refused: a folder others may write, and a program owned by another user.
  ::chmod((root_dir / "bin").c_str(), 0775);
  // Mode 0775 adds the write bit for the group, and that is enough. The message names the folder
  // and not the program, since whoever can write the folder can swap the program in it.
  BoundedProcessResult writable = tamrel(copy.string(), {"api", "service", "install"});
  EXPECT_EQ(writable.exit_code, 1);
  EXPECT_EQ(writable.standard_output, "Service not installed: " + (root_dir / "bin").string() +
                                          " is writable by group or others.\n");
  ::chmod((root_dir / "bin").c_str(), 0755);
  // The folder's mode is put back first, so that the owner of the program is the one thing left to
  // object to.
  ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
  BoundedProcessResult foreign = tamrel(copy.string(), {"api", "service", "install"});
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_EQ(foreign.standard_output,
            "Service not installed: " + copy.string() + " is owned by uid 65534, not root.\n");
  // Both refusals must come before anything is written: neither a configuration nor a service
  // record may exist.
  EXPECT_FALSE(std::filesystem::exists(config));
  EXPECT_FALSE(std::filesystem::exists(env.dir / "machine" / "Tamrel" / "services"));
  ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
  ::chmod(copy.c_str(), 0755);

  BoundedProcessResult bind =
      tamrel(copy.string(), {"api", "service", "install", "--host", "0.0.0.0"});
  EXPECT_EQ(bind.standard_output,
            "Service not installed: refusing non-local API bind without --public.\n");

  BoundedProcessResult installed = tamrel(
      copy.string(), {"api", "service", "install", "--name", "TamrelTest", "--port", "45999"});
  ASSERT_EQ(installed.exit_code, 0) << installed.output;
  EXPECT_NE(
      installed.standard_output.find(
          "Tamrel API service installed.\nName: TamrelTest\nConfig: " + config.string() + "\n"),
      std::string::npos)
      << installed.output;
  ApiOptions loaded;
  // The false result does not mean that loading failed, as the port and the code are filled in.
  EXPECT_FALSE(loaded.load_service_config(config));  // the code is stored protected
  EXPECT_EQ(loaded.port, 45999);
  // No code was given to the install, so it must have generated one and stored it in the
  // configuration.
  EXPECT_TRUE(loaded.pairing_code.starts_with("tpc-"));
  const std::string record =
      read_file(env.dir / "machine" / "Tamrel" / "services" / "TamrelTest.json");
  nlohmann::json stored = nlohmann::json::parse(record);
  // The command is kept as a list of words, so paths need no quoting. The port is not among them:
  // the service gets it from the configuration file named here, which has to stay in place.
  EXPECT_EQ(stored["command"],
            nlohmann::json({copy.string(), "api", "serve", "--config", config.string()}));
  EXPECT_EQ(stored["start_type"], "auto");
  EXPECT_EQ(stored["display_name"], "Tamrel Local Agent API");

  BoundedProcessResult twice =
      tamrel(copy.string(), {"api", "service", "install", "--name", "TamrelTest"});
  // The name identifies a service, so a second install under it is refused instead of replacing
  // the first.
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_EQ(twice.standard_output, "service TamrelTest is already installed\n");
  EXPECT_EQ(
      tamrel(copy.string(), {"api", "service", "uninstall", "--name", "TamrelTest"}).exit_code, 0);
}

}  // namespace
}  // namespace tamrel
