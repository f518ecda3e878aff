// The injected commands run under Node against mocked Cursor services.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "installer/cursor/active_draft_hook.h"
#include "installer/cursor/bridge_loader.h"
#include "installer/cursor/workbench_commands.h"
#include "installer/patching/text_patching.h"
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

// The five patches go into one fixture bundle, and a single harness run then answers for all the
// expectations below through one JSON object. The mock's settings (loadAfter, agentFails, calls,
// waits) are shared by the scenarios, so a scenario added to the harness must set the ones it
// depends on, and its place in the order matters.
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

  // Node's --check parses the file without running it, so a patch that breaks the syntax fails
  // here with Node's own message and not as a harness failure.
  const auto check = run_process("node", {"--check", bundle.string()});
  ASSERT_EQ(check.exit_code, 0) << check.output;

  write_file(dir / "harness.js", kHarness);
  // The harness exits with 3 and prints the stack when a scenario throws, so the output shown by
  // the assertion carries the cause.
  const auto run = run_process("node", {(dir / "harness.js").string(), bundle.string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The whole output has to be one JSON value. The bundle's context shares the harness's console,
  // so anything the bundle logged would break this parse.
  const auto out = nlohmann::json::parse(run.output);

  // A bare string is not taken as an agent id: the answer reports an empty agentId.
  EXPECT_EQ(out["plainString"],
            nlohmann::json::parse(R"({"ok":false,"reason":"missing_agent_or_text","agentId":""})"));
  // The mock has headers for c1 and c2 only, so "zz" is refused at the header lookup.
  EXPECT_EQ(out["noHeader"]["reason"], "missing_agent_header");
  // This request used composerId and message in place of agentId and text, and its " c1 " comes
  // back trimmed.
  EXPECT_EQ(
      out["loaded"],
      nlohmann::json::parse(R"({"ok":true,"agentId":"c1","method":"direct_loaded_agent_submit"})"));
  // With loadAfter at 2 the first two getAgent calls return undefined and the third returns the
  // agent, which gives two waits of 100 ms.
  EXPECT_EQ(out["loadedWaits"], nlohmann::json::parse("[100,100]"));
  // The order counts: the selection request goes out once, before the submit, although the agent
  // was missing twice, and the dispose comes last. The text is trimmed in both text and richText,
  // and the forceSubmit value 1 arrives as true.
  EXPECT_EQ(out["loadedCalls"], nlohmann::json::parse(R"([
    {"emit":{"type":"selectAgentRequested","payload":{"agentId":"c1"}}},
    {"submit":"hi there","opts":{"richText":"hi there","forceSubmit":true,
      "submitEventCtx":{"entry":"tamrel","source":"direct_loaded_agent_submit"}}},
    {"dispose":"c1"}])"));
  EXPECT_EQ(out["neverLoaded"]["reason"], "agent_not_loaded");
  // The 1000 misses outlast the command's patience, so it gives up after 20 waits. The harness
  // timer fires at once, so the test spends no real time on them.
  EXPECT_EQ(out["neverLoadedWaits"], 20);
  // An error thrown by submitMessage becomes an answer with a reason and the error's message, not
  // a rejected promise that would end the harness.
  EXPECT_EQ(out["failed"]["reason"], "submit_failed");
  EXPECT_EQ(out["failed"]["error"], "composer busy");
  // The agent is disposed of even when its submit threw.
  EXPECT_EQ(out["failedCalls"].back(), nlohmann::json::parse(R"({"dispose":"c1"})"));
  EXPECT_EQ(out["active"], "c1");
  // The header of c1 has an empty name, so the trimmed title value stands in for it.
  EXPECT_EQ(out["metaTitle"],
            nlohmann::json::parse(R"({"composerId":"c1","senderName":"Word title"})"));
  // Here the id was passed as the plain string " c2 "; both it and the name " Named " are trimmed.
  EXPECT_EQ(out["metaName"]["senderName"], "Named");
  EXPECT_EQ(out["metaUnknown"], nlohmann::json::parse(R"({"composerId":"c9","senderName":""})"));
  // A number is no usable id, and the answer is then the same shape with empty strings.
  EXPECT_EQ(out["metaEmpty"], nlohmann::json::parse(R"({"composerId":"","senderName":""})"));
  // The harness asks for this before it calls Prompt, so no submit handler has been registered
  // yet. Moving the Prompt call up would change this answer.
  EXPECT_EQ(out["draftMissing"]["reason"], "active_draft_submit_handler_missing");
  EXPECT_EQ(
      out["draftMismatch"],
      nlohmann::json::parse(
          R"({"ok":false,"reason":"active_draft_text_mismatch","observedText":"draft one"})"));
  // The count was taken right after the mismatch, because the submitted array itself is filled by
  // the later successful run.
  EXPECT_EQ(out["submittedAfterMismatch"], 0);
  // The expected text "  draft one " matches the draft once its outer spaces are trimmed.
  EXPECT_EQ(
      out["draftOk"],
      nlohmann::json::parse(
          R"({"ok":true,"method":"active_draft_trigger_submit","observedText":"draft one"})"));
  EXPECT_EQ(out["submitted"], nlohmann::json::parse(R"([{"text":"draft one"}])"));
}

// Loads the patched agent-exec module as the extension host does (twice, to see the guard),
// activates and deactivates it and prints what ran and what the loader reported.
constexpr const char* kLoaderHarness = R"JS(
const fs = require("fs"), Module = require("module");
const [file] = process.argv.slice(2);
const errors = [];
console.error = (...parts) => errors.push(parts.join(" "));
const load = () => { const m = new Module(file); m.filename = file; m.paths = []; m._compile(fs.readFileSync(file, "utf8"), file); return m.exports; };
(async () => {
  const ext = load();
  const again = load();
  const context = { name: "ctx" };
  const activated = await ext.activate(context);
  const deactivated = await ext.deactivate();
  console.log(JSON.stringify({ activated, deactivated, secondIsPlain: again.activate.toString().includes("cursor activate"),
    calls: globalThis.agentExecCalls, errors }));
})().catch(e => { console.log("HARNESS FAILED " + (e && e.stack || e)); process.exit(3); });
)JS";

// Two runs share one patched module: the first finds two complete bridges and one without an entry
// file, the second finds no extensions folder. In both runs Cursor's own activation has to return
// its normal result.
TEST(WorkbenchNode, BridgeLoaderStartsTheNewestBridgeAfterCursor) {
  TempDir dir;
  InstallerHelperLog log = open_helper_log(dir.path() / "logs", {}, "test");
  const fs::path main = dir / "main.js";
  write_file(main, testing::agent_exec_bundle());
  append_marked_snippet(main, kCursorBridgeLoaderMarker, cursor_bridge_loader_text(),
                        kCursorBridgeLoaderLabel, log);
  ASSERT_EQ(run_process("node", {"--check", main.string()}).exit_code, 0);
  write_file(dir / "harness.js", kLoaderHarness);

  const fs::path extensions = dir / "home" / ".cursor" / "extensions";
  auto bridge = [&](const std::string& folder, const std::string& body) {
    fs::create_directories(extensions / folder / "out");
    write_file(extensions / folder / "out" / "extension.js", body);
  };
  // The fake bridge writes to the same global list as the fixture's own activate and deactivate,
  // so one array shows the order across both modules.
  const std::string recorder =
      "exports.activate=async c=>globalThis.agentExecCalls.push('bridge VERSION activate '+c.name);"
      "exports.deactivate=()=>{globalThis.agentExecCalls.push('bridge VERSION deactivate')};";
  auto versioned = [&](const std::string& version) {
    std::string text = recorder;
    // The search restarts at the beginning after each replacement, so a version that itself
    // contained the placeholder would loop forever.
    for (std::size_t at = text.find("VERSION"); at != std::string::npos;
         at = text.find("VERSION")) {
      // 7 is the length of the placeholder VERSION.
      text.replace(at, 7, version);
    }
    return text;
  };
  bridge("tamrel.tamrel-cursor-bridge-0.9.0", versioned("0.9.0"));
  bridge("tamrel.tamrel-cursor-bridge-1.0.0", versioned("1.0.0"));
  // The highest version lacks its entry file, so the loader has to pass over it and settle on
  // 1.0.0.
  fs::create_directories(extensions / "tamrel.tamrel-cursor-bridge-2.0.0");  // no out/extension.js

  // HOME points into the temporary folder and USERPROFILE is emptied, so bridges installed for the
  // user who runs the test stay out of the result.
  const auto run =
      run_process_with_environment("node", {(dir / "harness.js").string(), main.string()},
                                   {{"HOME", (dir / "home").string()}, {"USERPROFILE", ""}});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const auto out = nlohmann::json::parse(run.output);
  EXPECT_EQ(out["activated"], "cursor-result");
  EXPECT_EQ(out["deactivated"], "cursor-done");
  // The second load's activate still shows the fixture's own source text, which a wrapper around
  // it would not.
  EXPECT_TRUE(out["secondIsPlain"]) << "the guard lets the loader wrap once per process";
  // The bridge starts after Cursor and stops before it, and 0.9.0 does not appear at all.
  EXPECT_EQ(out["calls"], nlohmann::json::parse(R"(["cursor activate ctx",
    "bridge 1.0.0 activate ctx", "bridge 1.0.0 deactivate", "cursor deactivate"])"));
  // The incomplete 2.0.0 folder is passed over without a report.
  EXPECT_EQ(out["errors"], nlohmann::json::array());

  fs::remove_all(extensions);
  const auto missing =
      run_process_with_environment("node", {(dir / "harness.js").string(), main.string()},
                                   {{"HOME", (dir / "home").string()}, {"USERPROFILE", ""}});
  ASSERT_EQ(missing.exit_code, 0) << missing.output;
  const auto reported = nlohmann::json::parse(missing.output);
  EXPECT_EQ(reported["activated"], "cursor-result");
  // A missing bridge is reported once, though the module was loaded twice and both activated and
  // deactivated.
  ASSERT_EQ(reported["errors"].size(), 1u);
  EXPECT_EQ(reported["errors"][0],
            "[Tamrel Cursor bridge loader] bridge module not found: " + extensions.string());
}

}  // namespace
}  // namespace tamrel
