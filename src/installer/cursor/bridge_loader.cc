/*
 * Supplies the JavaScript that wraps an extension's module.exports so that a second extension
 * starts and stops along with it. The text is constant; it is evaluated only by the extension host
 * that loads the file it was appended to.
 */
#include "installer/cursor/bridge_loader.h"

namespace tamrel {

// The exports are replaced by an object that inherits the originals: bundlers often export
// through getters, which cannot be assigned. Cursor's own activation errors stay Cursor's;
// everything the loader itself does is caught and reported.
std::string_view cursor_bridge_loader_text() {
  // The global flag makes a second copy in the same host return at once. Cursor's activate is
  // awaited first and its result is what callers get, whether or not a bridge is found. Folders
  // are tried in reverse name order until one has out/extension.js. The module is remembered
  // before its activate runs, so deactivate can reach it even after a failed start; it is stopped
  // before Cursor's own deactivate.
  static constexpr std::string_view kText = R"JS(
;(()=>{const flag="TAMREL_CURSOR_AGENT_EXEC_BRIDGE_LOADER_V1";if(globalThis[flag])return;globalThis[flag]=true;
const report=(reason,detail)=>{try{console.error("[Tamrel Cursor bridge loader] "+reason+": "+(detail&&detail.stack?detail.stack:detail))}catch{}};
const base=module.exports,keptActivate=base.activate,keptDeactivate=base.deactivate;let bridge=null;
const findBridge=()=>{const fs=require("fs"),path=require("path");const home=process.env.USERPROFILE||process.env.HOME;if(!home)return{file:null,root:"(no home folder)"};
const root=path.join(home,".cursor","extensions");if(!fs.existsSync(root))return{file:null,root};const names=fs.readdirSync(root,{withFileTypes:true}).filter(e=>e.isDirectory()&&e.name.startsWith("tamrel.tamrel-cursor-bridge-")).map(e=>e.name).sort().reverse();
for(const name of names){const file=path.join(root,name,"out","extension.js");if(fs.existsSync(file))return{file,root}}return{file:null,root}};
const wrapped=Object.create(base);
Object.defineProperty(wrapped,"activate",{enumerable:true,value:async function(context){
const result=typeof keptActivate==="function"?await keptActivate.apply(this,arguments):undefined;
let found;try{found=findBridge()}catch(error){report("find failed",error);return result}
if(!found.file){report("bridge module not found",found.root);return result}
try{const loaded=require(found.file);bridge=loaded;if(typeof loaded.activate!=="function"){report("bridge module has no activate function",found.file);return result}await loaded.activate(context)}catch(error){report("activation failed",error)}
return result}});
Object.defineProperty(wrapped,"deactivate",{enumerable:true,value:async function(){
if(bridge&&typeof bridge.deactivate==="function"){try{await bridge.deactivate()}catch(error){report("deactivate failed",error)}}
return typeof keptDeactivate==="function"?await keptDeactivate.apply(this,arguments):undefined}});
module.exports=wrapped})();
)JS";
  // The view points into static storage, so it stays valid for the life of the process.
  return kText;
}

}  // namespace tamrel
