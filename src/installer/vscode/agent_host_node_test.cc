// The patched agent host and Copilot SDK run under Node: the session hands its identity to a
// mocked MCP Apps host context before it sends, and the SDK's tool call forwards `_meta`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "installer/vscode/agent_host_patch.h"
#include "support/temp_dir.h"
#include "support/vscode_bundle_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The stubs push into one shared `events` array, so its order is the order in which the patched
// code made its calls. `events.splice(0)` returns the recorded entries and empties the array,
// which lets the next session start from nothing. A database built with an `Error` throws before
// it records its query, so that session shows no `metadataQuery`. `out.events[1]` must stay the
// host context entry, because its value is fed to the tool call as `_meta`.
constexpr const char* kHarness = R"JS(
const fs = require("fs"), vm = require("vm");
const [hostPath, sdkPath] = process.argv.slice(2);
const context = { Promise, String };
vm.createContext(context);
vm.runInContext(fs.readFileSync(hostPath, "utf8"), context);
vm.runInContext(fs.readFileSync(sdkPath, "utf8"), context);
const events = [];
const session = (title, withHostContext) => ({
  send: async (request) => { events.push({ send: request }); return "sent"; },
  rpc: { mcp: { apps: withHostContext ? {
    setHostContext: async (arg) => { events.push({ hostContext: arg.context }); } } : {} } },
});
const database = (title) => ({ object: { getMetadataObject: async (query) => {
  if (title instanceof Error) throw title;
  events.push({ metadataQuery: query }); return { customTitle: title }; } } });
const uri = { toString: () => "vscode-chat-session://local/abc" };
(async () => {
  const out = {};
  const a = new context.AgentHost.CopilotAgentSession("s-1", uri, { session: session("", true) },
    database("Chat Title"));
  out.sent = await a.sendRequest("hello", [], "agent");
  out.mode = a.mode;
  out.events = events.splice(0);
  const b = new context.AgentHost.CopilotAgentSession("s-2", undefined,
    { session: session("", true) }, database(new Error("no database")));
  await b.sendRequest("again", ["x"], "ask");
  out.failedTitle = events.splice(0);
  const c = new context.AgentHost.CopilotAgentSession("s-3", uri, { session: session("", false) },
    database(""));
  await c.sendRequest("no host context", [], "ask");
  out.withoutHostContext = events.splice(0);
  const calls = [];
  const bridge = new context.CopilotSdk.McpAppsBridge({ callTool: async (p) => { calls.push(p); return "r"; } });
  out.toolResult = await bridge.callMcpAppTool("apps", "tamrel_whoami", { a: 1 }, { _meta: out.events[1].hostContext });
  await bridge.callMcpAppTool("apps", "other", undefined, undefined);
  await bridge.callMcpAppTool("apps", "other", undefined, {});
  out.calls = calls;
  console.log(JSON.stringify(out));
})().catch(e => { console.log("HARNESS FAILED " + (e && e.stack || e)); process.exit(3); });
)JS";

TEST(AgentHostNode, PatchedSessionHandsItsIdentityToTheHostContext) {
  TempDir dir;
  std::string host = testing::agent_host_bundle();
  std::string sdk = testing::copilot_sdk_bundle();
  // Both apply calls edit the string in place and throw when they can't find a single clear
  // target, so a fixture that no longer matches fails here, before Node starts.
  apply_normal_session_patch(host, exact_session_wrapper());
  apply_mcp_apps_client_call_patch(sdk);
  write_file(dir / "agentHostMain.js", host);
  write_file(dir / "index.js", sdk);
  // `node --check` parses without running, which separates a syntax error made by the patch from
  // wrong behaviour. EXPECT lets the loop report on both files.
  for (const char* file : {"agentHostMain.js", "index.js"}) {
    const auto check = run_process("node", {"--check", (dir / file).string()});
    EXPECT_EQ(check.exit_code, 0) << file << ": " << check.output;
  }
  write_file(dir / "harness.js", kHarness);
  const auto run =
      run_process("node", {(dir / "harness.js").string(), (dir / "agentHostMain.js").string(),
                           (dir / "index.js").string()});
  // The harness prints plain text and exits with 3 on failure, so the run must stop here before
  // that text reaches the JSON parser.
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const auto out = nlohmann::json::parse(run.output);

  EXPECT_EQ(out["sent"], "sent");
  // The mode is the third argument given to `sendRequest`, so the inserted code must leave the
  // mode handling working.
  EXPECT_EQ(out["mode"], "agent");
  // Array order counts in this comparison: title query, then host context, then send.
  // `attachments` is absent for the empty list because `JSON.stringify` drops undefined fields.
  EXPECT_EQ(out["events"], nlohmann::json::parse(R"([
    {"metadataQuery":{"customTitle":true}},
    {"hostContext":{"threadId":"s-1","sessionId":"s-1","sessionUri":"vscode-chat-session://local/abc",
      "hostKind":"vscode-copilot","provider":"vscode_copilot_backed","senderName":"Chat Title"}},
    {"send":{"prompt":"hello"}}])"));
  // A title that cannot be read and a missing host context never stop the send.
  EXPECT_EQ(out["failedTitle"], nlohmann::json::parse(R"([
    {"hostContext":{"threadId":"s-2","sessionId":"s-2","sessionUri":"undefined",
      "hostKind":"vscode-copilot","provider":"vscode_copilot_backed"}},
    {"send":{"prompt":"again","attachments":["x"]}}])"));
  // The title query succeeds with an empty string, and `apps` has no `setHostContext`, so the
  // optional call is skipped and the send follows directly.
  EXPECT_EQ(out["withoutHostContext"], nlohmann::json::parse(R"([
    {"metadataQuery":{"customTitle":true}},{"send":{"prompt":"no host context"}}])"));
  EXPECT_EQ(out["toolResult"], "r");
  // The first call carries the same identity the session produced. The other two pass undefined
  // options and an empty object, and neither may gain an `arguments` or `_meta` key.
  EXPECT_EQ(out["calls"], nlohmann::json::parse(R"([
    {"name":"tamrel_whoami","arguments":{"a":1},"_meta":{"threadId":"s-1","sessionId":"s-1",
      "sessionUri":"vscode-chat-session://local/abc","hostKind":"vscode-copilot",
      "provider":"vscode_copilot_backed","senderName":"Chat Title"}},
    {"name":"other"},{"name":"other"}])"));
}

}  // namespace
}  // namespace tamrel
