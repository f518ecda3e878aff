/*
 * Checks how variables and options combine into a host configuration, and which labels a host
 * gets. The configuration tests set the variables behind the values they check through scoped
 * objects, so the machine's own settings do not decide the outcome. A table of cases covers host
 * and provider together, and a separate test follows the session, sender, operation and ready-file
 * fields.
 */
#include "mcp/host_config.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::ScopedEnv;

// A null env_host or env_provider stands for a variable that is not set; the last two fields are
// the expected results.
struct HostCase {
  const char* env_host;
  const char* env_provider;
  std::vector<std::string> args;
  const char* host_kind;
  const char* provider;
};

TEST(McpHostConfig, HostAndProviderFromVariablesAndOptions) {
  const HostCase cases[] = {
      {nullptr, nullptr, {"mcp-server"}, "codex", "codex"},
      {" VS Code ", nullptr, {"mcp-server"}, "vscode", "vscode_native"},
      {"vs_code", nullptr, {"mcp-server"}, "vscode", "vscode_native"},
      {"Google Antigravity", nullptr, {"mcp-server"}, "antigravity", "antigravity"},
      {"generic", nullptr, {"mcp-server"}, "codex", "codex"},
      // The provider follows the host of the variables; an option host alone does not move it.
      {nullptr, nullptr, {"mcp-server", "--host", "generic"}, "generic", "codex"},
      {nullptr,
       nullptr,
       {"mcp-server", "--host", "cursor-cli", "--provider", "cursor_cli"},
       "cursor-cli",
       "cursor_cli"},
      {nullptr,
       nullptr,
       {"mcp-server", "--host", "vscode-copilot", "--provider", "generic"},
       "vscode-copilot",
       "vscode_copilot_backed"},
      {nullptr, nullptr, {"mcp-server", "--host", "claude_code_cli"}, "claude-code-cli", "codex"},
      {"cursor", nullptr, {"mcp-server", "--host", "opencode-cli"}, "opencode-cli", "cursor"},
      {"my-editor", nullptr, {"mcp-server"}, "my-editor", "my-editor"},
  };
  for (const HostCase& c : cases) {
    // Both overrides live for one pass of the loop, so a row does not see the values of the row
    // before it.
    ScopedEnv host("TAMREL_MCP_HOST",
                   c.env_host ? std::optional<std::string>(c.env_host) : std::nullopt);
    ScopedEnv provider("TAMREL_MCP_PROVIDER",
                       c.env_provider ? std::optional<std::string>(c.env_provider) : std::nullopt);
    const McpHostConfig config = resolve_mcp_host_config(c.args);
    // The streamed host and argument count help tell which row failed, since all rows share this
    // check.
    EXPECT_EQ(config.host_kind, c.host_kind) << (c.env_host ? c.env_host : "") << c.args.size();
    EXPECT_EQ(config.provider, c.provider) << (c.env_host ? c.env_host : "") << c.args.size();
  }
}

TEST(McpHostConfig, SessionSenderOperationAndReadyFile) {
  ScopedEnv host("TAMREL_MCP_HOST", std::nullopt);
  ScopedEnv provider("TAMREL_MCP_PROVIDER", std::nullopt);
  ScopedEnv session("TAMREL_PROVIDER_SESSION_ID", std::nullopt);
  ScopedEnv ready("TAMREL_MCP_READY_FILE", std::nullopt);
  ScopedEnv sender("TAMREL_SENDER_NAME", " From Env ");
  ScopedEnv operation("TAMREL_AGY_OPERATION_ID", " op-1 ");

  // The option is the last entry and so has no value, which leaves the session id empty. With no
  // host given the host is codex, and that drops the operation id read from the variable.
  McpHostConfig config = resolve_mcp_host_config({"mcp-server", "--provider-session-id"});
  EXPECT_EQ(config.provider_session_id, "");
  EXPECT_EQ(config.sender_name, "From Env");
  EXPECT_TRUE(config.ready_file.empty());
  EXPECT_EQ(config.operation_id, "") << "an operation id is kept only for Antigravity hosts";

  // The operation id now survives because host and provider are both Antigravity, and both come
  // back in their CLI form. The option's sender name replaces the one from the variable and is
  // trimmed too.
  config = resolve_mcp_host_config({"mcp-server", "--sender-name", " Option ", "--host",
                                    "antigravity", "--provider", "antigravity"});
  EXPECT_EQ(config.sender_name, "Option");
  EXPECT_EQ(config.operation_id, "op-1");
  EXPECT_EQ(config.host_kind, "antigravity-cli");
  EXPECT_EQ(config.provider, "antigravity_cli");
}

TEST(McpHostConfig, Labels) {
  EXPECT_EQ(host_label_for("codex"), "Codex");
  EXPECT_EQ(host_label_for("vscode-copilot"), "VS Code Copilot");
  // An unknown host gets the general label, not its own name.
  EXPECT_EQ(host_label_for("something"), "Current host");
  EXPECT_EQ(session_label_for("codex"), "Thread");
  EXPECT_EQ(session_label_for("antigravity-cli"), "Conversation");
  EXPECT_EQ(session_label_for("cursor"), "Composer");
  // There is no special word for vscode, so it takes the default.
  EXPECT_EQ(session_label_for("vscode"), "Session");
}

}  // namespace
}  // namespace tamrel
