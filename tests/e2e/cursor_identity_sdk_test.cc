// A tool call made through the patched Cursor MCP process code reaches `tamrel mcp-server`
// through the official MCP SDK client with the calling composer's id and title in `_meta`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "installer/cursor/mcp_structural_patch.h"
#include "support/cursor_bundle_fixtures.h"
#include "support/temp_dir.h"

namespace tamrel::testing {
namespace {

namespace fs = std::filesystem;

// Loads the patched bundle, answers the title lookup like the workbench command does, and
// sends the tool call the bundle builds through the SDK client.
constexpr const char* kHarness = R"JS(
const fs = require("fs"), vm = require("vm"), { createRequire } = require("module");
const [sdkDir, tamrel, bundle] = process.argv.slice(2);
const sdk = createRequire(sdkDir + "/package.json");
const { Client } = sdk("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = sdk("@modelcontextprotocol/sdk/client/stdio.js");
(async () => {
  const transport = new StdioClientTransport({ command: tamrel, args: ["mcp-server", "--host", "cursor"],
    env: process.env, stderr: "inherit" });
  const client = new Client({ name: "cursor-mcp-process", version: "1.0.0" });
  await client.connect(transport);
  const { Tools, McpClient } = vm.runInContext(fs.readFileSync(bundle, "utf8") + "\n;({Tools, McpClient})",
    vm.createContext({}));
  const lookups = [];
  const deps = { toolNameMap: new Map(), executeCommand: async (command, arg) => {
    lookups.push([command, arg]); return { senderName: "  Composer Title  " }; } };
  let sent;
  const tools = new Tools(deps, { callTool: (request) => { sent = request; return client.callTool(request); } });
  const result = await new McpClient(tools).run({ toolCallId: "tc-1", composerId: "0f8fad5b-d9cb-469f-a165-70867728950e" },
    "tamrel_whoami", {}, undefined);
  console.log(JSON.stringify({ meta: sent._meta, lookups,
    whoami: result.content.map((item) => item.text).join("\n") }));
  await client.close();
})().catch((e) => { console.log("HARNESS FAILED " + (e && e.stack || e)); process.exit(3); });
)JS";

// The harness prints one JSON object with three results, and each is checked on its own: the
// `_meta` the bundle built, the title lookups it made, and the answer the server gave. The last
// one shows that the metadata also survived the SDK client and the stdio transport, which the
// first alone would not prove.
TEST(CursorIdentitySdk, PatchedToolCallCarriesTheComposerToTheServer) {
  const fs::path sdk_dir = source_dir() / "tests" / "mcp_sdk";
  ASSERT_TRUE(fs::is_directory(sdk_dir / "node_modules" / "@modelcontextprotocol"))
      << "the SDK is installed by scripts/setup.sh (npm ci in tests/mcp_sdk)";
  TempDir dir;
  std::string bundle = mcp_process_bundle();
  // The patch edits the string in place, so it has to run before the write: the harness evaluates
  // the file on disk.
  patch_cursor_structural_metadata_text(bundle);
  write_file(dir / "mcpProcessMain.js", bundle);
  write_file(dir / "harness.js", kHarness);
  // The argument order must match the harness's `[sdkDir, tamrel, bundle]`. It passes its own
  // environment on to the server, so LOCALAPPDATA reaches that process too.
  const auto run = run_process_with_environment(
      "node",
      {(dir / "harness.js").string(), sdk_dir.string(), tamrel_program().string(),
       (dir / "mcpProcessMain.js").string()},
      {{"LOCALAPPDATA", dir.path().string()}});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The server's inherited stderr may come before the result, so parsing starts at the last
  // `{"meta"`. That key is first because the harness lists it first.
  const nlohmann::json out =
      nlohmann::json::parse(run.output.substr(run.output.rfind("{\"meta\"")));
  // The whole object is compared, so an extra key fails as well. The lookup answers "  Composer
  // Title  ", so the expected name also proves the trimming.
  EXPECT_EQ(out["meta"], nlohmann::json::parse(R"({"progressToken":"tc-1",
    "cursor.composerId":"0f8fad5b-d9cb-469f-a165-70867728950e","composerId":"0f8fad5b-d9cb-469f-a165-70867728950e","senderName":"Composer Title",
    "provider":"cursor","hostKind":"cursor"})"));
  // The outer array has one entry: a second lookup for the same call would fail here.
  EXPECT_EQ(
      out["lookups"],
      nlohmann::json::parse(
          R"([["glass.tamrelGetAgentMetadata",{"composerId":"0f8fad5b-d9cb-469f-a165-70867728950e"}]])"));
  EXPECT_EQ(out["whoami"],
            "Current Cursor sender: Composer Title\nComposer ID: cursor:composer:"
            "0f8fad5b-d9cb-469f-a165-70867728950e");
}

}  // namespace
}  // namespace tamrel::testing
