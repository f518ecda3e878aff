/*
 * Starts a Cursor chat with a warm-up message and fills in an agent record only once Cursor's
 * stored transcript shows which composer was made. The bridge command sends a message holding a
 * six-digit code, and a polling loop then looks for that code on disk. The id the bridge reported
 * is checked against the id found there; ambiguity, a mismatch, no id at all or a wait that runs
 * out each end in a failure result. The evidence string grows from step to step, so a failure
 * keeps the trail up to its point.
 */
#include "providers/codex_cursor/cursor_create.h"

#include <cstdio>
#include <thread>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "providers/chat_titles.h"
#include "providers/codex_cursor/cursor_bridge_choice.h"

namespace tamrel {

namespace {

constexpr const char* kWarmupOpening =
    "Hello, thank you for helping, I'm going to send the actual question next. ";
constexpr const char* kWarmupClosing = ". Stand by, do nothing.";

// Works on a copy of the result, so the method and evidence gathered so far survive. Acceptance is
// set back to false because the bridge's own acceptance has been copied in by then.
CreateResult correlation_failure(CreateResult result, const char* state, const char* correlation,
                                 const char* error) {
  result.state = state;
  result.accepted = false;
  result.initial_message_sent = false;
  result.correlation_state = correlation;
  result.error = error;
  return result;
}

}  // namespace

std::string make_cursor_warmup_code(const CreateRequest& request) {
  std::string seed = trim_ascii(request.request_id);
  // Text of blanks only is empty after the trim and falls through to the next source.
  if (seed.empty()) seed = trim_ascii(request.initial_message);
  if (seed.empty()) seed = random_hex_id();
  char code[16];
  // The remainder lies in 0 to 899999, so the sum stays within 100000 to 999999: six digits
  // without a leading zero. For "abc" the hash is 440920331, the remainder 820331 and the code
  // 920331.
  std::snprintf(code, sizeof code, "%06u", fnv1a_32(seed) % 900000u + 100000u);
  return code;
}

std::string make_cursor_warmup_message(const std::string& code) {
  return kWarmupOpening + trim_ascii(code) + kWarmupClosing;
}

// Returns the last pass whatever its outcome, so callers must look at its flags.
CursorWarmupInventory wait_for_warmup_persistence(const std::string& marker, FileTime start,
                                                  const std::string& live_composer_id,
                                                  const CursorCreateOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.warmup_timeout;
  const std::string live = to_lower_ascii(trim_ascii(live_composer_id));
  int attempts = 0;
  CursorWarmupInventory inventory;
  for (;;) {
    ++attempts;
    inventory = inventory_warmup_marker(marker, start, live_composer_id);
    const std::string persisted = to_lower_ascii(trim_ascii(inventory.composer_id));
    // Two composers already hold the marker, and more waiting would not take one away.
    if (inventory.ambiguous) break;
    // Both ids must be known before they can disagree; an empty one is no reason to stop here.
    if (inventory.marker_found && !live.empty() && !persisted.empty() && live != persisted) break;
    if (inventory.persisted_identity_ready) break;
    std::this_thread::sleep_for(options.poll_interval);
    // Checked after a pass and a sleep, so a zero time-out still gives one pass. With the defaults
    // of 120000 ms and 750 ms there are at most 160 passes.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  inventory.detail += " attempts=" + std::to_string(attempts) +
                      " timeout_ms=" + std::to_string(options.warmup_timeout.count());
  return inventory;
}

CreateResult create_cursor_provider(const CreateRequest& request) {
  return create_cursor_provider(request, {});
}

CreateResult create_cursor_provider(const CreateRequest& request,
                                    const CursorCreateOptions& options) {
  AgentRecord target;
  target.display_name = request.requested_name;
  target.provider = "cursor";
  target.node_id = "local";
  const std::string code = make_cursor_warmup_code(request);
  const std::string message = make_cursor_warmup_message(code);
  // Taken before the command goes out, so that transcripts written while the bridge is still at
  // work do not count as too old.
  const FileTime start = FileTime::clock::now();

  const DeliveryResult delivery =
      run_cursor_bridge_command("create_cursor_composer", target, message, request.requested_name,
                                "", "create_warmup", code, options.bridge);
  CreateResult result;
  result.provider = "cursor";
  result.state = delivery.state;
  result.accepted = delivery.accepted;
  result.method_used = delivery.method_used;
  result.evidence = delivery.evidence;
  result.error = delivery.error;
  result.requested_name = request.requested_name;
  result.correlation_state =
      delivery.accepted ? "cursor_bridge_create_accepted" : "cursor_bridge_create_failed";
  if (!delivery.accepted) return result;

  const std::string returned_id = trim_ascii(delivery.delivered_session_id);
  // Can be empty although the bridge accepted; the composer must then be found by the code alone.
  const std::string live = composer_id_from_session_id(delivery.delivered_session_id);
  const CursorWarmupInventory inventory = wait_for_warmup_persistence(code, start, live, options);
  result.evidence += " phase=cursor_warmup_create warmup_code=" + code +
                     " bridge_returned_provider_session_id=" + returned_id + " warmup_discovery={" +
                     inventory.detail + "}";

  // Tested first, since an ambiguous pass carries no composer id and the steps below would fall
  // back to the live one.
  if (inventory.ambiguous) {
    return correlation_failure(result, "failed", "cursor_warmup_correlation_ambiguous",
                               "Cursor warm-up marker matched multiple composer sessions");
  }
  // The live id stands only while the inventory names no composer; a persisted id replaces it.
  std::string resolved = live;
  if (!inventory.composer_id.empty()) {
    if (!live.empty() && to_lower_ascii(live) != to_lower_ascii(inventory.composer_id)) {
      result.evidence +=
          " live_composer_id=" + live + " persisted_composer_id=" + inventory.composer_id;
      return correlation_failure(
          result, "failed", "cursor_warmup_correlation_mismatch",
          "Cursor live Agent ID disagreed with the persisted warm-up transcript");
    }
    resolved = inventory.composer_id;
  }
  if (resolved.empty()) {
    return correlation_failure(result, "failed", "cursor_warmup_correlation_missing",
                               "Cursor warm-up completed without a recoverable composer UUID");
  }
  const std::string session_id = cursor_session_id_from_composer(resolved);
  // An id is known here but not proven. It is returned as provisional, while result.agent stays
  // unfilled and accepted stays false.
  if (!inventory.persisted_identity_ready) {
    const char* error =
        !inventory.marker_found
            ? "Cursor created the Agent, but the warm-up marker was not persisted before the "
              "discovery deadline"
        : inventory.warmup_turn_completed
            ? "Cursor persisted the warm-up transcript, but its composer UUID did not pass exact "
              "correlation"
            : "Cursor persisted the warm-up transcript, but its turn did not complete before the "
              "deadline";
    result = correlation_failure(result, "created_not_enrolled",
                                 "cursor_warmup_persistence_timeout", error);
    result.provider_session_id = session_id;
    result.evidence += " provisional_provider_session_id=" + session_id +
                       " persistence_gate=failed registry_enrollment=false "
                       "real_initial_message_blocked=true";
    return result;
  }

  const std::string title = trim_ascii(inventory.title);
  const std::string lower_title = to_lower_ascii(title);
  // A placeholder, or a title that merely repeats the id in whatever case, is not used. A chat
  // titled "pending" is then listed under "cursor:composer:" plus its UUID.
  const bool title_used = is_usable_chat_title(title) && lower_title != "pending" &&
                          lower_title != to_lower_ascii(resolved) &&
                          lower_title != to_lower_ascii(session_id);
  result.accepted = true;
  result.initial_message_sent = false;
  result.correlation_state = title_used ? "cursor_warmup_completed_title_correlated"
                                        : "cursor_warmup_completed_uuid_correlated";
  result.provider_session_id = session_id;
  result.provider_title = title_used ? title : session_id;
  result.rename_recommended = false;
  result.evidence += " resolved_provider_session_id=" + session_id +
                     " persistence_gate=passed warmup_turn_completed=true registry_title_source=" +
                     (title_used ? "cursor_composer_headers" : "cursor_composer_uuid_fallback") +
                     " real_initial_message_sent=false "
                     "real_initial_message_delivery=generic_exact_session_send";
  // Starts from the bridge target, then puts the title or session id in place of the requested
  // name.
  result.agent = target;
  result.agent.display_name = result.provider_title;
  result.agent.provider = "cursor";
  result.agent.provider_session_id = session_id;
  result.agent.node_id = "local";
  result.agent.enabled = true;
  result.agent.sendable = true;
  result.agent.source = "cursor_bridge_completed_warmup_create";
  result.agent.last_seen_at = utc_timestamp();
  result.agent.last_verified_at = result.agent.last_seen_at;
  return result;
}

}  // namespace tamrel
