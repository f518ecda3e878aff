/*
 * Delivers a message to an agent on another node by trying planned transports in turn. The target
 * is checked first, the node's record then yields the plan, and each attempt is logged as an
 * event. The loop moves to the next transport only when the last one is flagged unavailable; after
 * any other failure it stops, because the message may already have arrived. The caller gets the
 * accepted attempt or the last failure, with a trail of the attempts in its evidence.
 */
#include "remote/remote_delivery.h"

#include <exception>
#include <string>
#include <vector>

#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "remote/remote_https_transports.h"
#include "remote/remote_ssh.h"
#include "remote/remote_target.h"
#include "remote/transport_plan.h"

namespace tamrel {
namespace {

const char* flag_text(bool value) {
  return value ? "true" : "false";
}

// Transports report through the flags whether a further attempt is allowed. The hosted relay and
// the legacy SSH session do not receive them, so for those two the flags stay as the caller
// created them.
DeliveryResult run_transport(RemoteTransport transport, const DeliveryRequest& request,
                             const NodeRecord& node, const std::string& remote_agent_name,
                             TransportAttemptFlags& flags) {
  switch (transport) {
    case RemoteTransport::a2a_https:
      return deliver_via_a2a_https(request, node, remote_agent_name, flags);
    case RemoteTransport::a2a_relay:
      return deliver_via_hosted_a2a_relay(request, node, remote_agent_name);
    case RemoteTransport::a2a_ssh:
      return deliver_via_a2a_ssh_stdio(request, node, remote_agent_name, flags);
    case RemoteTransport::legacy_api:
      return deliver_via_legacy_api(request, node, remote_agent_name, flags);
    case RemoteTransport::legacy_ssh:
      return deliver_via_ssh_relay_session(request);
  }
  // Reached only by a value outside the cases above. Marking it unavailable lets the loop go on,
  // as nothing was sent.
  DeliveryResult unknown;
  unknown.provider = "remote";
  unknown.state = "failed";
  unknown.method_used = "remote_transport_plan";
  unknown.error = "unknown remote transport";
  flags.transport_unavailable = true;
  return unknown;
}

}  // namespace

DeliveryResult send_remote_message(const DeliveryRequest& request) {
  return deliver_to_remote_node(request);
}

// The result starts out as a failure, so the early returns below only need to add the reason.
DeliveryResult deliver_to_remote_node(const DeliveryRequest& request) {
  DeliveryResult result;
  result.provider = "remote";
  result.state = "failed";
  result.method_used = "remote_transport_plan";

  // For a remote target this field holds the name by which the agent is addressed on its node.
  const std::string remote_agent_name = trim_ascii(request.target.provider_session_id);
  const std::optional<NodeRecord> node =
      check_remote_target(request.target, false, result.error, result.evidence);
  if (!node) return result;
  const RemoteTransportPlan plan = plan_remote_transports(*node);
  if (!plan.error.empty()) {
    result.error = plan.error;
    result.evidence = "node_id=" + node->node_id + " configured_transport=" + plan.transport;
    return result;
  }

  const EvidenceLog events(events_log_path());
  std::vector<std::string> summaries;
  // Counts from 1, so a value above 1 means that an earlier transport has already failed.
  int index = 0;
  for (const RemoteTransport transport : plan.transports) {
    ++index;
    // Fresh flags for each attempt keep an earlier "unavailable" from permitting a fallback after
    // a later failure.
    TransportAttemptFlags flags;
    DeliveryResult attempt = run_transport(transport, request, *node, remote_agent_name, flags);
    // A node set to "api" takes its legacy route when its A2A endpoint refuses the token.
    if (transport == RemoteTransport::a2a_https && plan.transport == "api" &&
        flags.migration_fallback_safe) {
      // Set before the event is written, so the log shows the same flag that the fallback decision
      // uses. Under another configured transport the migration flag is logged but changes nothing.
      flags.transport_unavailable = true;
    }
    bool event_log_failed = false;
    try {
      events.append_evidence_event(
          "remote_transport_attempt",
          {{"node_id", node->node_id},
           {"configured_transport", plan.transport},
           {"attempt", remote_transport_name(transport)},
           {"attempt_index", std::to_string(index)},
           {"accepted", flag_text(attempt.accepted)},
           {"transport_unavailable", flag_text(flags.transport_unavailable)},
           {"migration_fallback_safe", flag_text(flags.migration_fallback_safe)},
           {"state", attempt.state},
           {"error", attempt.error}});
    } catch (const std::exception&) {
      // The node has taken an accepted message: reporting it failed would invite a resend.
      if (!attempt.accepted) throw;
      // Remembered so that the accepted result is marked degraded and says so in its evidence. For
      // an attempt that was not accepted, the exception leaves this function and no further
      // transport is tried.
      event_log_failed = true;
    }
    // Must come before the attempt is moved from below. The list grows with each attempt, so two
    // failures give attempts=[first | second].
    summaries.push_back(
        remote_transport_name(transport) + ":accepted=" + flag_text(attempt.accepted) +
        ":unavailable=" + flag_text(flags.transport_unavailable) + ":error=" + attempt.error);
    const std::string attempts = "attempts=[" + join_strings(summaries, " | ") + "]";
    if (attempt.accepted) {
      // A legacy transport counts as degraded even when it was the first choice.
      attempt.degraded = index > 1 || transport == RemoteTransport::legacy_api ||
                         transport == RemoteTransport::legacy_ssh || event_log_failed;
      attempt.evidence += " transport_plan=" + plan.transport + " " + attempts;
      if (event_log_failed) attempt.evidence += " event_log_failed=true";
      return attempt;
    }
    result = std::move(attempt);
    if (!flags.transport_unavailable) {
      result.evidence += " transport_plan=" + plan.transport +
                         " fallback=blocked_to_prevent_duplicate_delivery " + attempts;
      return result;
    }
    // Only the last failure gets the trail here, since an earlier one is overwritten by the next
    // attempt.
    if (index == static_cast<int>(plan.transports.size())) {
      result.evidence += " transport_plan=" + plan.transport + " " + attempts;
    }
  }
  // Reached when every transport was unavailable. A plan without transports also ends here, with
  // the failure prepared at the start.
  return result;
}

}  // namespace tamrel
