// Two `tamrel api serve` processes on one state root: a request id is taken once for the whole
// root, whichever server sees it, whenever and however a server stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/access_tokens.h"
#include "api/request_gate.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "platform/net.h"
#include "registry/node_registry.h"
#include "support/api_env.h"
#include "support/api_server_thread.h"
#include "support/mcp_process.h"
#include "support/server_process.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

constexpr const char* kCode = "tpc-44444444-55555555-66666666";
// Deliveries of many messages at once on a busy machine; a bound, never waited out.
constexpr std::chrono::milliseconds kDeliveriesWait{90000};

class ApiTwoServers : public ::testing::Test {
 protected:
  testing::ApiTestEnv env;
  testing::ScopedEnv tamrel_exe{"TAMREL_EXE", testing::tamrel_program().string()};

  struct Server {
    std::uint16_t port = 0;
    std::unique_ptr<testing::ServerProcess> process;
  };

  Server serve(const std::string& name) {
    Server server;
    server.port = platform::free_loopback_port();
    testing::ServerProcessOptions options;
    options.argv = {testing::tamrel_program().string(),
                    "api",
                    "serve",
                    "--port",
                    std::to_string(server.port),
                    "--pairing-code",
                    kCode};
    options.ready_text = "Press Ctrl+C to stop.";
    options.output_dir = env.dir.path();
    options.name = name;
    server.process = std::make_unique<testing::ServerProcess>(options);
    return server;
  }

  std::string client(const std::string& node_id) {
    NodeRecord node;
    node.node_id = node_id;
    node.display_name = node_id;
    return issue_api_client(node, "test", "messages.send").access_token;
  }

  // POST /v1/messages to the mailbox with this request id: the status, and the error if any.
  static std::pair<int, std::string> send(const Server& server, const std::string& token,
                                          const std::string& id, const std::string& body) {
    const testing::CurlResult result = testing::run_curl(
        {"-X", "POST", "-H", "Content-Type: application/json", "-H",
         "Authorization: Bearer " + token, "-H", "X-Tamrel-Request-Id: " + id, "-H",
         "X-Tamrel-Timestamp: " + std::to_string(current_unix_seconds()), "--data-binary",
         R"({"to":"mailbox","from":"tester","body":")" + body + "\"}",
         "http://127.0.0.1:" + std::to_string(server.port) + "/v1/messages"});
    return {result.status, json_string_field(result.body, "error")};
  }

  // Lines appended to the replay file under its lock, as another server would.
  static void append_replay_lines(const std::string& lines) {
    const platform::FileLock lock = platform::FileLock::acquire(
        api_replay_cache_path().string() + ".lock",
        {std::chrono::steady_clock::now() + std::chrono::seconds(10), {}});
    ASSERT_TRUE(lock.held());
    ASSERT_FALSE(platform::append_line(api_replay_cache_path(), lines));
  }
};

// An id accepted at A is refused at B: with B fresh, with B having read the file just before
// A took the id, and with A having compacted the file since B last read it. The take reads the
// file under its lock every time, so there is no interval to wait out.
TEST_F(ApiTwoServers, AnIdTakenAtOneServerIsRefusedAtTheOther) {
  const std::string token = client("n1");
  fs::create_directories(api_replay_cache_path().parent_path());
  // Stale lines make the first read of a server compact the file.
  std::string stale;
  for (int i = 0; i < 50; ++i)
    stale += "old\tstale-a" + std::to_string(i) + "\t" +
             std::to_string(current_unix_seconds() - 700) + "\n";
  stale.pop_back();
  append_replay_lines(stale);
  Server a = serve("a");
  ASSERT_TRUE(a.process->ready()) << a.process->describe();
  Server b = serve("b");
  ASSERT_TRUE(b.process->ready()) << b.process->describe();
  const std::string duplicate = "duplicate request id rejected";

  EXPECT_EQ(send(a, token, "fresh-b", "one").first, 202);
  EXPECT_EQ(send(b, token, "fresh-b", "one"), std::make_pair(401, duplicate)) << "B fresh";

  EXPECT_EQ(send(b, token, "b-own", "two").first, 202);
  EXPECT_EQ(send(a, token, "after-b-read", "three").first, 202);
  EXPECT_EQ(send(b, token, "after-b-read", "three"), std::make_pair(401, duplicate))
      << "B read the file just before A took the id";

  const std::optional<platform::FileIdentity> before =
      platform::followed_file_identity(api_replay_cache_path());
  ASSERT_TRUE(before);
  std::string more = stale;
  for (std::size_t at = 0; (at = more.find("stale-a", at)) != std::string::npos;)
    more[at + 6] = 'b';
  append_replay_lines(more);
  EXPECT_EQ(send(a, token, "after-compaction", "four").first, 202);
  const std::optional<platform::FileIdentity> after =
      platform::followed_file_identity(api_replay_cache_path());
  ASSERT_TRUE(after);
  EXPECT_NE(after->inode, before->inode) << "compacted";
  EXPECT_EQ(send(b, token, "after-compaction", "four"), std::make_pair(401, duplicate))
      << "A compacted the file since B last read it";
  EXPECT_EQ(send(b, token, "fresh-b", "one"), std::make_pair(401, duplicate));
  EXPECT_EQ(send(b, token, "b-own", "two"), std::make_pair(401, duplicate));
}

// 40 ids, each sent twice to each server at once: every id is accepted exactly once, and the
// mailbox holds one message for each.
TEST_F(ApiTwoServers, AnIdSentToBothServersAtOnceIsAcceptedOnce) {
  constexpr int kClients = 4;  // 10 ids each: 40 requests, within a client's 60 a minute
  constexpr int kIds = 40;
  std::vector<std::string> tokens;
  for (int c = 0; c < kClients; ++c) tokens.push_back(client("node-" + std::to_string(c)));
  Server servers[2] = {serve("a"), serve("b")};
  for (const Server& server : servers) ASSERT_TRUE(server.process->ready());

  struct Job {
    int id;
    int server;
  };
  std::vector<Job> jobs;
  for (int id = 0; id < kIds; ++id)
    for (int copy = 0; copy < 4; ++copy) jobs.push_back({id, copy % 2});
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::map<int, std::vector<std::pair<int, std::string>>> answers;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (std::size_t j = next++; j < jobs.size(); j = next++) {
        const Job& job = jobs[j];
        const std::string id = "both-" + std::to_string(job.id);
        auto answer =
            send(servers[job.server], tokens[job.id % kClients], id, "message [" + id + "]");
        const std::lock_guard lock(mutex);
        answers[job.id].push_back(std::move(answer));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int id = 0; id < kIds; ++id) {
    int accepted = 0;
    for (const auto& [status, error] : answers[id]) {
      if (status == 202) {
        ++accepted;
      } else {
        EXPECT_EQ(std::make_pair(status, error),
                  std::make_pair(401, std::string("duplicate request id rejected")));
      }
    }
    EXPECT_EQ(accepted, 1) << "id " << id;
  }
  const std::vector<fs::path> messages =
      testing::wait_for_mailbox_messages(resolve_state_root(), kDeliveriesWait, kIds);
  std::map<std::string, int> per_id;
  for (const fs::path& message : messages) {
    const std::string text = read_file(message);
    for (int id = 0; id < kIds; ++id)
      if (text.find("message [both-" + std::to_string(id) + "]") != std::string::npos)
        ++per_id["both-" + std::to_string(id)];
  }
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kIds));
  EXPECT_EQ(per_id.size(), static_cast<std::size_t>(kIds));
  for (const auto& [id, count] : per_id) EXPECT_EQ(count, 1) << id;
}

// An id answered just after another was written, then the server ends by SIGTERM, SIGINT or
// kill -9: the restarted server refuses it. The id is in the file before the request goes on.
TEST_F(ApiTwoServers, AnAnsweredIdSurvivesAnyStop) {
  const std::string token = client("n1");
  for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
    const std::string id = "stop-" + std::to_string(signal);
    {
      Server server = serve("before-" + std::to_string(signal));
      ASSERT_TRUE(server.process->ready()) << server.process->describe();
      ASSERT_EQ(send(server, token, id + "-first", "first").first, 202);
      ASSERT_EQ(send(server, token, id, "taken").first, 202);
      ASSERT_EQ(kill(server.process->pid(), signal), 0);
      server.process->stop();
    }
    Server again = serve("after-" + std::to_string(signal));
    ASSERT_TRUE(again.process->ready()) << again.process->describe();
    EXPECT_EQ(send(again, token, id, "taken"),
              std::make_pair(401, std::string("duplicate request id rejected")))
        << "signal " << signal;
  }
}

}  // namespace
}  // namespace tamrel
