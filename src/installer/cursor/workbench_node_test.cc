// The injected commands run under Node against mocked Cursor services.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "installer/cursor/active_draft_hook.h"
#include "installer/cursor/workbench_commands.h"
#include "support/cursor_bundle_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Loads the bundle into a fresh context with a timer that fires at once and counts its waits,
// then runs the scenario named on the command line and prints its results as JSON.
constexpr const char* kHarness = R"JS(
const fs = require("fs"), vm = require("vm");
const [bundlePath] = process.argv.slice(2);
const waits = [];
const context = { setTimeout: (f, ms) => { waits.push(ms); f(); }, Promise, console };
vm.createContext(context);
vm.runInContext(fs.readFileSync(bundlePath, "utf8"), context);
const command = id => context.Cmd.registered.find(d => d.id === id);
const calls = [];
let loadAfter = 0, agentFails = false;
const headers = { c1: { name: "", title: { value: "  Word title  " } }, c2: { name: " Named " } };
const services = {
  repoService: {
    getAgentHeader: id => headers[id],
    getAgent: id => {
      if (loadAfter > 0) { loadAfter--; return undefined; }
      return {
        submitMessage: async (text, opts) => {
          calls.push({ submit: text, opts });
          if (agentFails) throw new Error("composer busy");
        },
        dispose: () => calls.push({ dispose: id }),
      };
    },
  },
  emitterService: { emit: e => calls.push({ emit: e }) },
  activeService: { getActiveAgentId: () => "c1" },
};
const accessor = { get: token => services[token] };
(async () => {
  const out = {};
  const submit = command("tamrelSubmitToAgent");
  out.plainString = await submit.run(accessor, "hello");
  out.noHeader = await submit.run(accessor, { agentId: "zz", text: "hi" });
  loadAfter = 2; waits.length = 0; calls.length = 0;
  out.loaded = await submit.run(accessor, { composerId: " c1 ", message: " hi there ", forceSubmit: 1 });
  out.loadedCalls = calls.slice(); out.loadedWaits = waits.slice();
  loadAfter = 1000; waits.length = 0;
  out.neverLoaded = await submit.run(accessor, { agentId: "c1", text: "x" });
  out.neverLoadedWaits = waits.length;
  loadAfter = 0; agentFails = true; calls.length = 0;
  out.failed = await submit.run(accessor, { agentId: "c1", text: "x" });
  out.failedCalls = calls.slice();
  out.active = command("tamrelGetActiveAgentId").run(accessor);
  const meta = command("tamrelGetAgentMetadata");
  out.metaTitle = meta.run(accessor, { composerId: "c1" });
  out.metaName = meta.run(accessor, " c2 ");
  out.metaUnknown = meta.run(accessor, "c9");
  out.metaEmpty = meta.run(accessor, 5);
  const draft = command("tamrelSubmitActiveDraft");
  out.draftMissing = await draft.run(accessor, {});
  const submitted = [];
  context.Prompt({ input: { getSubmitData: () => ({ text: "draft one" }) }, onSubmit: d => submitted.push(d) });
  out.draftMismatch = await draft.run(accessor, { expectedText: "other" });
  out.submittedAfterMismatch = submitted.length;
  out.draftOk = await draft.run(accessor, { expectedText: "  draft one " });
  out.submitted = submitted;
  console.log(JSON.stringify(out));
})().catch(e => { console.log("HARNESS FAILED " + (e && e.stack || e)); process.exit(3); });
)JS";

TEST(WorkbenchNode, PatchedBundleParsesAndTheCommandsAnswer) {
  TempDir dir;
  InstallerHelperLog log = open_helper_log(dir.path() / "logs", {}, "test");
  const fs::path bundle = dir / "workbench.glass.main.js";
  write_file(bundle, testing::workbench_bundle());
  patch_active_draft_submit_hook(bundle, log);
  patch_submit_to_agent_command(bundle, "", "", "", log);
  patch_get_active_agent_id_command(bundle, log);
  patch_get_agent_metadata_command(bundle, log);
  patch_submit_active_draft_command(bundle, log);

  const auto check = run_process("node", {"--check", bundle.string()});
  ASSERT_EQ(check.exit_code, 0) << check.output;

  write_file(dir / "harness.js", kHarness);
  const auto run = run_process("node", {(dir / "harness.js").string(), bundle.string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const auto out = nlohmann::json::parse(run.output);

  EXPECT_EQ(out["plainString"],
            nlohmann::json::parse(R"({"ok":false,"reason":"missing_agent_or_text","agentId":""})"));
  EXPECT_EQ(out["noHeader"]["reason"], "missing_agent_header");
  EXPECT_EQ(
      out["loaded"],
      nlohmann::json::parse(R"({"ok":true,"agentId":"c1","method":"direct_loaded_agent_submit"})"));
  EXPECT_EQ(out["loadedWaits"], nlohmann::json::parse("[100,100]"));
  EXPECT_EQ(out["loadedCalls"], nlohmann::json::parse(R"([
    {"emit":{"type":"selectAgentRequested","payload":{"agentId":"c1"}}},
    {"submit":"hi there","opts":{"richText":"hi there","forceSubmit":true,
      "submitEventCtx":{"entry":"tamrel","source":"direct_loaded_agent_submit"}}},
    {"dispose":"c1"}])"));
  EXPECT_EQ(out["neverLoaded"]["reason"], "agent_not_loaded");
  EXPECT_EQ(out["neverLoadedWaits"], 20);
  EXPECT_EQ(out["failed"]["reason"], "submit_failed");
  EXPECT_EQ(out["failed"]["error"], "composer busy");
  EXPECT_EQ(out["failedCalls"].back(), nlohmann::json::parse(R"({"dispose":"c1"})"));
  EXPECT_EQ(out["active"], "c1");
  EXPECT_EQ(out["metaTitle"],
            nlohmann::json::parse(R"({"composerId":"c1","senderName":"Word title"})"));
  EXPECT_EQ(out["metaName"]["senderName"], "Named");
  EXPECT_EQ(out["metaUnknown"], nlohmann::json::parse(R"({"composerId":"c9","senderName":""})"));
  EXPECT_EQ(out["metaEmpty"], nlohmann::json::parse(R"({"composerId":"","senderName":""})"));
  EXPECT_EQ(out["draftMissing"]["reason"], "active_draft_submit_handler_missing");
  EXPECT_EQ(
      out["draftMismatch"],
      nlohmann::json::parse(
          R"({"ok":false,"reason":"active_draft_text_mismatch","observedText":"draft one"})"));
  EXPECT_EQ(out["submittedAfterMismatch"], 0);
  EXPECT_EQ(
      out["draftOk"],
      nlohmann::json::parse(
          R"({"ok":true,"method":"active_draft_trigger_submit","observedText":"draft one"})"));
  EXPECT_EQ(out["submitted"], nlohmann::json::parse(R"([{"text":"draft one"}])"));
}

}  // namespace
}  // namespace tamrel
