/*
 * Carries one operation to a VS Code bridge extension by way of a command file, a URI that
 * triggers the extension, and a result file. Both executors keep the same order: check the input,
 * make sure a bridge is ready, publish the command, ensure the registry, open the URI, then read
 * the answer. The random command id ties these steps together, since it names both files and is
 * what the URI hands over. The result record starts out as failed, and an early exit only adds its
 * error and evidence. The native executor settles which window owns the session before it wakes a
 * bridge; the copilot executor has no such step and can return before an answer exists.
 */
#include "providers/vscode/vscode_bridge_command.h"

#include "foundation/arguments.h"
#include "foundation/detached_start.h"
#include "foundation/directory_tree.h"
#include "foundation/file_publish.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "providers/bridge_command_json.h"
#include "providers/bridge_result_wait.h"
#include "providers/vscode/native_bridge_ownership.h"
#include "providers/vscode/vscode_bridge_registry.h"
#include "providers/vscode/vscode_bridge_wake.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMethod = "tamrel_vscode_bridge";
constexpr const char* kCopilotSessionPrefix = "vscode_copilot_backed:session:";
constexpr const char* kCopilotCliSessionPrefix = "copilot_cli:session:";
constexpr const char* kNativeSend = "send_to_native_existing_session";
constexpr const char* kNativeRename = "rename_native_session";
constexpr const char* kCopilotSend = "send_to_copilot_cli_session";
constexpr const char* kCopilotStart = "start_copilot_cli_session";
// These two limits go into the command file as timeout_ms. The default waits in
// VsCodeBridgeTimings are longer, 60000 against 30000 for a rename and 3300000 against 3000000
// otherwise, which leaves a margin of 30 and 300 seconds for a result that comes at the last
// moment.
constexpr int64_t kRenameTimeoutMs = 30000;
constexpr int64_t kCommandTimeoutMs = 3000000;

// Works on a copy, which keeps the provider, method and failed state that the executor set at its
// start. Those must therefore be filled in before the first refusal.
DeliveryResult refusal(DeliveryResult result, std::string error, std::string evidence) {
  result.error = std::move(error);
  result.evidence = std::move(evidence);
  return result;
}

// Vendor and id only count together; the family is optional.
bool has_model(const ModelSelection& model) {
  return !model.model_vendor.empty() && !model.model_id.empty();
}

struct CommandFiles {
  std::string id;
  fs::path command;
  fs::path result;
  std::string evidence() const {
    return "command_id=" + id + " command_file=" + command.string() +
           " result_file=" + result.string();
  }
};

// Draws a new id and uses it for both file names, so a result can be matched to its command by
// name alone. The result folder is created here too, before the command is published, so it is
// there by the time the wait begins.
CommandFiles command_files(const fs::path& bridge_dir) {
  CommandFiles files;
  files.id = random_hex_id();
  files.command = bridge_dir / "vscode-bridge-commands" / (files.id + ".json");
  files.result = bridge_dir / "vscode-bridge-results" / (files.id + ".json");
  create_directory_tree_checked(files.command.parent_path());
  create_directory_tree_checked(files.result.parent_path());
  return files;
}

// Published under "<id>.json.tmp.<hex>", so a bridge that watches for "*.json" never reads
// half a command.
platform::SysError write_command(const fs::path& path, const VsCodeBridgeCommand& command) {
  return platform::publish_file(path, format_vscode_bridge_command(command));
}

// The id is percent-encoded so that no character in it can end or split the query value.
std::string execute_uri(const char* extension_id, const std::string& command_id) {
  return std::string("vscode://") + extension_id +
         "/execute?command_id=" + percent_encode_uri_component(command_id);
}

}  // namespace

// Members come out in the order they are added. The values are handed over as finished JSON:
// strings go through bridge_json_quoted, while numbers and booleans are passed as bare text.
std::string format_vscode_bridge_command(const VsCodeBridgeCommand& command) {
  BridgeCommandMembers lines;
  lines.add("schema_version", "1");
  lines.add("command_id", bridge_json_quoted(command.command_id));
  lines.add("provider", bridge_json_quoted(command.provider));
  lines.add("provider_session_id", bridge_json_quoted(command.provider_session_id));
  lines.add("target_agent", bridge_json_quoted(command.target_agent));
  lines.add("operation", bridge_json_quoted(command.operation));
  lines.add("message", bridge_json_quoted(command.message));
  // Without a chosen bridge the member is left out altogether, not written as an empty string.
  if (!command.target_bridge_id.empty()) {
    lines.add("target_bridge_id", bridge_json_quoted(command.target_bridge_id));
  }
  // The source kind decides for the whole group. When it is set, the other members are written
  // even if they are empty; when it is empty, none appears, and a wake flag set on the command
  // would not reach the file. The copilot executor leaves it empty.
  if (!command.target_ownership_source_kind.empty()) {
    lines.add("target_workspace_storage_key",
              bridge_json_quoted(command.target_workspace_storage_key));
    lines.add("target_ownership_source_kind",
              bridge_json_quoted(command.target_ownership_source_kind));
    lines.add("target_native_session_id", bridge_json_quoted(command.target_native_session_id));
    lines.add("target_native_session_storage_path",
              bridge_json_quoted(command.target_native_session_storage_path));
    lines.add("wake_unowned_native_bridge", command.wake_unowned_native_bridge ? "true" : "false");
  }
  // An incomplete model is left out as a whole. With vendor and id present, an empty family is
  // still written.
  if (has_model(command.model)) {
    lines.add("model_vendor", bridge_json_quoted(command.model.model_vendor));
    lines.add("model_id", bridge_json_quoted(command.model.model_id));
    lines.add("model_family", bridge_json_quoted(command.model.model_family));
  }
  lines.add("timeout_ms", std::to_string(command.timeout_ms));
  lines.add("status", bridge_json_quoted("queued"));
  lines.add("created_at", bridge_json_quoted(command.created_at));
  return lines.finish();
}

bool wait_for_vscode_bridge_result(const fs::path& result_path, int64_t timeout_ms,
                                   std::string& detail) {
  return wait_for_bridge_result_file(
      result_path, timeout_ms, {"result_watch_create_failed", "result_watch_wait_failed"}, detail);
}

// Returns either a usable model or an entirely empty one. Vendor "v" and id "m" without a family
// give v, m, m; an id alone gives three empty strings, because the family just copied from it is
// cleared as well.
ModelSelection vscode_native_model_selection_from_environment() {
  ModelSelection model{getenv_trimmed("TAMREL_VSCODE_NATIVE_MODEL_VENDOR"),
                       getenv_trimmed("TAMREL_VSCODE_NATIVE_MODEL_ID"),
                       getenv_trimmed("TAMREL_VSCODE_NATIVE_MODEL_FAMILY")};
  if (model.model_family.empty()) model.model_family = model.model_id;
  if (!has_model(model)) model = {};
  return model;
}

std::string copilot_bridge_session_id(const std::string& provider_session_id) {
  std::string id = trim_ascii(provider_session_id);
  const std::string prefix = kCopilotSessionPrefix;
  // The prefix counts only at the very start of the trimmed id: "vscode_copilot_backed:session:ab"
  // becomes "copilot_cli:session:ab". An id in any other form passes through with nothing but the
  // trimming.
  if (id.rfind(prefix, 0) == 0) id = kCopilotCliSessionPrefix + id.substr(prefix.size());
  return id;
}

std::string bridge_provider_session_id(const std::string& operation, const std::string& id) {
  // Only the two copilot operations rewrite the prefix. For the others, a
  // "vscode_copilot_backed:session:" id keeps its form.
  if (operation == kCopilotSend || operation == kCopilotStart) return copilot_bridge_session_id(id);
  return trim_ascii(id);
}

// Scans the text without parsing it, so nesting is ignored and only the first occurrence of the
// key is looked at. If no colon and string follow that one, the answer is empty even when a later
// occurrence would fit. The key must be passed with its quotes.
std::string read_quoted_key_raw_string(const std::string& text, const std::string& quoted_key) {
  std::size_t at = text.find(quoted_key);
  if (quoted_key.empty() || at == std::string::npos) return "";
  at += quoted_key.size();
  auto skip_space = [&] {
    while (at < text.size() && is_ascii_space(text[at])) ++at;
  };
  skip_space();
  if (at >= text.size() || text[at] != ':') return "";
  ++at;
  skip_space();
  if (at >= text.size() || text[at] != '"') return "";
  std::string value;
  for (++at; at < text.size(); ++at) {
    // Drops the backslash and takes the next character as it is. An escaped quote therefore
    // becomes part of the value instead of ending it, while a backslash followed by n leaves just
    // the letter n.
    if (text[at] == '\\') {
      if (++at >= text.size()) return "";
      value += text[at];
    } else if (text[at] == '"') {
      return value;
    } else {
      value += text[at];
    }
  }
  // The text ended before the closing quote; the part collected so far is dropped, so a cut-off
  // value is not mistaken for a whole one.
  return "";
}

// Either sign is enough: a status such as "accepted_by_x" counts even when the flag is false or
// absent.
bool vscode_bridge_result_accepted(const std::string& result_text) {
  return json_bool_field(result_text, "accepted_by_provider", false) ||
         json_string_field(result_text, "status").rfind("accepted_by_", 0) == 0;
}

DeliveryResult run_vscode_native_bridge_command(std::string provider, std::string operation,
                                                std::string provider_session_id,
                                                std::string target_agent, std::string message,
                                                ModelSelection model,
                                                const VsCodeBridgeTimings& timings) {
  DeliveryResult result;
  result.provider = provider;
  result.state = "failed";
  result.method_used = kMethod;
  if (operation.empty()) {
    return refusal(result, "unsupported VS Code bridge operation", "operation was empty");
  }
  // Only these two operations address a chat that already exists. Others may come without a
  // session id and skip the ownership step.
  const bool targeted = operation == kNativeSend || operation == kNativeRename;
  const std::string session_id = bridge_provider_session_id(operation, provider_session_id);
  if (targeted && session_id.empty()) {
    return refusal(result, "VS Code target is missing provider_session_id",
                   "provider_session_id must identify the exact VS Code chat session");
  }
  // Trimming serves the check only; the message goes into the command with its outer spaces
  // intact.
  if (trim_ascii(message).empty()) {
    return refusal(result, "VS Code bridge command message is empty",
                   "create/send/rename bridge paths require a non-empty message or name");
  }

  VsCodeBridgeCommand command;
  command.provider = provider;
  command.provider_session_id = session_id;
  command.target_agent = target_agent;
  command.operation = operation;
  command.message = message;
  std::string ownership_text;
  if (targeted) {
    VsCodeNativeStorageLocations locations;
    locations.allow_single_bridge_fallback = true;
    const BridgeOwnership owner = resolve_vscode_native_session_owner(session_id, locations);
    ownership_text = bridge_ownership_report(owner);
    // The owner's details are copied before the outcome is known, so a command that goes out
    // without a chosen bridge still describes the session it is meant for.
    command.target_workspace_storage_key = owner.workspace_storage_key;
    command.target_ownership_source_kind = owner.source_kind;
    command.target_native_session_id = owner.native_session_id;
    command.target_native_session_storage_path = owner.storage_path.string();
    // There are three outcomes. A resolved owner pins the command to its bridge; an unowned
    // session that may be woken leaves target_bridge_id empty and sets the wake flag instead;
    // anything else is refused here, before a command file exists.
    if (bridge_ownership_resolved(owner)) {
      command.target_bridge_id = owner.selected_bridge_id;
    } else if (wake_unowned_native_bridge_allowed(owner)) {
      command.wake_unowned_native_bridge = true;
      ownership_text += " wake_unowned_native_bridge_allowed=true";
    } else {
      return refusal(result, "no safe VS Code native bridge ownership for target session",
                     ownership_text + " wake_unowned_native_bridge_allowed=false");
    }
  }
  // Carries its own leading space, so evidence for an operation without a target session gets no
  // stray blank at its end.
  const std::string ownership_suffix = ownership_text.empty() ? "" : " " + ownership_text;

  std::string wake_text;
  // Has to come after the ownership step, because the bridge chosen there narrows the wake to that
  // window. An empty id names no particular bridge, hence the two error wordings. Running it
  // before the write means a failed wake leaves no command behind.
  if (!wake_vscode_native_bridge(operation, command.target_bridge_id, wake_text)) {
    return refusal(result,
                   command.target_bridge_id.empty()
                       ? "no active Tamrel VS Code native bridge for operation"
                       : "no active Tamrel VS Code native bridge for exact target session",
                   wake_text + ownership_suffix);
  }

  const bool renaming = operation == kNativeRename;
  command.timeout_ms = renaming ? kRenameTimeoutMs : kCommandTimeoutMs;
  const int64_t wait_ms = renaming ? timings.rename_result_wait_ms : timings.result_wait_ms;
  // A complete model from the caller wins. The environment is consulted only when the caller gave
  // neither vendor nor id and the provider is "vscode_native". A half-given model, say a vendor
  // without an id, ends up empty and is not completed from the environment.
  command.model =
      has_model(model) ? model
      : model.model_vendor.empty() && model.model_id.empty() && provider == "vscode_native"
          ? vscode_native_model_selection_from_environment()
          : ModelSelection{};
  const CommandFiles files = command_files(vscode_native_bridge_dir());
  // The id inside the file must equal the one in its name and in the URI, so it is set from the
  // same CommandFiles before the command is written.
  command.command_id = files.id;
  command.created_at = utc_timestamp();
  if (const platform::SysError failed = write_command(files.command, command)) {
    return refusal(result, "could not write VS Code bridge command file",
                   file_failure_detail(files.command, failed));
  }
  // Done before the URI is opened, so a registry file is in place when the extension is triggered.
  // An operation without a capability gate can get this far with none.
  ensure_vscode_bridge_registry(vscode_native_bridge_registry_path());

  // The URI only triggers the work. A zero exit code says that it was opened, not that the command
  // was carried out; the result file decides that. The command must already be published at this
  // point.
  BoundedProcessResult opened = shell_open(execute_uri(kVsCodeNativeBridgeExtensionId, files.id));
  if (opened.exit_code != 0) {
    return refusal(result, "failed to trigger Tamrel VS Code bridge URI",
                   opened.output + " command_file=" + files.command.string());
  }
  std::string wait_word;
  // A refusal here means that no result was seen in time, which does not prove that the bridge did
  // nothing. The command file is not removed, and the evidence names both files.
  if (!wait_for_vscode_bridge_result(files.result, wait_ms, wait_word)) {
    return refusal(result, "timed out waiting for Tamrel VS Code bridge result",
                   files.evidence() + " wait_detail=" + wait_word +
                       " extension_id=" + kVsCodeNativeBridgeExtensionId + " " + wake_text);
  }

  const std::string answer = read_file_text(files.result);
  const std::string status = json_string_field(answer, "status");
  const std::string details = json_string_field(answer, "details");
  result.delivered_session_id = find_json_string_deep(answer, "created_provider_session_id");
  result.delivered_display_name = find_json_string_deep(answer, "verified_display_name");
  // A name the bridge reports as verified is preferred; the created name only fills in when there
  // is none.
  if (result.delivered_display_name.empty()) {
    result.delivered_display_name = find_json_string_deep(answer, "created_display_name");
  }
  // The state depends on this verdict alone, so a status like "accepted_by_x" is also reported as
  // "accepted_by_provider". The bridge's details become the error only on failure but are kept in
  // the evidence either way.
  result.accepted = vscode_bridge_result_accepted(answer);
  result.state = result.accepted ? "accepted_by_provider" : "failed";
  result.error = result.accepted ? "" : details;
  result.evidence = files.evidence() + " wait_detail=" + wait_word + " status=" + status +
                    " details=" + details + " extension_id=" + kVsCodeNativeBridgeExtensionId +
                    " " + wake_text + ownership_suffix;
  return result;
}

// Differs from the native executor in what it demands and adds: only a send needs a session id, no
// owner is looked up, and the model comes from the caller alone, without the environment as a
// substitute.
DeliveryResult run_vscode_copilot_bridge_command(const std::string& provider,
                                                 const std::string& operation,
                                                 const std::string& provider_session_id,
                                                 const std::string& target_agent,
                                                 const std::string& message,
                                                 const ModelSelection& model, bool wait,
                                                 const VsCodeBridgeTimings& timings) {
  DeliveryResult result;
  result.provider = provider;
  result.state = "failed";
  result.method_used = kMethod;
  if (operation.empty()) {
    return refusal(result, "unsupported VS Code bridge operation", "operation was empty");
  }
  const std::string session_id = bridge_provider_session_id(operation, provider_session_id);
  if (operation == kCopilotSend && session_id.empty()) {
    return refusal(result, "VS Code target is missing provider_session_id",
                   "provider_session_id must identify the exact VS Code chat session");
  }
  if (trim_ascii(message).empty()) {
    return refusal(result, "VS Code bridge command message is empty",
                   "create/send bridge paths require a non-empty message");
  }
  std::string wake_text;
  // As in the native executor, this precedes the write, so a refusal leaves no command file that a
  // bridge could pick up later.
  if (!wake_vscode_copilot_bridge(operation, wake_text, timings.copilot_wake_poll)) {
    return refusal(result, "no active Tamrel VS Code Copilot bridge for operation", wake_text);
  }

  const fs::path bridge_dir = vscode_copilot_bridge_dir();
  const CommandFiles files = command_files(bridge_dir);
  VsCodeBridgeCommand command;
  command.command_id = files.id;
  command.provider = provider;
  command.provider_session_id = session_id;
  command.target_agent = target_agent;
  command.operation = operation;
  command.message = message;
  if (has_model(model)) command.model = model;
  command.timeout_ms = kCommandTimeoutMs;
  command.created_at = utc_timestamp();
  if (const platform::SysError failed = write_command(files.command, command)) {
    return refusal(result, "could not write VS Code bridge command file",
                   file_failure_detail(files.command, failed));
  }
  ensure_vscode_bridge_registry(vscode_copilot_bridge_registry_path());

  BoundedProcessResult opened = shell_open(execute_uri(kVsCodeCopilotBridgeExtensionId, files.id));
  if (opened.exit_code != 0) {
    return refusal(result, "failed to trigger Tamrel VS Code bridge URI",
                   opened.output + " command_file=" + files.command.string());
  }
  // Shared by the three ways out that follow a successfully opened URI.
  const std::string tail =
      std::string(" extension_id=") + kVsCodeCopilotBridgeExtensionId + " " + wake_text;
  // Here accepted means only that the command was handed over. The degraded flag, the state and
  // the evidence mark the delivery as unproven, and a caller must not read it as a receipt. The
  // result file is not looked at on this path.
  if (!wait) {
    result.accepted = true;
    result.degraded = true;
    result.state = "provider_handoff_started_unverified";
    result.evidence = files.evidence() +
                      " wait_detail=not_waiting_for_vscode_bridge_result"
                      " provider_delivery_unverified=true"
                      " mcp_receipt_required_for_delivery_proof=true" +
                      tail;
    return result;
  }
  std::string wait_word;
  if (!wait_for_vscode_bridge_result(files.result, timings.result_wait_ms, wait_word)) {
    return refusal(result, "timed out waiting for Tamrel VS Code bridge result",
                   files.evidence() + " wait_detail=" + wait_word + tail);
  }
  const std::string answer = read_file_text(files.result);
  const std::string status = json_string_field(answer, "status");
  const std::string details = json_string_field(answer, "details");
  // Uses the plain text scan where the native executor searches the JSON, so escapes are not
  // decoded: a name holding a backslash and n comes back with the bare letter n. There is also no
  // verified name to prefer here.
  result.delivered_session_id =
      read_quoted_key_raw_string(answer, "\"created_provider_session_id\"");
  result.delivered_display_name = read_quoted_key_raw_string(answer, "\"created_display_name\"");
  result.accepted = vscode_bridge_result_accepted(answer);
  result.state = result.accepted ? "accepted_by_provider" : "failed";
  result.error = result.accepted ? "" : details;
  result.evidence = files.evidence() + " wait_detail=" + wait_word + " status=" + status +
                    " details=" + details + tail;
  return result;
}

}  // namespace tamrel
