// A card found by probing the system's own loopback port is enrolled only when this user's
// process listens there: another local user may bind the port while this user's server is down.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "cli/dispatch.h"
#include "discovery/a2a_card_discovery.h"
#include "foundation/state_paths.h"
#include "platform/net.h"
#include "platform/security.h"
#include "platform/socket_owner.h"
#include "registry/registry_transaction.h"
#include "support/mcp_process.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_seams.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNobody = "65534";

// Whether an account that is neither the owner nor in the group may enter (or run) this path and
// pass through every folder above it.
bool others_can_enter(const fs::path& path) {
  for (fs::path entry = fs::absolute(path);; entry = entry.parent_path()) {
    if ((fs::status(entry).permissions() & fs::perms::others_exec) == fs::perms::none) return false;
    if (entry == entry.root_path()) return true;
  }
}

// Discovery takes the port the test's server holds for one of the system's own ports.
class OwnProbePorts {
 public:
  explicit OwnProbePorts(int port) : ports_{port} { set_own_probe_ports_for_testing(&ports_); }
  ~OwnProbePorts() { set_own_probe_ports_for_testing(nullptr); }
  OwnProbePorts(const OwnProbePorts&) = delete;
  OwnProbePorts& operator=(const OwnProbePorts&) = delete;

 private:
  std::vector<int> ports_;
};

TEST(LoopbackProbeOwner, ACardServedByAnotherUserOnTheOwnPortIsNotEnrolled) {
  if (!platform::is_elevated_administrator()) GTEST_SKIP() << "needs root to start as nobody";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is missing";
  if (!others_can_enter(testing::tamrel_program()))
    GTEST_SKIP() << "the other user cannot reach " << testing::tamrel_program();
  const int port = platform::free_loopback_port();
  ASSERT_NE(port, 0);
  testing::TempDir dir;
  // The other user's state folder, which it must reach and write: in this test's folder, or in
  // /tmp when TMPDIR lies in a folder only this user can enter.
  std::optional<testing::TempDir> reachable;
  fs::path base = dir.path();
  if (!others_can_enter(base.parent_path())) {
    const testing::ScopedEnv tmp("TMPDIR", "/tmp");
    base = reachable.emplace().path();
  }
  if (!others_can_enter(base.parent_path()))
    GTEST_SKIP() << "no folder the other user can reach: " << base.parent_path();
  const fs::path other = base / "other";
  fs::create_directories(other);
  fs::permissions(base, fs::perms::all);
  fs::permissions(other, fs::perms::all);

  testing::ServerProcessOptions options;
  options.argv = {"/usr/bin/setpriv",
                  "--reuid=" + std::string(kNobody),
                  "--regid=" + std::string(kNobody),
                  "--clear-groups",
                  testing::tamrel_program().string(),
                  "a2a",
                  "serve",
                  "--no-auth",
                  "--port",
                  std::to_string(port)};
  options.environment = {
      {"LOCALAPPDATA", other.string()}, {"HOME", other.string()}, {"TMPDIR", other.string()}};
  options.ready_text = "A2A HTTP auth:";
  options.output_dir = dir / "out";
  fs::create_directories(options.output_dir);
  testing::ServerProcess server(options);
  ASSERT_TRUE(server.ready()) << server.describe();
  ASSERT_FALSE(platform::loopback_listener_is_own(port));
  const OwnProbePorts own(port);

  const fs::path mine = dir / "mine";
  testing::ScopedEnv local("LOCALAPPDATA", mine.string());
  testing::ScopedEnv scan("TAMREL_A2A_DISCOVERY_DISABLE_LOCAL_SCAN", std::nullopt);
  testing::ScopedEnv urls("TAMREL_A2A_DISCOVERY_URLS", std::nullopt);
  ensure_state_directories();
  const DiscoveryReport report = discover_a2a_agent_cards("Tamrel Local A2A Gateway");
  bool found = false;
  for (const DiscoveredAgent& row : report.rows) {
    if (row.display_name != "Tamrel Local A2A Gateway") continue;
    found = true;
    EXPECT_FALSE(row.sendable);
    EXPECT_FALSE(row.has_enrollment_proof);
  }
  EXPECT_TRUE(found) << "the card is reported";
  bool named = false;
  for (const std::string& issue : report.issues)
    named = named || issue == "A2A Agent Card at http://127.0.0.1:" + std::to_string(port) +
                                  " is served by a process of another user; reported, not enrolled";
  EXPECT_TRUE(named);

  // The command merges what discovery found: nothing sendable lands in the registry.
  ::testing::internal::CaptureStdout();
  const int code = run_tamrel({"discover", "a2a", "--target", "Tamrel Local A2A Gateway"});
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << output;
  for (const AgentRecord& row : load_agents(Registry(agents_registry_path())))
    EXPECT_FALSE(row.provider == "a2a" && row.sendable) << row.display_name;
}

}  // namespace
}  // namespace tamrel
