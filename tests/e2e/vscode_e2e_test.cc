// Drives the built `tamrel` program against the VS Code bridge extensions, which run as threads
// of this test and act on the URIs the fake opener logs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "support/send_fixtures.h"
#include "support/temp_dir.h"
#include "support/vscode_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeVsCodeBridge;
using testing::ScopedEnv;
using testing::write_file;
using Json = nlohmann::json;

// Plays both ends of a send: the real program runs as a child process, while a fake bridge in the
// test receives what the program hands over. Each test adds an agent first, starts the bridge on
// the registry folder under the state root, and then sends. Afterwards it compares the recorded
// delivery state with the command that was issued. The native case has the bridge answer and
// expects acceptance, while the Copilot case gets no answer and expects an unverified hand-off.
class VsCodeEndToEnd : public ::testing::Test {
 protected:
  VsCodeEndToEnd()
      : home_("HOME", (state_.temp() / "home").string()),
        app_data_("APPDATA", (state_.temp() / "roaming").string()),
        opener_exit_("FAKE_OPENER_EXIT", "0"),
        wake_timeout_("TAMREL_VSCODE_BRIDGE_WAKE_TIMEOUT_MS", "0") {}

  BoundedProcessResult tamrel(const std::vector<std::string>& args) {
    return run_process(testing::tamrel_program().string(), args);
  }

  // The default answer accepts whatever command arrives. A test that needs silence must clear
  // `answer` on the returned copy before it builds the bridge.
  FakeVsCodeBridge::Options options(FakeVsCodeBridge::Kind kind, Json bridge) {
    FakeVsCodeBridge::Options options;
    options.kind = kind;
    options.opener_log = state_.opener_log();
    options.bridges = Json::array({std::move(bridge)});
    options.answer = [](const Json&) {
      return Json{{"status", "accepted_by_provider"}, {"details", "sent"}}.dump();
    };
    return options;
  }

  // Must stay ahead of the environment members, whose initializers call state_.temp(). Members are
  // built in declaration order and destroyed in reverse, so the variables also go before the state
  // root does.
  testing::SendStateRoot state_;
  ScopedEnv home_, app_data_, opener_exit_, wake_timeout_;
};

TEST_F(VsCodeEndToEnd, NativeSendIsCarriedOutThroughTheOwningBridge) {
  // The key k1 links session to bridge: s1.jsonl lies under workspaceStorage/k1 and bridge w1
  // declares k1 as its storage key, so a send to session s1 has to name w1 as its target.
  write_file(state_.temp() / "roaming" / "Code" / "User" / "workspaceStorage" / "k1" /
                 "chatSessions" / "s1.jsonl",
             "{}");
  testing::add_agents(
      {testing::sendable_agent("Native Chat", "vscode_native", "vscode_native:session:s1")});
  FakeVsCodeBridge bridge(
      state_.root() / "registry",
      options(FakeVsCodeBridge::Kind::native,
              FakeVsCodeBridge::bridge("w1", {{"workspace_storage_key", "k1"}})));
  BoundedProcessResult sent =
      tamrel({"send", "--to", "Native Chat", "--from", "Console", "--body", "native hello"});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  const Json result = testing::wait_for_delivery_result(state_, "vscode_native");
  EXPECT_EQ(result.value("state", ""), "accepted_by_provider") << result.dump();
  ASSERT_EQ(bridge.commands().size(), 1u);
  EXPECT_EQ(bridge.commands()[0]["target_bridge_id"], "w1");
  EXPECT_NE(bridge.commands()[0]["message"].get<std::string>().find("native hello"),
            std::string::npos);
}

TEST_F(VsCodeEndToEnd, CopilotSendIsHandedOffWithoutWaiting) {
  testing::add_agents({testing::sendable_agent("Copilot Chat", "vscode_copilot_backed",
                                               "vscode_copilot_backed:session:c9")});
  // No answer: the hand-off must not wait for one.
  FakeVsCodeBridge::Options silent =
      options(FakeVsCodeBridge::Kind::copilot, FakeVsCodeBridge::bridge("c1"));
  silent.answer = nullptr;
  FakeVsCodeBridge bridge(state_.root() / "registry", silent);
  BoundedProcessResult sent =
      tamrel({"send", "--to", "Copilot Chat", "--from", "Console", "--body", "copilot hello"});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  const Json result = testing::wait_for_delivery_result(state_, "vscode_copilot_backed");
  EXPECT_EQ(result.value("state", ""), "provider_handoff_started_unverified") << result.dump();
  const fs::path commands =
      state_.root() / "registry" / "vscode-copilot" / "vscode-bridge-commands";
  // Without the count an empty folder would pass, because the loop's expectation would not run at
  // all.
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(commands)) {
    ++count;
    // The agent was added as vscode_copilot_backed:session:c9, yet the command names the same c9
    // under the copilot_cli prefix.
    EXPECT_EQ(Json::parse(testing::read_file(entry.path()))["provider_session_id"],
              "copilot_cli:session:c9");
  }
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace tamrel
