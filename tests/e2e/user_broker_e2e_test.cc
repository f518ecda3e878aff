// The broker program running as an unprivileged user, spoken to by peers outside the project,
// and behind the machine service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/api_options.h"
#include "api/service_layout.h"
#include "api/user_broker_client.h"
#include "foundation/process_run.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "platform/local_ipc.h"
#include "platform/net.h"
#include "platform/service.h"
#include "platform/testing/platform_overrides.h"
#include "support/api_server_thread.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A uid without an account and without a login session, so its runtime folder is the private
// one under /tmp that the broker makes itself.
uid_t unprivileged_uid() {
  // The result lies between 61000 and 61999: process id 12345 gives 61345. `TwoUsersBrokers` adds
  // 1000 for its second user, which gives 62000 to 62999, so its two users never share a uid.
  return 61000 + static_cast<uid_t>(::getpid() % 1000);
}

// Speaks the frame protocol with little-endian lengths from the standard library alone: one
// connection per case, the answer printed as one JSON line.
constexpr const char* kPeer = R"PY(
import json, socket, struct, sys

def exchange(path, frame_bytes):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(path)
    s.sendall(frame_bytes)
    head = b""
    while len(head) < 4:
        part = s.recv(4 - len(head))
        if not part:
            raise SystemExit("no answer")
        head += part
    (length,) = struct.unpack("<I", head)
    body = b""
    while len(body) < length:
        part = s.recv(length - len(body))
        if not part:
            raise SystemExit("answer cut short")
        body += part
    ack = json.dumps({"version": 1, "type": "response_consumed"}).encode()
    s.sendall(struct.pack("<I", len(ack)) + ack)
    s.close()
    return json.loads(body)

path = sys.argv[1]
envelope = json.dumps({"version": 1, "endpointUrl": "https://127.0.0.1:37660/a2a",
    "request": {"method": "POST", "target": "/rpc", "headers": {"content-type": "application/json"},
                "body": json.dumps({"jsonrpc": "2.0", "id": 3, "method": "tasks/get",
                                    "params": {"id": "absent"}})},
    "principal": {"authenticated": True, "clientId": "py-client", "scopes": ["task.read"]}}).encode()
send = json.dumps({"version": 1, "endpointUrl": "https://127.0.0.1:37660/a2a",
    "request": {"method": "POST", "target": "/rpc", "headers": {"content-type": "application/json"},
                "body": json.dumps({"jsonrpc": "2.0", "id": 4, "method": "message/send",
                    "params": {"message": {"kind": "message", "role": "user", "messageId": "m-py-1",
                                           "parts": [{"kind": "text", "text": "hello through the broker"}]},
                               "metadata": {"tamrelTargetAgent": "mailbox"}}})},
    "principal": {"authenticated": True, "clientId": "py-client", "principalType": "api_node",
                  "senderAgent": "py node", "senderNode": "py-node",
                  "scopes": ["agent.send"]}}).encode()
cases = [struct.pack("<I", 0), struct.pack("<I", 8 * 1024 * 1024 + 1),
         struct.pack("<I", len(envelope)) + envelope, struct.pack("<I", len(send)) + send]
for frame in cases:
    print(json.dumps(exchange(path, frame)))
)PY";

// Runs the real broker through `setpriv` under a uid of its own, with its home in a temp folder
// and its socket in a runtime folder outside it. `SetUp` prepares the home and works out the
// socket path, each test starts the broker from `broker_options()`, and `TearDown` clears the
// runtime folder, which the temp folder's cleanup would not reach.
class BrokerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from `SetUp` at once, but `TearDown` still runs. That is why `runtime` may
    // be empty there.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the broker as another user";
    // The broker's uid has to pass through this folder to reach its own home below it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::create_directories(home);
    // The test runs as root, so the new folder belongs to root. Without the change of owner the
    // broker could not enter its home once the mode is 0700.
    ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
    std::filesystem::permissions(home, std::filesystem::perms(0700));
    socket = platform::user_broker_socket_path(uid);
    runtime = socket.parent_path();
  }
  void TearDown() override {
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing out of the teardown.
    if (!runtime.empty()) std::filesystem::remove_all(runtime, ignored);
  }

  testing::ServerProcessOptions broker_options() {
    testing::ServerProcessOptions options;
    const std::filesystem::path program =
        testing::tamrel_program().parent_path() / "tamrel-user-broker";
    // `other_broker_options()` replaces elements 1 and 2 of this list by position, so the uid and
    // gid switches must stay there. `--clear-groups` drops the supplementary groups that the
    // process would otherwise keep from root.
    options.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                    "--regid=" + std::to_string(uid), "--clear-groups", program.string()};
    // `LOCALAPPDATA` decides where the state goes, which gives `home/state/Tamrel`, the folder
    // `events()` and the tests look in. The entries without a value keep settings of the root test
    // process from reaching the broker.
    options.environment = {{"HOME", home.string()},
                           {"LOCALAPPDATA", (home / "state").string()},
                           {"XDG_STATE_HOME", std::nullopt},
                           {"USERPROFILE", std::nullopt},
                           {"TAMREL_EXE", std::nullopt},
                           {"TMPDIR", std::nullopt},
                           {"TEMP", std::nullopt}};
    options.ready_file = events();
    options.output_dir = dir.path();
    options.name = "broker";
    return options;
  }
  std::filesystem::path events() const {
    return home / "state" / "Tamrel" / "logs" / "events.jsonl";
  }

  // The order of these members matters: `home` is built from `dir`, and members are initialised in
  // the order they are declared.
  TempDir dir;
  uid_t uid = unprivileged_uid();
  std::filesystem::path home = dir / "home";
  std::filesystem::path socket;
  std::filesystem::path runtime;
};

// A signal takes the broker's own stop: the loop ends, the stop is logged, the exit is 0.
TEST_F(BrokerProgram, EachStopSignalStopsItWithZero) {
  // Each signal gets a fresh broker on the same home and socket path, so a later round also needs
  // the one before it to have ended properly.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    // Ready once it has logged its start, with the signals already claimed.
    std::filesystem::remove(events());
    // With the old log gone, readiness cannot come from the previous round's start event, and the
    // count of one stop event below covers this broker alone.
    testing::ServerProcess broker(broker_options());
    ASSERT_TRUE(broker.ready()) << broker.describe();
    broker.send_signal(signal);
    const std::optional<int> status = broker.wait_for_end();
    // `WIFEXITED` is false for a process killed by a signal, so this tells a handled stop from the
    // signal's default action. The exit code may be read only after this check.
    ASSERT_TRUE(status && WIFEXITED(*status)) << broker.describe();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::vector<nlohmann::json> stopped =
        testing::events_of_type(events(), "a2a_user_broker_stopped");
    ASSERT_EQ(stopped.size(), 1u) << read_file(events());
    EXPECT_EQ(stopped[0]["exit_code"], "0");
  }
}

// The Python peer shares no code with the project, so a mistake made alike in the project's own
// reader and writer of frames would still show. It sends four frames on four connections and
// prints one answer for each, and the test then checks the traces that the last one leaves in the
// user's state.
TEST_F(BrokerProgram, AnIndependentPeerSpeaksTheFrameProtocol) {
  testing::ServerProcess broker(broker_options());
  ASSERT_TRUE(broker.ready()) << broker.describe();
  write_file(dir / "peer.py", kPeer);
  // The peer keeps the test's root identity. That lets it open a socket whose mode is 0600 for
  // another uid.
  BoundedProcessResult peer =
      run_process("/usr/bin/python3", {(dir / "peer.py").string(), socket.string()});
  ASSERT_EQ(peer.exit_code, 0) << peer.output << broker.describe();

  std::vector<nlohmann::json> answers;
  std::istringstream lines(peer.standard_output);
  for (std::string line; std::getline(lines, line);) answers.push_back(nlohmann::json::parse(line));
  // The answers come in the order of the peer's cases: a length of zero, a length one byte above 8
  // MiB, a `tasks/get` and a `message/send`. The indexes below rely on this.
  ASSERT_EQ(answers.size(), 4u) << peer.output;
  // For both bad frames the peer sends just the four length bytes. The broker has to refuse from
  // the length alone, since waiting for 8388609 bytes of body would leave the peer without an
  // answer, and it has to reply before it closes.
  for (int i : {0, 1}) {
    EXPECT_EQ(answers[i]["status"], 400);
    EXPECT_NE(answers[i]["body"].get<std::string>().find("TAMREL_USER_BROKER_FRAME_INVALID"),
              std::string::npos);
  }
  // Root is the machine service's account: the request ran through the router.
  EXPECT_EQ(answers[2]["status"], 200) << answers[2].dump();
  // `body` is a string that itself holds JSON, hence the second parse. The task asked for does not
  // exist, so the echoed id 3, and not a task, shows that the JSON-RPC layer answered.
  EXPECT_EQ(nlohmann::json::parse(answers[2]["body"].get<std::string>())["id"], 3);

  // A message to the user's mailbox: the task is the user's, and the delivery child is the
  // `tamrel` program beside the broker (the broker itself would ignore the delivery words).
  EXPECT_EQ(answers[3]["status"], 200) << answers[3].dump();
  const std::filesystem::path state = home / "state" / "Tamrel";
  EXPECT_NE(read_file(state / "a2a" / "tasks.jsonl").find("hello through the broker"),
            std::string::npos);
  const std::filesystem::path mailbox = state / "mailbox" / "messages";
  // Delivery goes on after the answer, so the mailbox is polled. While the folder does not exist
  // yet, the iterator sets `error` and equals the end iterator, which reads as "still empty" and
  // does not throw.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        std::error_code error;
        return std::filesystem::directory_iterator(mailbox, error) !=
               std::filesystem::directory_iterator();
      },
      testing::kDeliveryWaitBound))
      << read_file(events()) << read_file(state / "logs" / "delivery.jsonl");

  struct stat info {};
  // `lstat` describes the entry itself, so a symbolic link in the socket's place would not pass
  // with its target's owner and mode.
  ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, uid);
  // The mask removes the file type bits that `st_mode` also holds, leaving the permissions alone
  // to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The broker has to end before the log is read and the socket looked for, because the stop event
  // and the socket's removal both belong to its shutdown.
  broker.stop();
  auto stopped = testing::events_of_type(events(), "a2a_user_broker_stopped");
  ASSERT_EQ(stopped.size(), 1u) << read_file(events());
  EXPECT_EQ(stopped[0]["exit_code"], "0") << "SIGTERM is a console cancel";
  EXPECT_EQ(stopped[0]["session_id"], std::to_string(uid));
  // `TearDown` has not run yet, so it is the broker that removed its socket.
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// Two users, each with a broker: the machine service hands a request only to the broker of the
// user it is bound to, and checks that the socket's peer runs as that user.
class TwoUsersBrokers : public BrokerProgram {
 protected:
  void SetUp() override {
    BrokerProgram::SetUp();
    // A skip in the base `SetUp` returns only from that function. Without this check the rest
    // would run without root and fail on `chown`.
    if (IsSkipped()) return;
    std::filesystem::create_directories(other_home);
    ASSERT_EQ(::chown(other_home.c_str(), other_uid, other_uid), 0);
    std::filesystem::permissions(other_home, std::filesystem::perms(0700));
    other_socket = platform::user_broker_socket_path(other_uid);
  }
  void TearDown() override {
    BrokerProgram::TearDown();
    std::error_code ignored;
    if (!other_socket.empty()) std::filesystem::remove_all(other_socket.parent_path(), ignored);
  }

  testing::ServerProcessOptions other_broker_options() {
    testing::ServerProcessOptions options = broker_options();
    // These positions hold the uid and gid switches set in `broker_options()`. The program and the
    // remaining switches are shared by both brokers.
    options.argv[1] = "--reuid=" + std::to_string(other_uid);
    options.argv[2] = "--regid=" + std::to_string(other_uid);
    for (auto& [name, value] : options.environment) {
      if (name == "HOME") value = other_home.string();
      if (name == "LOCALAPPDATA") value = (other_home / "state").string();
    }
    // The readiness file has to move along with the home. Otherwise this broker would be judged by
    // the first broker's log.
    options.ready_file = other_home / "state" / "Tamrel" / "logs" / "events.jsonl";
    options.name = "other-broker";
    return options;
  }

  // Plays the machine service from inside the test process, with `binding` standing for the
  // configured `user_binding`. The text is pasted into the JSON without escaping, so callers must
  // pass text free of quotes and backslashes. Each call draws a new message id, so no two sends
  // share one.
  UserBrokerForwardResult send(const std::string& binding, const std::string& text) {
    A2aPrincipal principal;
    principal.client_id = "two-users-client";
    principal.principal_type = "api_node";
    principal.allowed_sender = "two node";
    principal.allowed_node = "two";
    principal.scopes = {"agent.send"};
    const std::string body =
        R"({"jsonrpc":"2.0","id":5,"method":"message/send","params":{"message":{"kind":"message",)"
        R"("role":"user","messageId":")" +
        random_hex_id() + R"(","parts":[{"kind":"text","text":")" + text +
        R"("}]},"metadata":{"tamrelTargetAgent":"mailbox"}}})";
    return forward_to_user_broker("POST", "/rpc", {{"content-type", "application/json"}}, body,
                                  principal, "https://127.0.0.1:37660/a2a", nullptr,
                                  {std::chrono::milliseconds(3000), std::chrono::seconds(30)},
                                  binding);
  }
  static std::string tasks_of(const std::filesystem::path& user_home) {
    const std::filesystem::path tasks = user_home / "state" / "Tamrel" / "a2a" / "tasks.jsonl";
    // A broker that has stored no task may have no file yet. The empty string makes a search for
    // any text come out as "not found".
    return std::filesystem::exists(tasks) ? read_file(tasks) : "";
  }

  uid_t other_uid = unprivileged_uid() + 1000;
  std::filesystem::path other_home = dir / "other-home";
  std::filesystem::path other_socket;
  // No logind in the test, whatever the machine runs; the two test uids stand for accounts.
  platform::UserBrokerOverrides without_seat() const {
    platform::UserBrokerOverrides overrides;
    overrides.logind_running = [] { return false; };
    overrides.seat_user = [] { return std::optional<uid_t>(); };
    // The lambda copies both uids, so it does not depend on the fixture's lifetime. Any other uid
    // counts as having no account, which is what makes the prefix case fail.
    overrides.account_exists = [mine = uid, other = other_uid](uid_t asked) {
      return asked == mine || asked == other;
    };
    return overrides;
  }
  // This comes last among the members because `without_seat()` reads `uid` and `other_uid`, which
  // must be initialised before it. The override acts in the test process, where `send()` runs, and
  // not in the brokers, which are separate programs.
  platform::testing::ScopedUserBroker no_seat{without_seat()};
};

// Both brokers run throughout, so a request that ends up with the wrong user would be stored and
// noticed. First come bindings that must reach one user or be refused, then a socket path that
// leads to the wrong broker.
TEST_F(TwoUsersBrokers, TheBoundUsersBrokerGetsTheTaskAndTheOtherNothing) {
  testing::ServerProcess mine(broker_options());
  ASSERT_TRUE(mine.ready()) << mine.describe();
  testing::ServerProcess other(other_broker_options());
  ASSERT_TRUE(other.ready()) << other.describe();

  // `lands_in` points at the home whose broker must store the task. Null means that the request
  // must be refused with exactly the text in `refusal`.
  struct Case {
    std::string binding;
    const char* text;
    const std::filesystem::path* lands_in;
    std::string refusal;
  };
  // With uid 61345 the bindings are "61345", " 62345 " with blanks that must not matter, an empty
  // one, an unknown name and "613". The last shows that a binding has to match a whole uid.
  const Case cases[] = {
      {std::to_string(uid), "bound by uid", &home, ""},
      {" " + std::to_string(other_uid) + " ", "bound to the other", &other_home, ""},
      {"", "no binding", nullptr,
       "no Tamrel user binding: set user_binding in api-service.json to the Linux user (name or "
       "uid) whose Tamrel user broker serves A2A requests"},
      {"no-such-linux-user-x", "unknown name", nullptr,
       "the user_binding \"no-such-linux-user-x\" in api-service.json names no Linux user"},
      // A prefix of a bound uid is a uid without an account.
      {std::to_string(uid).substr(0, 3), "a prefix", nullptr,
       "the user_binding \"" + std::to_string(uid).substr(0, 3) +
           "\" in api-service.json names no Linux user"},
  };
  // Each case has its own text and none contains another, so finding it in a task file shows which
  // case put it there, even though the files keep the tasks of earlier rounds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    UserBrokerForwardResult result = send(c.binding, c.text);
    if (c.lands_in == nullptr) {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error_message, c.refusal);
    } else {
      ASSERT_TRUE(result.ok) << result.error_code << ": " << result.error_message;
      EXPECT_EQ(result.response.status, 200) << result.response.body;
    }
    const bool in_mine = tasks_of(home).find(c.text) != std::string::npos;
    const bool in_other = tasks_of(other_home).find(c.text) != std::string::npos;
    // This compares addresses. In a refused case the null pointer equals neither home, so the text
    // must be missing from both files.
    EXPECT_EQ(in_mine, c.lands_in == &home);
    EXPECT_EQ(in_other, c.lands_in == &other_home);
  }
  EXPECT_EQ(send("", "x").error_code, "TAMREL_USER_BROKER_SESSION_UNAVAILABLE");

  // A socket where the bound user's broker belongs, served by the other user's broker: the
  // peer's credentials give it away.
  platform::UserBrokerOverrides swapped_socket = without_seat();
  // Only the bound uid is led astray, while any other uid gets its path under the runtime folder.
  // The rest of the overrides come from `without_seat()`, so the binding still resolves and the
  // request gets as far as the socket.
  swapped_socket.socket_path = [this](uid_t session) {
    return session == uid
               ? other_socket
               : platform::runtime_dir(session) / ("Tamrel.UserBroker." + std::to_string(session));
  };
  platform::testing::ScopedUserBroker swapped{swapped_socket};
  UserBrokerForwardResult impostor = send(std::to_string(uid), "to an impostor");
  // The other broker is alive and listens on that socket, so connecting is no obstacle. The
  // refusal rests on the uid of the process at the far end.
  EXPECT_EQ(impostor.error_code, "TAMREL_USER_BROKER_IDENTITY_REJECTED");
  EXPECT_EQ(impostor.error_message,
            "Tamrel user-broker process does not run as the selected Linux user");
  // The text must not be in the other user's tasks either, so the refusal has to come before the
  // request is handed over and not after.
  EXPECT_EQ(tasks_of(other_home).find("to an impostor"), std::string::npos);
}

// The main road across processes: an A2A client of the public SDK sends to the machine service,
// which hands the request to the broker of the user it is bound to, whose own state answers.
// Serial: the test's uid may also be another test's broker user.
class UserBrokerMainRoadSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service manager and setpriv need root";
    if (platform::systemd_is_init()) GTEST_SKIP() << "systemd would receive real units";
    // The service, another process, binds a user only by an account of the machine.
    const std::optional<uid_t> nobody = platform::linux_user_id("nobody");
    if (!nobody) GTEST_SKIP() << "no account named nobody";
    uid = *nobody;
    const std::filesystem::path sdk = testing::source_dir() / "tests" / "a2a_sdk";
    if (!std::filesystem::is_directory(sdk / "node_modules" / "@a2a-js" / "sdk"))
      GTEST_SKIP() << "the A2A JS SDK is installed by scripts/setup.sh (Node.js 20 or later)";
    client_script = sdk / "gateway_client.mjs";
    // The port is chosen before the service exists. `start_service()` writes it to the
    // configuration and `base()` builds the client's address from it, so both must use this one
    // value.
    port = platform::free_loopback_port();
    if (port == 0) GTEST_SKIP() << "no free loopback port";

    // Every folder down to the programs is 0755, so the user can run the broker.
    for (const std::filesystem::path& folder :
         {dir.path(), layout.root, layout.service_dir, layout.service_bin_dir}) {
      // The list runs from the outermost folder inwards and sets each mode explicitly, so the
      // result depends neither on the umask nor on the mode the temp folder came with.
      std::filesystem::create_directories(folder);
      std::filesystem::permissions(folder, std::filesystem::perms(0755));
    }
    for (const char* name : {"tamrel-api-service", "tamrel-user-broker"}) {
      const std::filesystem::path to = layout.service_bin_dir / name;
      std::filesystem::copy_file(build_dir() / name, to);
      ::chmod(to.c_str(), 0755);
    }
    // The user's own `tamrel`, where a per-user install puts it; none lies beside the hosts.
    const std::filesystem::path user_bin = user_state / "bin";
    std::filesystem::create_directories(user_bin);
    std::filesystem::copy_file(testing::tamrel_program(), user_bin / "tamrel");
    // `chown` does not descend into folders, so each level that root has just made is listed. One
    // left out would stay root's, and the broker could not create its state in it.
    for (const std::filesystem::path& owned :
         {home, home / "state", user_state, user_bin, user_bin / "tamrel"})
      ASSERT_EQ(::chown(owned.c_str(), uid, uid), 0) << owned;
    std::filesystem::permissions(home, std::filesystem::perms(0700));
    ::chmod((user_bin / "tamrel").c_str(), 0755);
    socket = platform::user_broker_socket_path(uid);
  }

  // The service goes first, then the broker it forwards to, and last the socket's folder. An early
  // skip leaves `service_created` false, `broker` empty and `socket` empty, so each step has
  // nothing to do.
  void TearDown() override {
    if (service_created) {
      platform::stop_service(kServiceName, std::chrono::milliseconds(5000));
      platform::remove_service(kServiceName);
    }
    broker.reset();
    std::error_code ignored;
    if (!socket.empty()) std::filesystem::remove_all(socket.parent_path(), ignored);
  }

  static std::filesystem::path build_dir() { return testing::tamrel_program().parent_path(); }

  // Starts the copied broker from the service's program folder, as the account chosen in `SetUp`.
  // The fixture sets `PROGRAMDATA` for the test process, so it is taken out here to keep the
  // machine's folder out of the user's broker.
  void start_broker() {
    testing::ServerProcessOptions options;
    options.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                    "--regid=" + std::to_string(uid), "--clear-groups",
                    (layout.service_bin_dir / "tamrel-user-broker").string()};
    options.environment = {
        {"HOME", home.string()},       {"LOCALAPPDATA", (home / "state").string()},
        {"PROGRAMDATA", std::nullopt}, {"XDG_STATE_HOME", std::nullopt},
        {"USERPROFILE", std::nullopt}, {"TAMREL_EXE", std::nullopt},
        {"TMPDIR", std::nullopt},      {"TEMP", std::nullopt}};
    options.ready_file = user_state / "logs" / "events.jsonl";
    options.output_dir = dir.path();
    options.name = "broker";
    broker.emplace(options);
  }

  // The service under the built-in manager, from the copied program; true once it is running.
  bool start_service() {
    ApiOptions api;
    api.port = port;
    api.pairing_code = kCode;
    // Root names the user: no logind here to name the local seat's user.
    api.user_binding = std::to_string(uid);
    api.write_service_config(layout.config_file);
    platform::ServiceConfig config;
    config.name = kServiceName;
    config.display_name = "Tamrel Local Agent API";
    config.command = {layout.api_service_executable.string(), "--config",
                      layout.config_file.string(), "--service-name", config.name};
    if (platform::create_service(config) != 0) return false;
    // The flag is set before the start is tried, so `TearDown` also removes a service that was
    // created but never ran.
    service_created = true;
    if (platform::start_service(config.name) != 0) return false;
    platform::ServiceStatus status;
    // 1500 rounds with a pause of 20 ms give the service about 30 seconds. A failed query counts
    // as "not running yet" and is tried again.
    for (int i = 0; i < 1500; ++i) {
      if (platform::query_service(config.name, status) == 0 &&
          status.state == platform::ServiceState::running)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  static constexpr const char* kCode = "tpc-3c3c3c3c-4d4d4d4d-5e5e5e5e";
  static constexpr const char* kServiceName = "TamrelBrokerMainRoad";
  TempDir dir;
  // It stands between `dir`, which it reads, and `layout`, so the variable already points into the
  // temp folder when the layout is worked out.
  ScopedEnv machine{"PROGRAMDATA", dir.path().string()};
  ServiceLayout layout = machine_service_layout(dir / "Tamrel");
  uid_t uid = 0;
  std::filesystem::path home = dir / "home";
  // The broker derives the same folder from `LOCALAPPDATA`, which `start_broker()` sets to
  // `home/state`. The two must be changed together.
  std::filesystem::path user_state = home / "state" / "Tamrel";
  std::filesystem::path socket;
  std::filesystem::path client_script;
  std::uint16_t port = 0;
  bool service_created = false;
  // It is optional because the process can start only after `SetUp` has copied the programs and
  // set the owners.
  std::optional<testing::ServerProcess> broker;
};

// Follows one message along the whole road: the client pairs for a token, the SDK script reads the
// card, sends the message and fetches the task, and the test then looks for that task and its
// message in the user's own files.
TEST_F(UserBrokerMainRoadSerial, AnSdkClientsMessageBecomesATaskOfTheUser) {
  start_broker();
  ASSERT_TRUE(broker->ready()) << broker->describe();
  ASSERT_TRUE(start_service()) << read_file(layout.logs_dir / "service-host.log");

  // The pairing code in the header is the one `start_service()` wrote to the configuration. The
  // service exchanges it for the access token that the SDK client needs below.
  const testing::CurlResult enrolled = testing::run_curl(
      {"-X", "POST", "-H", std::string("X-Tamrel-Pairing-Code: ") + kCode, "--data-binary",
       R"({"node_id":"road-node","api_url":"https://road-node.example"})",
       base() + "/v1/pairings/accept"});
  ASSERT_EQ(enrolled.status, 200) << enrolled.output;
  const std::string token = nlohmann::json::parse(enrolled.body).value("access_token", "");
  ASSERT_FALSE(token.empty()) << enrolled.body;

  const BoundedProcessResult client = run_process(
      "/usr/bin/node", {client_script.string(), "--sdk", "1.3", "--transport", "JSONRPC", "--url",
                        base(), "--token", token, "--target", "mailbox"});
  ASSERT_EQ(client.exit_code, 0) << client.output;
  std::map<std::string, nlohmann::json> steps;
  std::istringstream lines(client.standard_output);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a line that is no JSON gives a discarded value, for which
    // `contains` is false. Other output of the script is therefore passed over and does not end
    // the test.
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.contains("step")) steps[entry["step"].get<std::string>()] = entry;
  }
  for (const char* name : {"card", "send", "get"}) {
    // The check comes before `steps[name]`, which would insert an empty entry for a missing step
    // and hide its absence.
    ASSERT_TRUE(steps.contains(name)) << name << "\n" << client.output << broker->describe();
    EXPECT_FALSE(steps[name].contains("error")) << steps[name].dump();
  }
  const std::string task_id = steps["send"].value("taskId", "");
  ASSERT_EQ(task_id.size(), 32u) << client.output;
  // The fetch is a request of its own, so the same id shows that the task was stored and can be
  // found again after the send was answered.
  EXPECT_EQ(steps["get"].value("taskId", ""), task_id);

  // The task is the user's, written by the broker; the service's own state holds none.
  const std::filesystem::path tasks = user_state / "a2a" / "tasks.jsonl";
  // The file can hold several lines for one task. They are kept in file order, so `back()` below
  // is the last one written for this id.
  std::vector<nlohmann::json> written;
  for (const nlohmann::json& line : testing::read_json_lines(tasks))
    if (line.value("id", "") == task_id) written.push_back(line);
  ASSERT_FALSE(written.empty()) << read_file(tasks);
  EXPECT_FALSE(written.back()["metadata"].value("tamrelRequesterClientId", "").empty());
  struct stat info {};
  ASSERT_EQ(::stat(tasks.c_str(), &info), 0);
  // The owner shows who created the file: one made by a process running as root would carry uid 0.
  EXPECT_EQ(info.st_uid, uid);
  EXPECT_FALSE(std::filesystem::exists(layout.service_state_root / "a2a" / "tasks.jsonl"));

  // The delivery child is the user's `tamrel`: a host started in its place would ignore the
  // delivery words and no message would reach the mailbox.
  const std::filesystem::path mailbox = user_state / "mailbox" / "messages";
  EXPECT_TRUE(testing::wait_until(
      [&] {
        std::error_code error;
        return std::filesystem::directory_iterator(mailbox, error) !=
               std::filesystem::directory_iterator();
      },
      testing::kDeliveryWaitBound))
      << read_file(user_state / "logs" / "events.jsonl")
      << read_file(user_state / "logs" / "delivery.jsonl");
  // The log is read after the mailbox wait, when the delivery has left its traces. Neither host
  // program's name may occur in it, as a wrongly started host would show up there by its path.
  const std::string delivery = read_file(user_state / "logs" / "delivery.jsonl");
  EXPECT_EQ(delivery.find("tamrel-user-broker"), std::string::npos) << delivery;
  EXPECT_EQ(delivery.find("tamrel-api-service"), std::string::npos) << delivery;
}

}  // namespace
}  // namespace tamrel
