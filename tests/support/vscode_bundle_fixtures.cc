/*
 * Each function returns JavaScript that binds one global to the result of an immediately called
 * arrow function, which exposes a single class. The C++ literals are joined without separators, so
 * a space needed between two tokens has to stand inside a literal.
 */
#include "support/vscode_bundle_fixtures.h"

namespace tamrel::testing {

// The comma expression in sendRequest finishes applyMode before the send starts. An empty or
// missing attachment list is sent as undefined.
std::string agent_host_bundle() {
  return "var AgentHost=(()=>{class CopilotAgentSession{"
         "constructor(sessionId,sessionUri,wrapper,databaseRef){this.sessionId=sessionId;"
         "this.sessionUri=sessionUri;this._wrapper=wrapper;this._databaseRef=databaseRef}"
         "async applyMode(o){this.mode=o}"
         "async sendRequest(e,a,o){return await this.applyMode(o),await "
         "this._wrapper.session.send({prompt:e,attachments:a?.length?a:void 0})}"
         "async resend(r){return await this._wrapper.session.send(r)}}"
         "return{CopilotAgentSession}})();\n";
}

// The body uses t and a by name, so a caller's own parameter list must declare both, and must not
// declare r or c, which the body declares itself.
std::string copilot_sdk_bundle(const std::string& parameters) {
  return "var CopilotSdk=(()=>{class McpAppsBridge{constructor(client){this.client=client}"
         "async callMcpAppTool(" +
         parameters +
         "){let r;const c=this.client;"
         "try{return r=await c.callTool({name:t,...a!==void 0?{arguments:a}:{}}),r}"
         "finally{this.last=t}}"
         "async run(t,a,o){return this.callMcpAppTool(\"apps\",t,a,o)}}"
         "return{McpAppsBridge}})();\n";
}

// The interceptor and its hasHooks look the hooks up when called, so hooks changed after creation
// count. Fields of t are spread last and override sessionId, timestamp or cwd.
std::string copilot_cli_app_js() {
  return "var CopilotCli=(()=>{const x={runner:\"hooks\"};"
         "async function "
         "fat(hook,input,runner,emitter){(globalThis.hookRuns=globalThis.hookRuns||[]).push("
         "{runner,emitter});return hook?hook(input):void 0}"
         "class Session{constructor(o){this.agentId=o.agentId;this.sessionId=o.sessionId;"
         "this.workingDir=o.workingDir;this.hooks=o.hooks;this.hookEventEmitter=o.emitter}"
         "getEffectiveHooks(){return this.hooks}"
         "createMcpToolCallInterceptor(){const e=async t=>fat(this.getEffectiveHooks()?."
         "preMcpToolCall,{sessionId:this.agentId??this.sessionId,timestamp:Date.now(),"
         "cwd:this.workingDir,...t},x,this.hookEventEmitter);return e.hasHooks=()=>!!this."
         "getEffectiveHooks()?.preMcpToolCall,e}"
         "sendTelemetry(e){return e}}"
         "return{Session}})();\n";
}

}  // namespace tamrel::testing
