// The official MCP TypeScript SDK client against the real `tamrel mcp-server`.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli/dispatch.h"
#include "support/mcp_process.h"
#include "support/temp_dir.h"

namespace tamrel::testing {
namespace {

bool has_command(const std::string& word) {
  const auto& table = command_table();
  return std::any_of(table.begin(), table.end(),
                     [&](const CommandEntry& entry) { return word == entry.word; });
}

TEST(McpSdkClient, InitializesListsToolsAndSendsToTheMailbox) {
  const std::filesystem::path sdk_dir =
      std::filesystem::path(TAMREL_SOURCE_DIR) / "tests" / "mcp_sdk";
  ASSERT_TRUE(std::filesystem::is_directory(sdk_dir / "node_modules" / "@modelcontextprotocol"))
      << "the SDK is installed by scripts/setup.sh (npm ci in tests/mcp_sdk)";
  TempDir dir;
  ScopedEnv state("LOCALAPPDATA", dir.path().string());
  const std::string command = "node " + (sdk_dir / "client.mjs").string() + " " +
                              tamrel_program().string() +
                              " thread-sdk-1 mailbox 'hello from the sdk' > " +
                              (dir / "sdk-out").string() + " 2> " + (dir / "sdk-err").string();
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir / "sdk-err");
  const nlohmann::json summary = nlohmann::json::parse(read_file(dir / "sdk-out"));

  EXPECT_EQ(summary.at("server").at("name"), "Tamrel MCP");
  EXPECT_EQ(summary.at("tools").size(), 14u);
  EXPECT_EQ(summary.at("tools").at(0), "tamrel_whoami");
  EXPECT_EQ(summary.at("whoami"), "Current Codex sender: thread-sdk-1\nThread ID: thread-sdk-1");
  EXPECT_EQ(summary.at("version"), "Tamrel version\n\ntamrel 0.1.0");

  // A send registers its sender first, which needs the registry command.
  if (!has_command("registry")) {
    EXPECT_EQ(summary.at("send"), "error");
    GTEST_SKIP() << "the registry command is not in this build; mailbox arrival not checked";
  }
  const std::string send = summary.at("send");
  EXPECT_TRUE(send.starts_with("Tamrel MCP-to-Tamrel handoff receipt\n\n")) << send;
  const auto messages = wait_for_mailbox_messages(dir.path() / "Tamrel", kMailboxArrivalWait);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(read_file(messages.front()).find("hello from the sdk"), std::string::npos);
}

}  // namespace
}  // namespace tamrel::testing
