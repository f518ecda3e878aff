/*
 * Builds JavaScript source text for the patchers' tests. Three functions each return a small
 * bundle that keeps the call shapes a patcher searches for and enough code around them to run.
 * padded_bundle() takes such a text and buries it among fragments that nearly match, to test the
 * search on large input. Nothing is shared between the calls, so each result depends on its
 * arguments alone.
 */
#include "support/cursor_bundle_fixtures.h"

namespace tamrel::testing {

// The shape's names are spliced in wherever the identifier is declared or used: a repository of
// "Xa" gives both the declaration of Xa and t.get(Xa). Cmd, useCb and Prompt keep fixed names, so
// another registrar must still be callable in the finished script. When run, the registered
// command emits nothing for an agent without a header, and triggerSubmit passes the prompt's
// submit data to onSubmit.
std::string workbench_bundle(const WorkbenchShape& s) {
  return "\"use strict\";var " + s.repository + "=\"repoService\"," + s.emitter +
         "=\"emitterService\"," + s.active_agent +
         "=\"activeService\";\n"
         "var Cmd={registered:[],reg(d){this.registered.push(d);return d}};"
         "function useCb(f,deps){return f}\n" +
         s.registrar +
         "({id:\"openAgentById\",title:\"Open Agent by ID\",icon:\"link\",run:(t,e)=>{if(!t.get(" +
         s.repository + ").getAgentHeader(e))return;t.get(" + s.emitter +
         ").emit({type:\"selectAgentRequested\",payload:{agentId:e}})}});\n"
         "function activeId(t){return t.get(" +
         s.active_agent +
         ").getActiveAgentId()}\n"
         "function Prompt(props){const busy={current:!1};const " +
         s.prompt_ref + "={current:props.input};const sub=d=>props.onSubmit(d);const " + s.handler +
         "=useCb(()=>{if(busy.current)return;const d=" + s.prompt_ref +
         ".current?.getSubmitData?.();d&&sub(d)},[" + s.prompt_ref +
         ",sub]);return{triggerSubmit:" + s.handler + ",other:1}}\n";
}

// The tool call id travels from run() through callToolForUI into the progressToken of the request.
// The closing braces inside the string and the comment are there for matchers that count braces:
// one that does not skip them would end the method too early.
std::string mcp_process_bundle() {
  return "\"use strict\";\n"
         "class ToolService{constructor(m){this.connectionManager=m}"
         "async callTool(r){return this.connectionManager.callTool(r.identifier,r.toolName,r.args,"
         "{toolCallId:r.toolCallId,useLeaseElicitation:r.useLeaseElicitation,correlationId:r."
         "correlationId,callerWindowId:r.callerWindowId,callerWorkspaceId:r.callerWorkspaceId})}}\n"
         "class Tools{constructor(deps,client){this.deps=deps;this.client=client}"
         "async callToolForUI(e,t,n,i){const m=this.deps.toolNameMap.get(e)||e;"
         "const note=\"a } in a string\";/* a } in a comment */"
         "return this.client.callTool({name:m,arguments:t,_meta:{progressToken:n}},i)}}\n"
         "class McpClient{constructor(tools){this.tools=tools}"
         "run(r,a,s,o){return this.tools.callToolForUI(a,s,r.toolCallId,o)}}\n";
}

// The call list lives on globalThis and is reused if it exists, so calls recorded there by other
// code keep their order with these. The exports have getters and no setters, and are not
// configurable, so plain assignment cannot replace them.
std::string agent_exec_bundle() {
  return "\"use strict\";const calls=globalThis.agentExecCalls||(globalThis.agentExecCalls=[]);\n"
         "function activate(context){calls.push(\"cursor activate \"+context.name);return "
         "\"cursor-result\"}\n"
         "function deactivate(){calls.push(\"cursor deactivate\");return \"cursor-done\"}\n"
         "Object.defineProperty(exports,\"activate\",{enumerable:true,get:()=>activate});\n"
         "Object.defineProperty(exports,\"deactivate\",{enumerable:true,get:()=>deactivate});";
}

std::string padded_bundle(const std::string& shapes, std::size_t size) {
  // Each fragment begins like a wanted shape and then breaks off or differs, such as the bare
  // "openAgentById" literal with no registration around it. Some leave brackets open, so a padded
  // bundle is text to search and not a script to run.
  static const std::string kNearMisses =
      "var q=s.get(Q1).getActive;w.get(Q2);return 0;d.getSubmitData?.();"
      "x=y(()=>{if(z.current)return;};this.connectionManager.callTool(k.identifier,k.args);"
      "async x;_meta:{ token:1};const c=this.deps;t.callToolForUI;"
      "try{return a=await b.call(1)}catch{}\"openAgentById\";";
  std::string one_line = shapes;
  // Joining the lines works because the bundles here use no line comments, which would swallow the
  // rest of the text.
  for (char& c : one_line) {
    if (c == '\n') c = ' ';
  }
  std::string pad;
  while (pad.size() * 2 + one_line.size() < size) pad += kNearMisses;
  // The same padding stands on both sides, which keeps the shapes in the middle. With 1000 bytes
  // of shapes and a size of 5000, each side grows to at least 2000 bytes. The size is thus a lower
  // bound, passed by less than two rounds of fragments; shapes that already reach it get no
  // padding.
  return pad + one_line + pad;
}

}  // namespace tamrel::testing
