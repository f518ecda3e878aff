// Small Copilot bundles written from the shapes the VS Code and Copilot CLI patches look for:
// the agent host's session with its live send, the Copilot SDK's MCP Apps tool call, and the
// Copilot CLI's MCP tool-call interceptor. Each runs under Node as it stands.
#pragma once

#include <string>

namespace tamrel::testing {

// Defines `AgentHost.CopilotAgentSession(sessionId, sessionUri, wrapper, databaseRef)`, whose
// `sendRequest(e, a, o)` applies the mode and sends through `wrapper.session.send`; a second,
// weaker send sits in `resend`.
std::string agent_host_bundle();

// Defines `CopilotSdk.McpAppsBridge(client)`, whose `callMcpAppTool(server, tool, args,
// options)` calls `client.callTool`; `parameters` is the definition's parameter list.
std::string copilot_sdk_bundle(const std::string& parameters = "e,t,a,o");

// Defines `CopilotCli.Session`, whose `createMcpToolCallInterceptor()` runs the native hook
// call through the bundle's own `fat` (which records its runner and emitter arguments in
// `globalThis.hookRuns`) and `x`, followed by `sendTelemetry`.
std::string copilot_cli_app_js();

}  // namespace tamrel::testing
