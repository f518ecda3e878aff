/*
 * Delivers one message to an agent on another node through a relay session over ssh. The request
 * becomes two input lines, written to a private temporary file that ssh reads as its standard
 * input; the reply is scanned for frames once the run has ended. Messages the node sends back go
 * into the local pipeline during that scan, so they wait for the remote side to finish. A return
 * before the result frame leaves the state at "failed" and explains itself through error and
 * evidence.
 */
#include <exception>

#include "foundation/file_publish.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/message_pipeline.h"
#include "remote/relay_frames.h"
#include "remote/remote_ssh.h"
#include "remote/remote_target.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Sent here in the node's own name: a node must not speak for this machine's agents or for
// other nodes, whatever its frame says.
std::string deliver_upstream_message(const std::string& line, const NodeRecord& node) {
  const RelayUpstreamMessageFrame frame = read_relay_upstream_message_frame(line);
  MessageSendRequest send;
  send.target = frame.target;
  send.body = frame.body;
  send.sender = frame.from;
  send.sender_node = node.node_id;
  MessagePipelineContext context = make_path_pair(agents_registry_path(), events_log_path());
  const MessageSendResult sent = run_message_pipeline(context, send);
  // The outcome of the local send is only reported as text for the evidence; a refused upstream
  // message does not turn the outer delivery into a failure.
  return "upstream_message_id=" + frame.message_id + " local_message_id=" + sent.message_id +
         " target=" + frame.target + " state=" + sent.state +
         " accepted=" + (sent.accepted_by_tamrel ? "true" : "false") + " error=" + sent.error;
}

}  // namespace

std::string relay_session_input(const DeliveryRequest& request, const std::string& request_id,
                                const std::string& remote_agent_name,
                                const DirectRemoteTarget& direct) {
  RelayDeliverFrame frame;
  frame.request_id = request_id;
  frame.target = remote_agent_name;
  frame.body = request.final_visible_body;
  frame.strict = request.strict;
  frame.body_is_final_visible = true;
  frame.sender_resolved = request.sender.resolved;
  frame.sender_agent = request.sender.sender_agent;
  frame.sender_node = request.sender.sender_node;
  frame.sender_source = request.sender.sender_source;
  // A row such as "codex: chat-9" adds provider "codex" and session "chat-9", with node "local"
  // because the reader of the frame is the node itself. A plain name such as "Bot" leaves these
  // fields unset, and the node has only the target name to go by.
  if (!direct.provider.empty() && !direct.session.empty()) {
    frame.target_provider = direct.provider;
    frame.target_provider_session_id = direct.session;
    frame.target_display_name = direct.display_name;
    frame.target_node_id = "local";
  }
  // Nothing is put between the frames, so each must bring its own line feed.
  return relay_hello_frame() + relay_deliver_frame(frame);
}

DeliveryResult deliver_via_ssh_relay_session(const DeliveryRequest& request,
                                             const SshRunOptions& options) {
  DeliveryResult result;
  // Failure is the preset: the early returns below need to fill in only error and evidence, and
  // check_remote_target does that itself. The provider is the local row's, not the one the node
  // reports.
  result.provider = request.target.provider;
  result.state = "failed";
  result.method_used = "ssh_relay_session_stdio";

  const std::string remote_agent_name = trim_ascii(request.target.provider_session_id);
  const std::optional<NodeRecord> node =
      check_remote_target(request.target, true, result.error, result.evidence);
  if (!node) return result;

  // One fresh id names the input file, travels in the deliver frame and reappears in the evidence,
  // so repeated attempts at the same message do not share a file.
  const std::string request_id = random_hex_id();
  const DirectRemoteTarget direct = parse_direct_remote_target(request.target);
  fs::path input_path;
  try {
    input_path = ssh_input_file_path("tamrel-relay-", request_id);
  } catch (const std::exception& e) {
    result.error = "could not create temporary relay input file";
    result.evidence = e.what();
    return result;
  }
  if (const platform::SysError failed = write_ssh_input_file(
          input_path, relay_session_input(request, request_id, remote_agent_name, direct))) {
    result.error = "could not create temporary relay input file";
    result.evidence = file_failure_detail(input_path, failed);
    return result;
  }
  const SshRunResult run = run_ssh_command(*node, kRelaySshConnectTimeoutSeconds,
                                           kRelaySshRemoteCommand, input_path, options);
  // Removed before the exit code is looked at, so a failed run leaves no message body behind. A
  // failed removal must not hide the outcome of the run.
  std::error_code ignored;
  fs::remove(input_path, ignored);

  if (run.exit_code != 0) {
    result.error = "ssh relay session failed with exit code " + std::to_string(run.exit_code);
    result.evidence = run.output;
    return result;
  }
  // An error frame does not end the scan, since a deliver_result further down still decides; of
  // several error frames the last is kept.
  std::string remembered_error;
  std::vector<std::string> upstream;
  for (const std::string& line : split_string(run.output, '\n')) {
    const std::string type = relay_frame_type(line);
    if (type == "error") {
      remembered_error = read_relay_error_frame(line).error;
    } else if (type == "upstream_message") {
      upstream.push_back(deliver_upstream_message(line, *node));
    } else if (type == "deliver_result") {
      const RelayDeliverResultFrame frame = read_relay_deliver_result_frame(line);
      result.accepted = frame.ok;
      // A state the node names is kept as it is; an empty one becomes "accepted_by_remote" or
      // "failed" according to ok.
      result.state =
          frame.state.empty() ? (frame.ok ? "accepted_by_remote" : "failed") : frame.state;
      result.error = frame.error;
      result.evidence = "remote_request_id=" + request_id +
                        " remote_message_id=" + frame.message_id +
                        " remote_provider=" + frame.provider + " remote_detail=" + frame.detail;
      if (!direct.provider.empty()) {
        result.evidence += " direct_remote_provider=" + direct.provider +
                           " direct_remote_provider_session_id=" + direct.session;
      }
      if (!upstream.empty()) result.evidence += " upstream=" + join_strings(upstream, " | ");
      return result;
    }
  }
  // Upstream messages found on the way here have already been sent and stay sent, though the
  // delivery itself counts as failed.
  result.error =
      remembered_error.empty() ? "remote relay returned no deliver_result" : remembered_error;
  result.evidence = run.output;
  return result;
}

}  // namespace tamrel
