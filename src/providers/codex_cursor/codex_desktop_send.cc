/*
 * Delivers one message into a desktop app thread and reports the outcome as a DeliveryResult. A
 * delivery probes for a live owner and then tries the send whatever the probe said. Only when both
 * fail does it open the thread's link, poll for an owner and send a last time. The probe and the
 * send each use a connection of their own, which has to be initialized before the history or turn
 * requests go out. What the steps leave in their output strings is joined into the evidence text.
 */
#include "providers/codex_cursor/codex_desktop_send.h"

#include <filesystem>
#include <thread>

#include "foundation/detached_start.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

using Clock = std::chrono::steady_clock;

// The two turn methods serve as request labels and as the tail of method_used, for example
// "codex_desktop_ipc_thread-follower-steer-turn". The templates below spell the same names out, so
// a rename has to touch both places.
constexpr const char* kSteerMethod = "thread-follower-steer-turn";
constexpr const char* kStartMethod = "thread-follower-start-turn";
constexpr const char* kMethod = "codex_desktop_ipc";

std::string working_directory_text() {
  std::error_code error;
  std::filesystem::path current = std::filesystem::current_path(error);
  // The error_code overload does not throw when the folder cannot be read, for instance after it
  // was deleted; "." then stands in, so the steer request still carries a path.
  return error || current.empty() ? "." : current.string();
}

// The metadata's inner quotes carry backslashes of their own, and the values go in as they
// stand; the whole text is escaped once more where it is used.
std::string message_metadata(const DeliveryRequest& request, const std::string& thread_id) {
  return "{\\\"source\\\":\\\"tamrel\\\",\\\"transport\\\":\\\"codex_desktop_ipc\\\","
         "\\\"message_id\\\":\\\"" +
         request.message_id + "\\\",\\\"target_agent\\\":\\\"" + request.target.display_name +
         "\\\",\\\"target_thread_id\\\":\\\"" + thread_id + "\\\"}";
}

}  // namespace

// The requestId member stands ahead of the message text because send_templated_ipc_request fills
// only the first placeholder it finds. Caller text passes through json_escape, so a body such as
// hello "there" cannot end its JSON string early.
std::string codex_start_turn_template(const DeliveryRequest& request,
                                      const std::string& thread_id) {
  return "{\"type\":\"request\",\"requestId\":\"REQ\",\"method\":\"thread-follower-start-turn\","
         "\"version\":1,\"params\":{\"conversationId\":\"" +
         json_escape(thread_id) +
         "\",\"turnStartParams\":{\"input\":[{\"type\":\"text\",\"text\":\"" +
         json_escape(request.final_visible_body) +
         "\",\"text_elements\":[]}],\"serviceTier\":null,\"clientUserMessageId\":\"" +
         json_escape(request.message_id) + "\"}}}";
}

// The body goes in three times (input, restoreMessage text and prompt) and the message id twice,
// so each is escaped once up front. The metadata is the exception: its quotes are already
// backslashed, and json_escape adds a second layer, so one JSON parse by the receiver still leaves
// \" in the value.
std::string codex_steer_turn_template(const DeliveryRequest& request,
                                      const std::string& thread_id) {
  const std::string id = json_escape(request.message_id);
  const std::string body = json_escape(request.final_visible_body);
  const std::string cwd = json_escape(working_directory_text());
  return "{\"type\":\"request\",\"requestId\":\"REQ\",\"method\":\"thread-follower-steer-turn\","
         "\"version\":1,\"params\":{\"conversationId\":\"" +
         json_escape(thread_id) + "\",\"clientUserMessageId\":\"" + id +
         "\",\"input\":[{\"type\":\"text\",\"text\":\"" + body +
         "\",\"text_elements\":[]}],\"serviceTier\":null,\"attachments\":[],"
         "\"restoreMessage\":{\"id\":\"" +
         id + "\",\"text\":\"" + body + "\",\"context\":{\"prompt\":\"" + body +
         "\",\"addedFiles\":[],\"fileAttachments\":[],\"ideContext\":null,"
         "\"imageAttachments\":[],\"workspaceRoots\":[\"" +
         cwd + "\"]},\"cwd\":\"" + cwd +
         "\",\"createdAt\":0,\"responsesapiClientMetadata\":{\"message_metadata\":\"" +
         json_escape(message_metadata(request, thread_id)) + "\"}}}}";
}

// Asking for the thread's complete history is the ownership test, since that succeeds only when a
// live owner answers. The word names the step that stopped the probe; for the history step it
// repeats the error itself. The connection ends with this function, so a later send starts afresh.
bool probe_codex_thread_owner(const std::string& thread_id, const CodexDesktopIpcOptions& options,
                              std::string& word, std::string& error) {
  CodexDesktopIpcClient client = connect_codex_desktop_ipc(options, error);
  if (!client.connected) {
    word = "pipe_unavailable";
    return false;
  }
  if (!initialize_codex_desktop_ipc(client, options.request_timeout, error)) {
    word = "initialize_failed";
    return false;
  }
  if (!load_complete_history(client, thread_id, options.request_timeout, error)) {
    word = error;
    return false;
  }
  word = "owner_found";
  return true;
}

bool steer_or_start_turn(CodexDesktopIpcClient& client, const DeliveryRequest& request,
                         const std::string& thread_id, std::chrono::milliseconds timeout,
                         std::string& method, std::string& raw, std::string& error) {
  // Both templates are built before the first send, so the two attempts carry the same message id
  // and body. Their request ids differ, and the timeout applies to each attempt separately.
  const std::string steer = codex_steer_turn_template(request, thread_id);
  const std::string start = codex_start_turn_template(request, thread_id);
  if (send_templated_ipc_request(client, steer, random_hex_id(), kSteerMethod, timeout, error,
                                 raw)) {
    method = kSteerMethod;
    return true;
  }
  // The second attempt writes into the same error and raw, so the first attempt's texts are copied
  // out here to be reported beside it if both fail.
  const std::string steer_error = error;
  const std::string steer_raw = raw;
  error.clear();
  if (send_templated_ipc_request(client, start, random_hex_id(), kStartMethod, timeout, error,
                                 raw)) {
    method = kStartMethod;
    error.clear();
    return true;
  }
  error = "Codex Desktop IPC could not steer or start the target conversation. first_error=" +
          steer_error + " second_error=" + error;
  raw = "first_attempt=" + steer_raw + " second_attempt=" + raw;
  return false;
}

bool send_codex_desktop_turn(const DeliveryRequest& request, const std::string& thread_id,
                             const CodexDesktopIpcOptions& options, std::string& method,
                             std::string& raw, std::string& error) {
  std::string step_error;
  CodexDesktopIpcClient client = connect_codex_desktop_ipc(options, step_error);
  if (!client.connected) {
    // The caller gets a fixed sentence in error, while the detailed reason travels in raw and so
    // ends up in the evidence, for example "... pipe error=2".
    error = "failed to connect to Codex Desktop IPC pipe";
    raw = step_error;
    return false;
  }
  if (!initialize_codex_desktop_ipc(client, options.request_timeout, step_error)) {
    error = "failed to initialize Codex Desktop IPC client";
    raw = step_error;
    return false;
  }
  if (steer_or_start_turn(client, request, thread_id, options.request_timeout, method, raw,
                          error)) {
    return true;
  }
  if (error.empty()) error = "Codex Desktop IPC send failed";
  return false;
}

bool open_codex_thread_in_app(const std::string& thread_id, std::string& evidence) {
  // The id is registry text: encoded, it can add no path or query parts to the link.
  BoundedProcessResult opened =
      shell_open("codex://threads/" + percent_encode_uri_component(thread_id));
  if (opened.exit_code != 0) {
    evidence = opened.output;
    return false;
  }
  evidence = "codex_thread_refresh_started";
  return true;
}

DeliveryResult send_to_codex_provider(const DeliveryRequest& request) {
  return send_to_codex_provider(request, {});
}

DeliveryResult send_to_codex_provider(const DeliveryRequest& request,
                                      const CodexDesktopSendOptions& options) {
  DeliveryResult result;
  result.provider = request.target.provider;
  // The result starts out as a failure, so an early return needs only its error and evidence; the
  // accepted paths overwrite state, accepted and method_used.
  result.state = "failed";
  result.method_used = kMethod;
  const std::string t = trim_ascii(request.target.provider_session_id);
  if (t.empty()) {
    result.error = "Codex target is missing provider_session_id";
    result.evidence = "provider=codex requires provider_session_id to be the Codex thread id";
    return result;
  }

  std::string word1, error1;
  // The probe does not gate the send. A thread whose history request is refused may still take a
  // turn, and the evidence then notes that the gate was bypassed.
  const bool found1 = probe_codex_thread_owner(t, options.ipc, word1, error1);
  std::string m1, r1, e1;
  if (send_codex_desktop_turn(request, t, options.ipc, m1, r1, e1)) {
    result.state = "accepted_by_provider";
    result.accepted = true;
    result.method_used = std::string(kMethod) + "_" + m1;
    result.evidence = "thread_id=" + t + " owner_probe=" + word1;
    if (!error1.empty()) result.evidence += " owner_error=" + error1;
    if (!found1) result.evidence += " owner_probe_gate=bypassed_by_accepted_desktop_ipc_send";
    result.evidence += " send=" + r1;
    return result;
  }
  // A live owner that refused both turn requests ends the delivery here: opening the thread could
  // not supply an owner that is already present.
  if (found1) {
    result.error = e1.empty() ? "Codex Desktop IPC send failed" : e1;
    result.evidence =
        "thread_id=" + t + " owner_probe=owner_found send=" + r1 + " alternate_transport=disabled";
    return result;
  }
  std::string h;
  if (!open_codex_thread_in_app(t, h)) {
    result.error = "Codex Desktop IPC owner not available and hydration nudge failed";
    result.evidence = "thread_id=" + t + " owner_probe=" + word1 + " owner_error=" + error1 +
                      " first_send_error=" + e1 + " first_send=" + r1 + " hydration=" + h +
                      " alternate_transport=disabled";
    return result;
  }
  const auto deadline = Clock::now() + options.owner_poll_window;
  bool found2 = false;
  std::string word2, error2;
  // The wait comes before the probe, so the app gets one interval to react and at least one probe
  // runs even with a zero window. The deadline is checked only between probes, so a slow probe can
  // run past it. Clearing the strings keeps only the last probe's findings.
  do {
    std::this_thread::sleep_for(options.owner_poll_interval);
    word2.clear();
    error2.clear();
    found2 = probe_codex_thread_owner(t, options.ipc, word2, error2);
  } while (!found2 && Clock::now() < deadline);

  // This send also goes ahead when polling found no owner, for the same reason as the first one.
  std::string m2, r2, e2;
  const bool ok2 = send_codex_desktop_turn(request, t, options.ipc, m2, r2, e2);
  // "owner_missing" can be written as a constant because a successful first probe has returned by
  // now, either accepted or refused.
  const std::string shared =
      "thread_id=" + t + " initial_owner_probe=owner_missing initial_owner_evidence=" + word1 +
      " initial_owner_error=" + error1 + " first_send_error=" + e1 + " first_send=" + r1 +
      " hydration=" + h + " post_hydration_owner=" + (found2 ? "owner_found" : "owner_missing");
  if (ok2) {
    result.state = "accepted_by_provider";
    result.accepted = true;
    result.method_used = std::string(kMethod) + "_" + m2;
    result.evidence = shared + " final_send=" + r2;
    return result;
  }
  result.error = e2.empty() ? "Codex Desktop IPC owner unavailable and direct send failed" : e2;
  result.evidence = shared + " post_hydration_owner_evidence=" + word2 +
                    " post_hydration_owner_error=" + error2 + " final_send_error=" + e2 +
                    " final_send=" + r2 + " alternate_transport=disabled";
  return result;
}

}  // namespace tamrel
