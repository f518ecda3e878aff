// The official MCP TypeScript SDK client against the real `tamrel mcp-server`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/mcp_process.h"
#include "support/temp_dir.h"

namespace tamrel::testing {
namespace {

TEST(McpSdkClient, InitializesListsToolsAndSendsToTheMailbox) {
  const std::filesystem::path sdk_dir = tamrel::testing::source_dir() / "tests" / "mcp_sdk";
  ASSERT_TRUE(std::filesystem::is_directory(sdk_dir / "node_modules" / "@modelcontextprotocol"))
      << "the SDK is installed by scripts/setup.sh (npm ci in tests/mcp_sdk)";
  TempDir dir;
  ScopedEnv state("LOCALAPPDATA", dir.path().string());
  const std::string command = "node " + (sdk_dir / "client.mjs").string() + " " +
                              tamrel_program().string() +
                              " thread-sdk-1 mailbox 'hello from the sdk' 'SDK Agent' > " +
                              (dir / "sdk-out").string() + " 2> " + (dir / "sdk-err").string();
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir / "sdk-err");
  const nlohmann::json summary = nlohmann::json::parse(read_file(dir / "sdk-out"));

  EXPECT_EQ(summary.at("server").at("name"), "Tamrel MCP");
  EXPECT_EQ(summary.at("tools").size(), 14u);
  EXPECT_EQ(summary.at("tools").at(0), "tamrel_whoami");
  EXPECT_EQ(summary.at("whoami"), "Current Codex sender: SDK Agent\nThread ID: thread-sdk-1");
  EXPECT_EQ(summary.at("version"), "Tamrel version\n\ntamrel 0.1.0");
  // The client reads a failed command from the flag, not from the text.
  EXPECT_EQ(summary.at("failing").at("isError"), true) << summary.dump();
  EXPECT_NE(summary.at("failing").at("text").get<std::string>().find("exit_code: "),
            std::string::npos);

  // The sender's visible name comes from the call's metadata: a bare thread id is not a name
  // the target could answer to, and no Codex state exists here to find one.
  const std::string send = summary.at("send");
  EXPECT_TRUE(send.starts_with("Tamrel MCP-to-Tamrel handoff receipt\n\n")) << send;
  const auto messages = wait_for_mailbox_messages(dir.path() / "Tamrel", kMailboxArrivalWait);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(read_file(messages.front()).find("hello from the sdk"), std::string::npos);
}

}  // namespace
}  // namespace tamrel::testing
