// Small Cursor bundles written from the shapes the patchers look for: a workbench with the
// "openAgentById" registration, the three service calls and the prompt's submit callback, and
// an MCP process with the tool-service forwarding and callToolForUI. Both run under Node.
#pragma once

#include <cstddef>
#include <string>

namespace tamrel::testing {

struct WorkbenchShape {
  std::string registrar = "Cmd.reg";
  std::string repository = "Rp";
  std::string emitter = "Em";
  std::string active_agent = "Act";
  std::string handler = "hS";
  std::string prompt_ref = "pR";
};

// Defines `Cmd.registered` (every registered descriptor) and `Prompt(props)`, whose run
// refreshes the submit hook; `props.input` offers getSubmitData, `props.onSubmit` receives it.
std::string workbench_bundle(const WorkbenchShape& shape = {});

// The MCP process bundle in its original state: `McpClient` calls `Tools.callToolForUI` with a
// request whose tool call goes through `Tools.connectionManager.callTool`.
std::string mcp_process_bundle();

// The agent-exec extension's main module: exports activate and deactivate through getters, as
// bundlers write them; each call is recorded in `globalThis.agentExecCalls`.
std::string agent_exec_bundle();

// The shapes on one line in the middle of about `size` bytes of near misses of every shape
// (calls, literals and fragments that a matcher has to look at and reject), as a minified
// bundle of megabytes is.
std::string padded_bundle(const std::string& shapes, std::size_t size);

}  // namespace tamrel::testing
