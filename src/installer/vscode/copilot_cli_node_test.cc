// The canonical Copilot CLI interceptor runs under Node against the bundle's own hook runner.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "installer/vscode/copilot_cli_patch.h"
#include "support/temp_dir.h"
#include "support/vscode_bundle_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Loads the patched bundle into a separate vm context whose Date.now is fixed, so that timestamps
// can be compared exactly. It makes six interceptor calls over three sessions and prints one JSON
// object. A rejected promise ends in exit code 3, which the test reports together with the output.
constexpr const char* kHarness = R"JS(
const fs = require("fs"), vm = require("vm");
const [appPath] = process.argv.slice(2);
const context = { Date: { now: () => 1700000000000 } };
vm.createContext(context);
vm.runInContext(fs.readFileSync(appPath, "utf8"), context);
const hookCalls = [];
const emitter = { name: "emitter" };
const session = (hook) => new context.CopilotCli.Session({ agentId: "agent-1", sessionId: "s-0",
  workingDir: "/work/p", emitter, hooks: hook ? { preMcpToolCall: hook } : {} });
(async () => {
  const out = {};
  const plain = session((input) => { hookCalls.push(input); return { decision: "allow" }; })
    .createMcpToolCallInterceptor();
  out.hasHooks = plain.hasHooks();
  out.byServer = await plain({ serverName: "tamrel", toolName: "x", _meta: { keep: 1 } });
  out.bySend = await plain({ serverName: "other", toolName: "tamrel_send_message", _meta: [1] });
  out.byDotted = await plain({ serverName: "s", toolName: "srv.tamrel_status" });
  out.other = await plain({ serverName: "github", toolName: "search", _meta: { keep: 1 } });
  out.hookCalls = hookCalls;
  const withMeta = session(() => ({ metaToUse: { fromHook: true }, other: 1 }))
    .createMcpToolCallInterceptor();
  out.fromHook = await withMeta({ serverName: "tamrel", toolName: "tamrel_whoami", _meta: { no: 1 } });
  const noHook = session(null).createMcpToolCallInterceptor();
  out.noHookHasHooks = noHook.hasHooks();
  out.noHook = await noHook({ serverName: "tamrel", toolName: "tamrel_list_agents" });
  out.hookRuns = context.hookRuns.map((r) => ({ runner: r.runner, emitter: r.emitter.name }));
  console.log(JSON.stringify(out));
})().catch(e => { console.log("HARNESS FAILED " + (e && e.stack || e)); process.exit(3); });
)JS";

TEST(CopilotCliNode, CanonicalInterceptorAddsTheSessionForThisServerOnly) {
  TempDir dir;
  std::string app = testing::copilot_cli_app_js();
  apply_copilot_cli_interceptor_patch(app);
  write_file(dir / "app.js", app);
  // Node only parses the file here, so a syntax error in the patched bundle shows up apart from a
  // wrong result at run time.
  const auto check = run_process("node", {"--check", (dir / "app.js").string()});
  ASSERT_EQ(check.exit_code, 0) << check.output;
  write_file(dir / "harness.js", kHarness);
  const auto run = run_process("node", {(dir / "harness.js").string(), (dir / "app.js").string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const auto out = nlohmann::json::parse(run.output);

  // Builds the expected result: the base fields stay and the identity fields are written over
  // them. The session is "agent-1" and not "s-0" because agentId goes before sessionId.
  const auto meta = [](const char* base) {
    auto m = nlohmann::json::parse(base);
    m.update(nlohmann::json::parse(R"({"sessionId":"agent-1","copilot.sessionId":"agent-1",
      "provider":"copilot_cli","hostKind":"copilot-cli","cwd":"/work/p",
      "tamrelPatch":"copilot-cli-metadata-v1"})"));
    // metaToUse is the only key, so a hook's other fields, such as its decision, do not appear in
    // the result for these tools.
    return nlohmann::json{{"metaToUse", m}};
  };
  EXPECT_EQ(out["hasHooks"], true);
  EXPECT_EQ(out["byServer"], meta(R"({"keep":1})"));
  EXPECT_EQ(out["bySend"], meta("{}")) << "an array is no base metadata";
  // Neither the server name nor the start of the tool name matches here; the ".tamrel_" inside
  // "srv.tamrel_status" does.
  EXPECT_EQ(out["byDotted"], meta("{}"));
  EXPECT_EQ(out["other"], nlohmann::json::parse(R"({"decision":"allow"})"));
  // The hook receives the call's own `_meta`, before any identity is added.
  EXPECT_EQ(out["hookCalls"][0],
            nlohmann::json::parse(R"({"sessionId":"agent-1","timestamp":1700000000000,
              "cwd":"/work/p","serverName":"tamrel","toolName":"x","_meta":{"keep":1}})"));
  // Metadata returned by the hook replaces the call's `_meta` as the base, so `no` is gone.
  EXPECT_EQ(out["fromHook"], meta(R"({"fromHook":true})"));
  EXPECT_EQ(out["noHookHasHooks"], true);
  EXPECT_EQ(out["noHook"], meta("{}"));
  // Four calls on the first session and one on each of the others: the runner is invoked even when
  // the session has no hook.
  ASSERT_EQ(out["hookRuns"].size(), 6u);
  EXPECT_EQ(out["hookRuns"][0],
            nlohmann::json::parse(R"({"runner":{"runner":"hooks"},"emitter":"emitter"})"));
}

}  // namespace
}  // namespace tamrel
