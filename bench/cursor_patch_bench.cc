// The Cursor patch over one-line bundles of 1, 8 and 32 MB: every bundle matcher, the MCP
// metadata patch and the workbench patch of a file, and one whole installation with its
// verification and status document; and the VS Code agent host and Copilot SDK patches over
// bundles of the same sizes. The time should grow linearly with the size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "foundation/text.h"
#include "installer/core/installer_files.h"
#include "installer/cursor/active_draft_hook.h"
#include "installer/cursor/mcp_structural_patch.h"
#include "installer/cursor/target_patch.h"
#include "installer/cursor/workbench_commands.h"
#include "installer/patching/bundle_expressions.h"
#include "installer/vscode/agent_host_patch.h"
#include "support/cursor_bundle_fixtures.h"
#include "support/vscode_bundle_fixtures.h"

namespace {

using namespace tamrel;
namespace fs = std::filesystem;

std::size_t megabytes(const benchmark::State& state) {
  // The benchmark's argument is in units of 2^20 bytes: 8 gives 8,388,608.
  return static_cast<std::size_t>(state.range(0)) << 20;
}

fs::path scratch_folder() {
  // The random id gives each call a folder of its own, so repeated calls of one benchmark function
  // never meet each other's files. The caller removes it.
  const fs::path dir = fs::temp_directory_path() / ("tamrel-cursor-bench-" + random_hex_id());
  fs::create_directories(dir);
  return dir;
}

void BM_BundleMatchers(benchmark::State& state) {
  // Both bundles are built before the loop, so the padding is not timed.
  const std::string workbench =
      testing::padded_bundle(testing::workbench_bundle(), megabytes(state));
  const std::string mcp = testing::padded_bundle(testing::mcp_process_bundle(), megabytes(state));
  // Kept in a local because the array below holds addresses: it has to live until the last
  // iteration.
  const BundleExpression mapped = mapped_tool_name_expression("e");
  const BundleExpression* expressions[] = {&active_agent_expression(),
                                           &event_emitter_expression_1(),
                                           &event_emitter_expression_2(),
                                           &agent_repository_expression(),
                                           &submit_hook_expression(),
                                           &tool_service_forwarding_expression(),
                                           &tool_service_forwarding_check_expression(),
                                           &call_tool_for_ui_definition_expression(),
                                           &call_tool_for_ui_caller_expression(),
                                           &mapped,
                                           &progress_token_meta_expression(),
                                           &client_call_unpatched_expression(),
                                           &client_call_patched_expression()};
  for (auto _ : state) {
    for (const auto* expression : expressions) {
      // Each of the 13 expressions goes over both bundles, also the one it has no shape in, which
      // makes 26 scans per iteration.
      benchmark::DoNotOptimize(all_matches(*expression, workbench).size());
      benchmark::DoNotOptimize(all_matches(*expression, mcp).size());
    }
  }
  // Each bundle counts once per iteration although 13 expressions scan it, so the rate shown is
  // that of the whole set, not of one expression.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(workbench.size() + mcp.size()));
}
BENCHMARK(BM_BundleMatchers)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_McpMetadataPatchFile(benchmark::State& state) {
  const fs::path dir = scratch_folder();
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "bench");
  const std::string original =
      testing::padded_bundle(testing::mcp_process_bundle(), megabytes(state));
  const fs::path file = dir / "mcpProcessMain.js";
  for (auto _ : state) {
    // The patch works on the file itself, so the unpatched bundle is written back before each
    // iteration, outside the timing. Without this, every iteration after the first would start
    // from a patched file.
    state.PauseTiming();
    write_whole_file(file, original);
    state.ResumeTiming();
    benchmark::DoNotOptimize(patch_cursor_structural_metadata(file, log).changed);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_McpMetadataPatchFile)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_WorkbenchPatchFile(benchmark::State& state) {
  const fs::path dir = scratch_folder();
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "bench");
  const std::string original =
      testing::padded_bundle(testing::workbench_bundle(), megabytes(state));
  const fs::path file = dir / "workbench.glass.main.js";
  for (auto _ : state) {
    state.PauseTiming();
    write_whole_file(file, original);
    state.ResumeTiming();
    // The five patches run one after another on the same file, each on what the ones before it
    // left. They take the path, not the text, so the file access of each is part of the time.
    patch_active_draft_submit_hook(file, log);
    patch_submit_to_agent_command(file, "", "", "", log);
    patch_get_active_agent_id_command(file, log);
    patch_get_agent_metadata_command(file, log);
    patch_submit_active_draft_command(file, log);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_WorkbenchPatchFile)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

// All three bundles of one installation at the given size, patched and verified.
void BM_PatchOneInstallation(benchmark::State& state) {
  const fs::path dir = scratch_folder();
  // Puts the process's state root inside the scratch folder, so that what is stored there stays
  // out of the user's own state and goes when the folder is removed.
  setenv("LOCALAPPDATA", (dir / "state").c_str(), 1);
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "bench");
  // Filled by position: the application folder first, then the three bundles, which lie directly
  // in it.
  CursorPatchTargets target{dir / "app", dir / "app" / "mcpProcessMain.js", dir / "app" / "main.js",
                            dir / "app" / "workbench.glass.main.js"};
  fs::create_directories(target.app_root);
  const std::string mcp = testing::padded_bundle(testing::mcp_process_bundle(), megabytes(state));
  const std::string workbench =
      testing::padded_bundle(testing::workbench_bundle(), megabytes(state));
  for (auto _ : state) {
    state.PauseTiming();
    write_whole_file(target.mcp_process_main, mcp);
    // This bundle is written at its fixture's own size whatever the argument; only the MCP and
    // workbench bundles are padded, so the time grows with those two.
    write_whole_file(target.agent_exec_main, testing::agent_exec_bundle());
    write_whole_file(target.workbench_glass_main, workbench);
    state.ResumeTiming();
    // The callback does nothing, so it adds no work of its own to the measured time.
    benchmark::DoNotOptimize(patch_cursor_target(
        target, [] {}, log));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PatchOneInstallation)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

// Near misses of the agent host and SDK shapes around the real ones: sends of other objects,
// wrapper fragments, calls of callMcpAppTool and tool calls of another form.
std::string padded_copilot_bundle(const std::string& shapes, std::size_t size) {
  static const std::string kNearMisses =
      "await this._wrapper.session.sendRaw;await this.applyMode(x);let tamrelMeta;}catch{}"
      "await(async()=>{let q=1})(),x.callMcpAppTool(a,b,c,d);callMcpAppTool(a){}"
      "try{return r=await c.callTool({name:t}),r}try{return r=await c.callTool({name:t,...a});";
  // Half of the padding, grown in whole copies until two halves and the shapes reach the size. The
  // result passes the size by less than two copies; shapes that already reach it come back without
  // padding. Equal halves put the real shapes in the middle, with near misses to reject on both
  // sides.
  std::string pad;
  while (pad.size() * 2 + shapes.size() < size) pad += kNearMisses;
  return pad + shapes + pad;
}

// Analysis, apply and the second pass of the session send patch over agentHostMain.js, and the
// same for the client-call patch over the SDK.
void BM_AgentHostPatch(benchmark::State& state) {
  const std::string host = padded_copilot_bundle(testing::agent_host_bundle(), megabytes(state));
  const std::string sdk = padded_copilot_bundle(testing::copilot_sdk_bundle(), megabytes(state));
  for (auto _ : state) {
    // Fresh copies let every iteration start from unpatched text. They are made inside the timed
    // loop, so copying both bundles is part of the figure.
    std::string host_text = host;
    std::string sdk_text = sdk;
    benchmark::DoNotOptimize(analyze_normal_session_patch(host_text, exact_session_wrapper()));
    benchmark::DoNotOptimize(apply_normal_session_patch(host_text, exact_session_wrapper()));
    // The order matters: the analysis sees the text before the patch, and this call gets the same
    // string after it. The SDK calls below follow the same order.
    benchmark::DoNotOptimize(verify_normal_session_patch(host_text, exact_session_wrapper()));
    benchmark::DoNotOptimize(analyze_mcp_apps_client_call(sdk_text));
    benchmark::DoNotOptimize(apply_mcp_apps_client_call_patch(sdk_text));
    benchmark::DoNotOptimize(verify_mcp_apps_client_call_patch(sdk_text));
  }
  // Counts each bundle once per iteration, though three calls go over it, so the rate is that of
  // analysis, apply and verification together.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(host.size() + sdk.size()));
}
BENCHMARK(BM_AgentHostPatch)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
