/*
 * Sends messages to VS Code Copilot sessions, creates them and renames them by running bridge
 * commands. Each operation first stops at the patch status gate, then hands its work to
 * run_vscode_copilot_bridge_command. Send returns that result directly, but create and rename need
 * more than an accepted command: create must learn the new session's id, and rename must see the
 * new title in the session list. Both do this by polling the lister in the request, paced by the
 * timings argument. Failures come back as a result with error and evidence filled in.
 */
#include "providers/vscode/vscode_copilot_edges.h"

#include <chrono>
#include <thread>

#include "foundation/text.h"
#include "providers/provider_agent_rows.h"
#include "providers/vscode/patch_status_gates.h"

namespace tamrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUnhealthy = "VS Code Copilot-backed provider patch is unhealthy";

}  // namespace

// The trimmed name replaces whatever the shared builder stored, so a session without a title yet
// gets an empty display_name here.
AgentRecord make_vscode_copilot_created_agent_record(const CreateRequest& request,
                                                     const std::string& session_id,
                                                     const std::string& source,
                                                     const std::string& display_name) {
  AgentRecord agent = make_created_agent_record(request, session_id, source, display_name);
  agent.display_name = trim_ascii(display_name);
  return agent;
}

DeliveryResult send_to_vscode_copilot_backed_provider(const DeliveryRequest& request) {
  // The empty braces select default-constructed timings; the longer overload exists so that a
  // caller can supply its own.
  return send_to_vscode_copilot_backed_provider(request, {});
}

DeliveryResult send_to_vscode_copilot_backed_provider(const DeliveryRequest& request,
                                                      const VsCodeBridgeTimings& timings) {
  std::string gate;
  // A true return means unhealthy, and the text written to gate becomes the evidence. No bridge
  // command is run in that case.
  if (check_vscode_copilot_patch_unhealthy(&gate)) {
    DeliveryResult result;
    result.provider = request.target.provider;
    result.state = "failed";
    result.method_used = "vscode_copilot_backed_patch_status_gate";
    result.error = kUnhealthy;
    result.evidence = gate;
    return result;
  }
  return run_vscode_copilot_bridge_command(
      request.target.provider, "send_to_copilot_cli_session",
      copilot_bridge_session_id(request.target.provider_session_id), request.target.display_name,
      request.final_visible_body, {request.model_vendor, request.model_id, request.model_family},
      false, timings);
}

CreateResult create_vscode_copilot_backed_provider(const CreateRequest& request) {
  return create_vscode_copilot_backed_provider(request, {});
}

CreateResult create_vscode_copilot_backed_provider(const CreateRequest& request,
                                                   const VsCodeBridgeTimings& timings) {
  // The result starts out as a failure, so the early returns below only add error and evidence;
  // the success paths overwrite state and set accepted.
  CreateResult result;
  result.provider = request.provider;
  result.state = "failed";
  result.method_used = "tamrel_vscode_bridge_create";
  std::string gate;
  if (check_vscode_copilot_patch_unhealthy(&gate)) {
    result.error = kUnhealthy;
    result.evidence = gate;
    return result;
  }
  // The session is started by its first prompt, so a message of only whitespace is refused before
  // anything is listed or run. The check trims a copy; the message itself is passed on as given.
  if (trim_ascii(request.initial_message).empty()) {
    result.error = "VS Code Copilot create requires an initial message";
    result.evidence = "real_first_prompt_create requires a non-empty first prompt";
    return result;
  }
  // This snapshot has to be taken before the command runs. Taken later, it could already contain
  // the new session, and the comparison below would not see it as new.
  const std::vector<ProviderSession> baseline = list_provider_sessions(request.list_sessions);
  const DeliveryResult done = run_vscode_copilot_bridge_command(
      request.provider, "start_copilot_cli_session", "", request.provider, request.initial_message,
      {}, true, timings);
  if (!done.accepted) {
    result.error = done.error.empty() ? "VS Code Copilot create first prompt failed" : done.error;
    result.evidence =
        "phase=real_first_prompt_send_failed initial_message_sent=false " + done.evidence;
    return result;
  }
  // When the bridge reports the session id, it is used directly and the session list is not
  // consulted again.
  const std::string session_id = trim_ascii(done.delivered_session_id);
  if (!session_id.empty()) {
    const std::string title = trim_ascii(done.delivered_display_name);
    result.accepted = true;
    result.state = "created_session";
    result.initial_message_sent = true;
    result.provider_title = title;
    result.provider_session_id = session_id;
    // A missing title does not fail the create; the id is exact, and the state records that the
    // title is still to come.
    result.correlation_state =
        title.empty() ? "exact_session_pending_title" : "exact_session_with_title";
    result.agent = make_vscode_copilot_created_agent_record(request, session_id,
                                                            "created_vscode_bridge", title);
    result.evidence = done.evidence +
                      " phase=real_first_prompt_create initial_message_sent=true"
                      " created_provider_session_id=" +
                      session_id;
    return result;
  }
  // Without a reported id, the new session is sought by comparing fresh listings with the
  // baseline. The time limit starts only after the command has returned, and each round sleeps
  // before it lists.
  const auto deadline = Clock::now() + timings.correlation;
  std::optional<ProviderSession> row;
  while (!row && Clock::now() < deadline) {
    std::this_thread::sleep_for(timings.discovery_poll);
    row = find_single_new_provider_session(baseline, list_provider_sessions(request.list_sessions));
  }
  if (!row) {
    result.error =
        "VS Code Copilot create command was accepted, but Tamrel could not correlate "
        "the new session id";
    // The evidence says the message was sent, unlike the earlier failure, because the command had
    // been accepted by then. Calling create again would run the start command a second time.
    result.evidence =
        "phase=real_first_prompt_correlation_failed initial_message_sent=true " + done.evidence;
    return result;
  }
  result.accepted = true;
  result.state = "created_session";
  result.initial_message_sent = true;
  result.provider_title = row->display_name;
  result.provider_session_id = row->provider_session_id;
  // Marks an id inferred from the listing, as opposed to the exact_session states, where the
  // bridge named it.
  result.correlation_state = "discovered_single_new";
  result.agent = make_vscode_copilot_created_agent_record(
      request, row->provider_session_id, "created_vscode_bridge", row->display_name);
  result.evidence = done.evidence +
                    " phase=real_first_prompt_create initial_message_sent=true"
                    " discovered_provider_session_id=" +
                    row->provider_session_id;
  return result;
}

// Lists the sessions afresh each round and returns the row once the id is found with a matching
// title. Otherwise it gives up after limit and returns nullopt. In both cases detail receives text
// for the evidence. With a limit of zero no listing is made.
std::optional<ProviderSession> verify_vscode_copilot_title(const ProviderSessionLister& sessions,
                                                           const std::string& provider_session_id,
                                                           const std::string& expected_name,
                                                           std::chrono::milliseconds limit,
                                                           std::string& detail,
                                                           std::chrono::milliseconds poll) {
  const auto start = Clock::now();
  // Keeps the last title seen, even if the row later disappears from the listing. It stays unset
  // only when the id was never found, which reads as [missing] in the detail.
  std::optional<std::string> last_seen;
  while (Clock::now() - start < limit) {
    std::optional<ProviderSession> row =
        find_provider_session(list_provider_sessions(sessions), provider_session_id);
    if (row) {
      last_seen = row->display_name;
      // Titles are compared through display_name_key rather than character by character, so the
      // row's own spelling may differ from the requested one. Callers should take the name from
      // the returned row.
      if (display_name_key(row->display_name) == display_name_key(expected_name)) {
        detail = "verified_display_name=" + row->display_name;
        return row;
      }
    }
    std::this_thread::sleep_for(poll);
  }
  detail = "last_seen_display_name=" + last_seen.value_or("[missing]");
  return std::nullopt;
}

RenameResult rename_vscode_copilot_backed_provider(const RenameRequest& request) {
  return rename_vscode_copilot_backed_provider(request, {});
}

RenameResult rename_vscode_copilot_backed_provider(const RenameRequest& request,
                                                   const VsCodeBridgeTimings& timings) {
  RenameResult result;
  result.provider = request.target.provider;
  result.state = "failed";
  result.method_used = "tamrel_vscode_bridge_exact_session_rename";
  std::string gate;
  if (check_vscode_copilot_patch_unhealthy(&gate)) {
    result.error = kUnhealthy;
    result.evidence = gate;
    return result;
  }
  // The trimmed id serves both the command and the later lookup, so both refer to the same
  // session.
  const std::string session_id = trim_ascii(request.target.provider_session_id);
  const std::string name = trim_ascii(request.new_name);
  if (session_id.empty()) {
    result.error = "VS Code Copilot target is missing provider_session_id";
    result.evidence = "rename requires an exact VS Code Copilot session id";
    return result;
  }
  if (name.empty()) {
    result.error = "new VS Code Copilot agent name was empty";
    result.evidence = "rename requires a non-empty --name value";
    return result;
  }
  // The rename travels as an ordinary message through the same bridge command that send uses: the
  // name "Build bot" is sent as "/rename Build bot".
  const DeliveryResult done = run_vscode_copilot_bridge_command(
      request.target.provider, "send_to_copilot_cli_session", copilot_bridge_session_id(session_id),
      request.target.display_name, "/rename " + name, {}, true, timings);
  if (!done.accepted) {
    result.error = done.error;
    result.evidence = done.evidence;
    return result;
  }
  // From here on the rename counts as accepted, whether or not the title is confirmed. Callers
  // that need certainty must read state or verification_state.
  result.accepted = true;
  result.requested_name = name;
  std::string detail;
  std::optional<ProviderSession> row =
      verify_vscode_copilot_title(request.list_sessions, session_id, name,
                                  timings.title_verification, detail, timings.discovery_poll);
  if (row) {
    result.state = "renamed_session";
    // The record takes the title found in the listing, not the requested text, so it agrees with
    // what the provider shows.
    result.agent = apply_agent_rename(request.target, row->display_name,
                                      "renamed_vscode_bridge_exact_session");
    result.verified_provider_title = row->display_name;
    result.verification_state = "verified";
    result.evidence = done.evidence + " " + detail + " provider_session_id=" + session_id;
    return result;
  }
  result.state = "renamed_session_unverified";
  // The agent keeps its old record, since the new title was not seen. The result is then accepted
  // with error set as well, and requested_name still holds the name asked for.
  result.agent = request.target;
  result.error =
      "VS Code Copilot rename command was accepted but the session title was not "
      "verified";
  result.verification_state = "unverified";
  result.evidence = done.evidence + " " + detail;
  return result;
}

}  // namespace tamrel
