// The broker program running as an unprivileged user, spoken to by peers outside the project.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "platform/local_ipc.h"
#include "support/json_lines.h"
#include "support/send_fixtures.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A uid without an account and without a login session, so its runtime folder is the private
// one under /tmp that the broker makes itself.
uid_t unprivileged_uid() {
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

class BrokerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the broker as another user";
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
    std::filesystem::permissions(home, std::filesystem::perms(0700));
    socket = platform::user_broker_socket_path(uid);
    runtime = socket.parent_path();
  }
  void TearDown() override {
    std::error_code ignored;
    if (!runtime.empty()) std::filesystem::remove_all(runtime, ignored);
  }

  testing::ServerProcessOptions broker_options() {
    testing::ServerProcessOptions options;
    const std::filesystem::path program =
        testing::tamrel_program().parent_path() / "tamrel-user-broker";
    options.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                    "--regid=" + std::to_string(uid), "--clear-groups", program.string()};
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

  TempDir dir;
  uid_t uid = unprivileged_uid();
  std::filesystem::path home = dir / "home";
  std::filesystem::path socket;
  std::filesystem::path runtime;
};

TEST_F(BrokerProgram, AnIndependentPeerSpeaksTheFrameProtocol) {
  testing::ServerProcess broker(broker_options());
  ASSERT_TRUE(broker.ready()) << broker.describe();
  write_file(dir / "peer.py", kPeer);
  BoundedProcessResult peer =
      run_process("/usr/bin/python3", {(dir / "peer.py").string(), socket.string()});
  ASSERT_EQ(peer.exit_code, 0) << peer.output << broker.describe();

  std::vector<nlohmann::json> answers;
  std::istringstream lines(peer.standard_output);
  for (std::string line; std::getline(lines, line);) answers.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(answers.size(), 4u) << peer.output;
  for (int i : {0, 1}) {
    EXPECT_EQ(answers[i]["status"], 400);
    EXPECT_NE(answers[i]["body"].get<std::string>().find("TAMREL_USER_BROKER_FRAME_INVALID"),
              std::string::npos);
  }
  // Root is the machine service's account: the request ran through the router.
  EXPECT_EQ(answers[2]["status"], 200) << answers[2].dump();
  EXPECT_EQ(nlohmann::json::parse(answers[2]["body"].get<std::string>())["id"], 3);

  // A message to the user's mailbox: the task is the user's, and the delivery child is the
  // `tamrel` program beside the broker (the broker itself would ignore the delivery words).
  EXPECT_EQ(answers[3]["status"], 200) << answers[3].dump();
  const std::filesystem::path state = home / "state" / "Tamrel";
  EXPECT_NE(read_file(state / "a2a" / "tasks.jsonl").find("hello through the broker"),
            std::string::npos);
  const std::filesystem::path mailbox = state / "mailbox" / "messages";
  EXPECT_TRUE(testing::wait_until(
      [&] {
        std::error_code error;
        return std::filesystem::directory_iterator(mailbox, error) !=
               std::filesystem::directory_iterator();
      },
      testing::kDeliveryWaitBound))
      << read_file(events()) << read_file(state / "logs" / "delivery.jsonl");

  struct stat info {};
  ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, uid);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  broker.stop();
  auto stopped = testing::events_of_type(events(), "a2a_user_broker_stopped");
  ASSERT_EQ(stopped.size(), 1u) << read_file(events());
  EXPECT_EQ(stopped[0]["exit_code"], "0") << "SIGTERM is a console cancel";
  EXPECT_EQ(stopped[0]["session_id"], std::to_string(uid));
  EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace tamrel
