/*
 * Creates, messages and renames VS Code native chats by turning each request into one bridge
 * command and judging the answer. A create or rename starts as a failed result, has its input
 * checked before the bridge is called, and turns accepted only once the returned session id or
 * title passes the checks here. A send adds no checks: the bridge's DeliveryResult goes back as it
 * is. The overloads without timings pass default ones.
 */
#include "providers/vscode/vscode_native_edges.h"

#include "foundation/text.h"
#include "providers/provider_agent_rows.h"

namespace tamrel {

namespace {

// Goes out as the first prompt of a created chat, in place of the caller's own message. The
// evidence text of the create spells it out as Hello_standby, so change both together.
constexpr const char* kSetupPrompt = "Hello standby.";

}  // namespace

// Replaces the display name the shared builder chose, so the trimmed title or the fallback wins. A
// display name of "  " with provider "vscode_native" gives "New vscode_native chat".
AgentRecord make_vscode_native_created_agent_record(const CreateRequest& request,
                                                    const std::string& session_id,
                                                    const std::string& source,
                                                    const std::string& display_name) {
  AgentRecord agent = make_created_agent_record(request, session_id, source, display_name);
  const std::string name = trim_ascii(display_name);
  agent.display_name = name.empty() ? "New " + request.provider + " chat" : name;
  return agent;
}

CreateResult create_vscode_native_provider(const CreateRequest& request) {
  return create_vscode_native_provider(request, {});
}

CreateResult create_vscode_native_provider(const CreateRequest& request,
                                           const VsCodeBridgeTimings& timings) {
  CreateResult result;
  result.provider = request.provider;
  result.state = "failed";
  result.method_used = "tamrel_vscode_bridge_create";
  // The message is only required here, not sent: the bridge gets the setup prompt, and
  // initial_message_sent stays false to tell the caller so.
  if (trim_ascii(request.initial_message).empty()) {
    result.error = "VS Code native create requires an initial message";
    result.evidence = "bridge create operations require a non-empty first prompt";
    return result;
  }
  const std::string requested = trim_ascii(request.requested_name);
  // The session id is empty because no session exists yet, and the empty braces leave the model
  // choice open. The requested name travels in the display-name slot.
  const DeliveryResult done = run_vscode_native_bridge_command(
      request.provider, "start_new_native_chat", "", requested, kSetupPrompt, {}, timings);
  if (!done.accepted) {
    result.error = done.error;
    result.evidence = done.evidence;
    return result;
  }
  const std::string session_id = trim_ascii(done.delivered_session_id);
  const std::string title = trim_ascii(done.delivered_display_name);
  // Acceptance alone is not enough. Matching against a session list instead could tie the new row
  // to someone else's chat, so a missing id ends the create.
  if (session_id.empty()) {
    result.error =
        "VS Code native bridge accepted create without one exact fresh provider session id";
    result.evidence = done.evidence + " fallback_inventory_correlation_refused=true";
    return result;
  }
  // By now the chat exists but gets no agent row, so its id goes into the evidence, where it can
  // still be found.
  if (title.empty()) {
    result.error =
        "VS Code native bridge correlated the new session but returned no stable "
        "provider title";
    result.evidence = done.evidence + " provider_session_id=" + session_id;
    return result;
  }
  result.accepted = true;
  result.state = "created_session";
  result.initial_message_sent = false;
  result.requested_name = requested;
  result.provider_title = title;
  result.provider_session_id = session_id;
  result.correlation_state = "exact_fresh_session_setup_prompt_stable_title";
  // Compares name keys, not raw text, so a difference the key ignores asks for no rename. With no
  // requested name there is nothing to rename to, and the flag is false.
  result.rename_recommended =
      !requested.empty() && display_name_key(requested) != display_name_key(title);
  result.agent = make_vscode_native_created_agent_record(
      request, session_id, "created_vscode_bridge_exact_fresh_session", title);
  result.evidence = done.evidence + " created_provider_session_id=" + session_id +
                    " setup_prompt=Hello_standby exact_fresh_session_required=true"
                    " stable_title_observations_required=true requested_name=" +
                    (requested.empty() ? "[missing]" : requested);
  return result;
}

DeliveryResult send_to_vscode_native_provider(const DeliveryRequest& request) {
  return send_to_vscode_native_provider(request, {});
}

DeliveryResult send_to_vscode_native_provider(const DeliveryRequest& request,
                                              const VsCodeBridgeTimings& timings) {
  // The bridge command is shared with create and rename; here the text slot holds the message
  // body. The target's session id is passed on untrimmed and unchecked, unlike in a rename.
  return run_vscode_native_bridge_command(
      request.target.provider, "send_to_native_existing_session",
      request.target.provider_session_id, request.target.display_name, request.final_visible_body,
      {request.model_vendor, request.model_id, request.model_family}, timings);
}

RenameResult rename_vscode_native_provider(const RenameRequest& request) {
  return rename_vscode_native_provider(request, {});
}

RenameResult rename_vscode_native_provider(const RenameRequest& request,
                                           const VsCodeBridgeTimings& timings) {
  RenameResult result;
  result.provider = request.target.provider;
  result.state = "failed";
  result.method_used = "tamrel_vscode_bridge_exact_session_rename";
  const std::string session_id = trim_ascii(request.target.provider_session_id);
  const std::string name = trim_ascii(request.new_name);
  if (session_id.empty()) {
    result.error = "VS Code native target is missing provider_session_id";
    result.evidence = "rename requires an exact VS Code native session id";
    return result;
  }
  if (name.empty()) {
    result.error = "new VS Code native agent name was empty";
    result.evidence = "rename requires a non-empty --name value";
    return result;
  }
  // The text slot now carries the new name, while the display name is still the one the target had
  // before.
  const DeliveryResult done =
      run_vscode_native_bridge_command(request.target.provider, "rename_native_session", session_id,
                                       request.target.display_name, name, {}, timings);
  if (!done.accepted) {
    result.error = done.error;
    result.evidence = done.evidence;
    return result;
  }
  const std::string& title = done.delivered_display_name;
  // Both names are stored before they are compared, so a mismatch also reports what was asked for
  // and what the bridge saw.
  result.requested_name = name;
  result.verified_provider_title = title;
  if (display_name_key(title) == display_name_key(name)) {
    result.accepted = true;
    result.state = "renamed_session";
    // The row takes the title the bridge reported, not the requested text, since the two may
    // differ in ways the key ignores.
    result.agent = apply_agent_rename(request.target, title, "renamed_vscode_bridge_exact_session");
    result.verification_state = "verified";
    result.evidence = done.evidence + " provider_session_id=" + session_id;
    return result;
  }
  // The chat may have been changed by now, but no updated row is returned; the evidence holds both
  // names instead.
  result.error = "VS Code native bridge returned success without the exact verified session title";
  result.verification_state = "bridge_contract_violation";
  result.evidence = done.evidence + " provider_session_id=" + session_id +
                    " expected_display_name=" + name +
                    " bridge_verified_display_name=" + (title.empty() ? "[missing]" : title) +
                    " rediscovery_fallback_refused=true";
  return result;
}

}  // namespace tamrel
