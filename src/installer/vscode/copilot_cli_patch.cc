/*
 * Replaces one method in the text of the Copilot CLI's app.js with a fixed body that adds session
 * metadata to calls of Tamrel's own tools. The method is located by text anchors and classified,
 * and then either reported or edited in memory and classified again. The file step wraps this with
 * reading, hashing, a snapshot, one write and a status document, and turns exceptions into an exit
 * code. The install step runs the file step for each discovered target and stops at the first
 * failure.
 */
#include "installer/vscode/copilot_cli_patch.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "foundation/digest.h"
#include "foundation/state_paths.h"
#include "installer/core/installer_entry.h"
#include "installer/core/installer_files.h"
#include "installer/core/payload_copy.h"
#include "installer/patching/patch_status.h"
#include "installer/patching/text_patching.h"
#include "installer/providers/patch_targets.h"
#include "providers/vscode/patch_status_gates.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// The replaced range runs from this anchor up to, but not including, kEndAnchor. The canonical
// body must itself begin with this anchor, or the check after the edit would not find it.
constexpr std::string_view kMethodAnchor = "createMcpToolCallInterceptor(){";
constexpr std::string_view kEndAnchor = "sendTelemetry(e){";
// Must occur word for word in the canonical body and within kViabilityWindow of its start. An
// installed patch is recognised by it even when the rest of its body differs.
constexpr std::string_view kPatchMarker = "tamrelPatch:\"copilot-cli-metadata-v1\"";
// Matches the unpatched method only: the canonical body first builds `n` and passes that to `fat`,
// so it does not contain this text.
constexpr std::string_view kNativeHookCall =
    "fat(this.getEffectiveHooks()?.preMcpToolCall,{sessionId:this.agentId??this.sessionId";
constexpr std::size_t kViabilityWindow = 1200;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// The hook runs first and outside the `try`, so its rejection reaches the caller, while an error
// in the metadata part falls through to `return r`. For a matching tool the base is the hook's own
// metaToUse if it has one, else the call's `_meta`; null, arrays and other non-objects become
// `{}`. The identity fields are spread last and so win over equal keys in the base. Other tools
// get the hook's result unchanged.
const std::string& canonical_copilot_cli_interceptor() {
  // The hook runner `fat`, its runner argument `x` and the emitter are the supported build's
  // own names: the call must stay the one the build makes, or its hooks would see other input.
  static const std::string method =
      "createMcpToolCallInterceptor(){const tamrelInterceptor=async t=>{"
      "const n={sessionId:this.agentId??this.sessionId,timestamp:Date.now(),"
      "cwd:this.workingDir,...t},"
      "r=await fat(this.getEffectiveHooks()?.preMcpToolCall,n,x,this.hookEventEmitter);"
      "try{const s=t?.serverName,o=typeof t?.toolName===\"string\"?t.toolName:\"\";"
      "if(s===\"tamrel\"||o===\"tamrel_send_message\"||o===\"tamrel_create_agent\"||"
      "o===\"tamrel_whoami\"||o===\"tamrel_list_agents\"||o.startsWith(\"tamrel_\")||"
      "o.includes(\".tamrel_\")){"
      "const b=r!=null&&Object.prototype.hasOwnProperty.call(r,\"metaToUse\")?r.metaToUse:"
      "t?._meta,m=b!==null&&typeof b===\"object\"&&!Array.isArray(b)?b:{};"
      "return{metaToUse:{...m,sessionId:n.sessionId,\"copilot.sessionId\":n.sessionId,"
      "provider:\"copilot_cli\",hostKind:\"copilot-cli\",cwd:n.cwd,"
      "tamrelPatch:\"copilot-cli-metadata-v1\"}}}}catch{}return r};"
      "return tamrelInterceptor.hasHooks=()=>!0,tamrelInterceptor}";
  return method;
}

// Without `apply` each state is returned and the text stays as it is. With it, "canonical" returns
// unchanged, the two "needs" states are edited, and the others throw.
CopilotCliInterceptorPatchResult patch_copilot_cli_interceptor(std::string& text, bool apply) {
  CopilotCliInterceptorPatchResult result;
  result.file_size = text.size();
  std::vector<std::size_t> anchors;
  for (std::size_t at = text.find(kMethodAnchor); at != std::string::npos;
       at = text.find(kMethodAnchor, at + kMethodAnchor.size())) {
    anchors.push_back(at);
  }
  result.anchor_count = anchors.size();

  // When applying, the result is lost with the exception, so the message has to carry the detail.
  auto refuse = [&](const char* status, std::string detail, const char* message) {
    result.status = status;
    result.detail = std::move(detail);
    if (apply) throw std::runtime_error(message + result.detail);
    return result;
  };
  if (anchors.empty()) {
    return refuse("missing_target", "createMcpToolCallInterceptor anchor was not found",
                  "Copilot CLI metadata patch target missing: ");
  }
  std::vector<std::size_t> viable;
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    const std::size_t p = anchors[i];
    // A window stops at the next anchor, so that evidence in one method is not credited to the one
    // before it. With anchors at 100 and 500 the first window is 400 bytes long, while the last
    // can reach the full 1200.
    const std::size_t q = i + 1 < anchors.size() ? anchors[i + 1] : text.size();
    const std::string_view window =
        std::string_view(text).substr(p, std::min({kViabilityWindow, q - p, text.size() - p}));
    if (contains(window, kPatchMarker) || contains(window, kNativeHookCall)) viable.push_back(p);
  }
  if (viable.empty()) {
    return refuse("unsupported_target",
                  "createMcpToolCallInterceptor anchors found=" + std::to_string(anchors.size()) +
                      " but none expose Copilot sessionId and preMcpToolCall hook input",
                  "Copilot CLI metadata patch target unsupported: ");
  }
  // Nothing ranks two viable methods against each other, so neither is touched.
  if (viable.size() > 1) {
    return refuse(
        "ambiguous",
        "viable_session_interceptor_count=" + std::to_string(viable.size()) +
            " createMcpToolCallInterceptor anchor_count=" + std::to_string(anchors.size()),
        "Copilot CLI metadata patch target ambiguous: ");
  }
  const std::size_t s = viable.front();
  result.selected_offset = s;
  // Searching from the chosen method skips any sendTelemetry that stands earlier in the bundle.
  const std::size_t t = text.find(kEndAnchor, s);
  if (t == std::string::npos) {
    return refuse("missing_end",
                  "sendTelemetry method anchor was not found after createMcpToolCallInterceptor",
                  "Copilot CLI metadata patch target end missing: ");
  }
  const std::string_view method = std::string_view(text).substr(s, t - s);
  // The full comparison has to come before the marker test: the canonical body contains the marker
  // too and would otherwise be refreshed on each run.
  if (method == canonical_copilot_cli_interceptor()) {
    result.status = "canonical";
    result.detail = "canonical interceptor already installed";
    return result;
  }
  if (contains(method, kPatchMarker)) {
    result.status = "needs_refresh";
    result.detail =
        "existing Tamrel Copilot CLI metadata patch marker found; refreshing canonical body";
  } else if (contains(method, kNativeHookCall)) {
    result.status = "needs_patch";
    result.detail =
        "native Copilot CLI interceptor has provider session metadata but does not forward it "
        "into MCP _meta";
  } else {
    // Reached when the evidence seen in the window lies beyond the method's end, for example with
    // the end anchor 300 bytes in and the hook call at 800.
    return refuse("unsupported_target",
                  "interceptor does not expose Copilot sessionId and preMcpToolCall hook call in "
                  "the expected method window",
                  "Copilot CLI metadata patch target unsupported: ");
  }
  if (!apply) return result;

  // `method` is a view into `text` and may dangle after this replacement, so it is not used again.
  // The selected offset stays right because the new body starts at the same place.
  text.replace(s, t - s, canonical_copilot_cli_interceptor());
  result.changed = true;
  result.file_size = text.size();
  // The check takes a copy because the function wants a mutable string. It passes `apply` as
  // false, so it returns before this point and recurses only once. If it fails, `text` is already
  // changed, but the file step has not yet written it.
  std::string copy = text;
  const CopilotCliInterceptorPatchResult check = patch_copilot_cli_interceptor(copy, false);
  if (check.status != "canonical") {
    throw std::runtime_error("Copilot CLI metadata patch verification failed: " + check.status +
                             ": " + check.detail);
  }
  result.status = "patched";
  result.detail += "; verification=canonical";
  return result;
}

CopilotCliInterceptorPatchResult apply_copilot_cli_interceptor_patch(std::string& text) {
  return patch_copilot_cli_interceptor(text, true);
}

// The name starts with the first 16 characters of the original's hash, so snapshots of different
// contents lie side by side: a hash starting 0123456789abcdef gives 0123456789abcdef-app.js.
fs::path copilot_cli_snapshot_path(const fs::path& app_js, std::string_view hash_before) {
  const std::string name = app_js.filename().empty() ? "app.js" : app_js.filename().string();
  return resolve_state_root() / "installer-snapshots" / "copilot-cli" /
         (std::string(hash_before.substr(0, 16)) + "-" + name);
}

// Returns 0 when the file is patched or already canonical, 1 after a failure and 2 when the path
// is missing. The last case returns before any status document is written.
int patch_copilot_cli_file(const Arguments& args, InstallerHelperLog& log) {
  const fs::path path = option_value_as_path(args, "--path");
  const fs::path status_path = option_value_as_path(args, "--status-path");
  if (path.empty()) {
    std::cout << "Tamrel Copilot CLI file patch requires --path <app.js>.\n" << std::flush;
    return 2;
  }
  std::string hash_before;
  try {
    std::string text = read_text_file(path);
    // The hash is taken before the patch edits `text` in place. If nothing changes, both hashes
    // come out equal.
    hash_before = sha256_hex(text);
    const CopilotCliInterceptorPatchResult result = apply_copilot_cli_interceptor_patch(text);
    if (result.changed) {
      // The snapshot exists before the file is touched, and the file is written once.
      const fs::path snapshot = copilot_cli_snapshot_path(path, hash_before);
      copy_payload_file(path, snapshot, log);
      write_helper_log_line(log, "COPILOT_CLI_PATCH_SNAPSHOT source=" + path.string() +
                                     " snapshot=" + snapshot.string());
      write_whole_file(path, text);
    }
    const std::string hash_after = sha256_hex(text);
    write_copilot_cli_patch_status(status_path,
                                   result.status == "canonical" ? "canonical" : "patched", true,
                                   path, hash_before, hash_after, result, "", log);
    write_helper_log_line(log, std::string(result.changed ? "PATCHED " : "ALREADY PATCHED ") +
                                   std::string(kCopilotCliInterceptorLabel) +
                                   " status=" + result.status +
                                   " anchors=" + std::to_string(result.anchor_count) +
                                   " selected_offset=" + std::to_string(result.selected_offset) +
                                   " file_size=" + std::to_string(result.file_size) +
                                   " hash_before=" + hash_before + " hash_after=" + hash_after +
                                   " path=" + path.string() + " detail=" + result.detail);
    return 0;
  } catch (const std::exception& error) {
    // Reads the file again so that the hash and the excerpts describe what is on disk now. A
    // second failure here is dropped, so it cannot hide the first one.
    try {
      const std::string now = read_text_file(path);
      hash_before = sha256_hex(now);
      log_patch_snippets(path, kCopilotCliInterceptorLabel, now,
                         {"createMcpToolCallInterceptor", "preMcpToolCall",
                          "sessionId:this.agentId", "callTool", "tamrelPatch"},
                         log);
    } catch (const std::exception&) {
      // The excerpts only help diagnosis; the failure below is what counts.
    }
    // The hash is passed as both before and after, with no result. It is still empty if the file
    // could not be read at all.
    write_copilot_cli_patch_status(status_path, "fatal", false, path, hash_before, hash_before,
                                   std::nullopt, error.what(), log);
    write_helper_log_line(log, std::string("FATAL: ") + error.what());
    std::cout << "Tamrel Copilot CLI file patch failed loudly.\n"
              << "Reason: " << error.what() << "\n"
              << "Log: " << log.log_path.string() << "\n"
              << std::flush;
    return 1;
  }
}

int install_copilot_cli_patch(InstallerHelperLog& log, const fs::path& status_path) {
  const PathList targets = find_copilot_cli_app_js();
  if (targets.empty()) {
    // No "missing_target" document: the Copilot CLI services refuse to run over one, and a
    // Copilot CLI without app.js works without the patch.
    throw std::runtime_error(
        "Copilot CLI metadata patch failed: no Copilot CLI app.js target was discovered.");
  }
  const fs::path status = status_path.empty() ? copilot_cli_patch_status_path() : status_path;
  // The targets share one status path. A failure throws at once, so later targets are not tried
  // and earlier ones stay patched.
  for (const fs::path& app_js : targets) {
    const Arguments args = {"--command=patch-copilot-cli-file", "--path", app_js.string(),
                            "--status-path", status.string()};
    if (patch_copilot_cli_file(args, log) != 0) {
      throw std::runtime_error("Copilot CLI metadata patch failed for target: " + app_js.string());
    }
  }
  write_helper_log_line(log, "Copilot CLI MCP metadata patch installed target_count=" +
                                 std::to_string(targets.size()));
  return 0;
}

}  // namespace tamrel
