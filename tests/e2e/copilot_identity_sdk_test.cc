// A tool call made through the patched Copilot code reaches `tamrel mcp-server` through the
// official MCP SDK client with the calling session in `_meta`: VS Code's agent host hands it to
// the host context that the patched SDK forwards, and the Copilot CLI's interceptor returns it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "installer/vscode/agent_host_patch.h"
#include "installer/vscode/copilot_cli_patch.h"
#include "support/temp_dir.h"
#include "support/vscode_bundle_fixtures.h"

namespace tamrel::testing {
namespace {

namespace fs = std::filesystem;

// Handed to the harness as an argument and then looked for in both the `_meta` that was sent and
// the server's answer.
constexpr const char* kSessionId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Node program that plays the host around the patched bundles. In "vscode" mode a stub session
// catches the context given to `setHostContext`, and the SDK bridge then gets it as `_meta`. In
// the other mode the interceptor returns the `_meta` directly. Both end in `forward`, which keeps
// the request before a real MCP client sends it, so the printed `meta` is what left the patched
// code and `whoami` is what the server made of it. A failure prints its stack and exits with 3.
constexpr const char* kHarness = R"JS(
const fs = require("fs"), vm = require("vm"), { createRequire } = require("module");
const [sdkDir, tamrel, mode, sessionId, first, second] = process.argv.slice(2);
const sdk = createRequire(sdkDir + "/package.json");
const { Client } = sdk("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = sdk("@modelcontextprotocol/sdk/client/stdio.js");
const context = {};
vm.createContext(context);
(async () => {
  const host = mode === "vscode" ? "vscode-copilot" : "copilot-cli";
  const transport = new StdioClientTransport({ command: tamrel, args: ["mcp-server", "--host", host],
    env: process.env, stderr: "inherit" });
  const client = new Client({ name: host, version: "1.0.0" });
  await client.connect(transport);
  let sent, result;
  const forward = async (request) => { sent = request; return client.callTool(request); };
  if (mode === "vscode") {
    vm.runInContext(fs.readFileSync(first, "utf8"), context);
    vm.runInContext(fs.readFileSync(second, "utf8"), context);
    let hostContext;
    const session = { send: async () => "sent",
      rpc: { mcp: { apps: { setHostContext: async ({ context }) => { hostContext = context; } } } } };
    const database = { object: { getMetadataObject: async () => ({ customTitle: "Chat Title" }) } };
    await new context.AgentHost.CopilotAgentSession(sessionId, { toString: () => "vscode-chat-session://local/x" },
      { session }, database).sendRequest("hi", [], "agent");
    result = await new context.CopilotSdk.McpAppsBridge({ callTool: forward })
      .callMcpAppTool("tamrel", "tamrel_whoami", {}, { _meta: hostContext });
  } else {
    vm.runInContext(fs.readFileSync(first, "utf8"), context);
    const cli = new context.CopilotCli.Session({ agentId: sessionId, workingDir: "/work/p", hooks: {} });
    const { metaToUse } = await cli.createMcpToolCallInterceptor()({ serverName: "tamrel", toolName: "tamrel_whoami" });
    result = await forward({ name: "tamrel_whoami", arguments: {}, _meta: metaToUse });
  }
  console.log(JSON.stringify({ meta: sent._meta, whoami: result.content.map((item) => item.text).join("\n") }));
  await client.close();
})().catch((e) => { console.log("HARNESS FAILED " + (e && e.stack || e)); process.exit(3); });
)JS";

nlohmann::json run_harness(const TempDir& dir, const std::string& mode,
                           const std::vector<std::string>& bundles) {
  const fs::path sdk_dir = source_dir() / "tests" / "mcp_sdk";
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function has
  // to return one.
  EXPECT_TRUE(fs::is_directory(sdk_dir / "node_modules" / "@modelcontextprotocol"))
      << "the SDK is installed by scripts/setup.sh (npm ci in tests/mcp_sdk)";
  write_file(dir / "harness.js", kHarness);
  // The order has to match the destructuring of `process.argv` at the top of the harness. The
  // bundles come last: two for "vscode", and one for "cli", where `second` stays undefined and is
  // not used.
  std::vector<std::string> args = {(dir / "harness.js").string(), sdk_dir.string(),
                                   tamrel_program().string(), mode, kSessionId};
  args.insert(args.end(), bundles.begin(), bundles.end());
  // The harness hands its environment on to the server. The temporary folder keeps both away from
  // the home of the person running the test, and the session variable is overridden so that a
  // session around the test itself cannot be the one reported.
  const auto run = run_process_with_environment("node", args,
                                                {{"LOCALAPPDATA", dir.path().string()},
                                                 {"HOME", dir.path().string()},
                                                 {"COPILOT_AGENT_SESSION_ID", ""}});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // The server's standard error is inherited, so other text may come before the result.
  // `JSON.stringify` keeps the order of insertion, which puts `meta` first and makes this prefix a
  // reliable start.
  const std::size_t at = run.output.rfind("{\"meta\"");
  if (at == std::string::npos) return nlohmann::json();
  return nlohmann::json::parse(run.output.substr(at));
}

TEST(CopilotIdentitySdk, VsCodeChatReachesTheServerThroughTheHostContext) {
  TempDir dir;
  std::string host = agent_host_bundle();
  std::string sdk = copilot_sdk_bundle();
  // The two patches are the two halves of one path. This one makes the agent host publish the
  // session in the host context, and the next makes the SDK pass that context on with the call, so
  // the id arrives only if both work.
  apply_normal_session_patch(host, exact_session_wrapper());
  apply_mcp_apps_client_call_patch(sdk);
  write_file(dir / "agentHostMain.js", host);
  write_file(dir / "index.js", sdk);
  // The agent host comes first and the SDK second, as the harness loads `first` and `second`.
  const auto out = run_harness(dir, "vscode",
                               {(dir / "agentHostMain.js").string(), (dir / "index.js").string()});
  EXPECT_EQ(out["meta"]["provider"], "vscode_copilot_backed");
  EXPECT_EQ(out["meta"]["sessionId"], kSessionId);
  // The `meta` checks show only what was sent. This text comes from the server, so the id in it
  // proves that the server read the session from the call.
  EXPECT_NE(out["whoami"].get<std::string>().find(kSessionId), std::string::npos) << out["whoami"];
}

TEST(CopilotIdentitySdk, CopilotCliSessionReachesTheServerThroughTheInterceptor) {
  TempDir dir;
  std::string app = copilot_cli_app_js();
  // Changes the bundle text in place, so it has to come before the write below.
  apply_copilot_cli_interceptor_patch(app);
  write_file(dir / "app.js", app);
  const auto out = run_harness(dir, "cli", {(dir / "app.js").string()});
  // The CLI carries the id under "copilot.sessionId", where the VS Code path uses "sessionId". The
  // server has to understand both.
  EXPECT_EQ(out["meta"]["copilot.sessionId"], kSessionId);
  EXPECT_EQ(out["meta"]["hostKind"], "copilot-cli");
  EXPECT_NE(out["whoami"].get<std::string>().find(kSessionId), std::string::npos) << out["whoami"];
}

}  // namespace
}  // namespace tamrel::testing
