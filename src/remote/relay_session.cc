/*
 * Serves the node end of a relay session, reading one frame per line and writing the answers to
 * the output stream. A deliver frame that names a provider and its session goes straight to the
 * delivery worker; any other goes through the message pipeline. Both roads get the path of an
 * outbox file, and the lines found there afterwards are passed to the peer ahead of the delivery
 * result. Frames are handled strictly one after another, so a slow delivery holds back the frames
 * behind it.
 */
#include "remote/relay_session.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "providers/delivery_records.h"
#include "remote/relay_frames.h"

namespace tamrel {

namespace {

namespace fs = std::filesystem;

// The flush matters because the session next blocks on input: an answer left in the buffer could
// keep the peer waiting while the session waits for the peer.
void write_frame(std::ostream& out, const std::string& line) {
  out << line;
  out.flush();
}

void write_relay_error_frame(std::ostream& out, const std::string& request_id,
                             const std::string& error) {
  write_frame(out, relay_error_frame({request_id, error}));
}

// Runs after the delivery has returned and copies the lines without parsing them. A file that
// cannot be read counts as having nothing to pass on. Blank lines are dropped and each kept line
// gets its own newline: "A\n\nB" is sent as "A\nB\n", so the result frame that follows starts on a
// fresh line even if the file ended without one.
void relay_live_upstream_outbox(const fs::path& outbox, std::ostream& out) {
  std::string error;
  const std::string text = read_file_text(outbox, &error);
  if (!error.empty()) return;
  std::string lines;
  for (const std::string& line : split_string(text, '\n')) {
    if (is_blank(line)) continue;
    lines += line;
    lines += '\n';
  }
  if (lines.empty()) return;
  write_frame(out, lines);
}

// The overload with an error code reports failure there instead of throwing, and a file that does
// not exist is no error.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The peer's request id names a file (the outbox, the message and its request) only when it
// is a safe file name part; otherwise a fresh id stands in.
std::string file_id_for(const std::string& request_id) {
  return is_relay_file_id(request_id) ? request_id : random_hex_id();
}

// Request id "r1" gives runtime/live-upstream-r1.jsonl under the state root. An id that is not
// allowed gives a new random name on each call, so the path is worked out once per frame and
// handed on.
fs::path outbox_path_for(const std::string& request_id) {
  return resolve_state_root() / "runtime" / ("live-upstream-" + file_id_for(request_id) + ".jsonl");
}

// Builds the request from the frame alone, with no agent lookup here. The answer repeats the
// peer's request id unchanged, even when the message id had to be a fresh one, so that the peer
// can match it.
RelayDeliverResultFrame deliver_direct(const RelayDeliverFrame& frame, const fs::path& outbox,
                                       std::ostream& out, const RelaySessionOptions& options) {
  DeliveryRequest request;
  // For a refused request id this draws an id of its own, different from the one in the outbox
  // name; the two are tied together only by the path set below.
  request.message_id = file_id_for(frame.request_id);
  AgentRecord& target = request.target;
  target.display_name =
      is_blank(frame.target_display_name) ? frame.target : frame.target_display_name;
  target.provider = frame.target_provider;
  target.provider_session_id = frame.target_provider_session_id;
  target.node_id = is_blank(frame.target_node_id) ? "local" : frame.target_node_id;
  request.sender.resolved = frame.sender_resolved;
  request.sender.sender_agent = frame.sender_agent;
  request.sender.sender_node = frame.sender_node;
  request.sender.sender_source = frame.sender_source;
  request.final_visible_body = frame.body;
  request.live_upstream_outbox_path = outbox.string();
  request.strict = frame.strict;
  // This road skips the pipeline, so its body checks are made here.
  if (const std::string refused = undeliverable_body_reason(target.provider, frame.body);
      !refused.empty())
    return {frame.request_id, false,   request.message_id,        "failed", target.display_name,
            target.provider,  refused, "relay_session_body_check"};

  const DeliveryResult result = deliver_through_worker(request, options.worker);
  // The outbox must be read before it is removed, and both happen before the caller writes the
  // result.
  relay_live_upstream_outbox(outbox, out);
  remove_quietly(outbox);
  return {frame.request_id,    result.accepted,
          request.message_id,  result.state,
          target.display_name, result.provider,
          result.error,        result.method_used + " " + result.evidence};
}

// Here the pipeline supplies the message id and the target name for the answer; only the request
// id is taken from the frame.
RelayDeliverResultFrame deliver_through_pipeline(const RelayDeliverFrame& frame,
                                                 const fs::path& outbox, std::ostream& out,
                                                 const RelaySessionOptions& options) {
  MessageSendRequest request;
  request.target = frame.target;
  request.body = frame.body;
  request.strict = frame.strict;
  request.body_is_final_visible = frame.body_is_final_visible;
  request.sender_resolved = frame.sender_resolved;
  request.sender_agent = frame.sender_agent;
  request.relayed_sender_node = frame.sender_node;
  request.sender_source = frame.sender_source;
  if (!frame.body_is_final_visible) {
    // A body that is not final yet is an ordinary send from the named sender, checked as such.
    request.sender = frame.sender_agent;
    request.sender_node = frame.sender_node;
  }
  request.live_upstream_outbox = outbox.string();

  // The pipeline works on the agents registry and events log of this node's state.
  MessagePipelineContext context = make_path_pair(agents_registry_path(), events_log_path());
  const MessageSendResult result = run_message_pipeline(context, request, options.pipeline);
  relay_live_upstream_outbox(outbox, out);
  remove_quietly(outbox);
  return {frame.request_id,  result.accepted_by_provider,
          result.message_id, result.state,
          result.target,     result.provider,
          result.error,      result.detail};
}

// The two refusals come before any directory or file is touched, and each gives exactly one error
// frame. Anything thrown later is left to the session loop.
void handle_relay_deliver(std::string_view line, std::ostream& out,
                          const RelaySessionOptions& options) {
  const RelayDeliverFrame frame = read_relay_deliver_frame(line);
  if (frame.target.empty()) {
    write_relay_error_frame(out, frame.request_id, "deliver frame missing target");
    return;
  }
  if (frame.body.empty()) {
    write_relay_error_frame(out, frame.request_id, "deliver frame missing body");
    return;
  }
  ensure_state_directories();
  const fs::path outbox = outbox_path_for(frame.request_id);
  fs::create_directories(outbox.parent_path());
  // A file left over under the same request id would otherwise be sent to the peer as messages of
  // this delivery.
  remove_quietly(outbox);

  // Both parts are needed: provider "codex" with a blank session id goes through the pipeline.
  const bool direct =
      !is_blank(frame.target_provider) && !is_blank(frame.target_provider_session_id);
  const RelayDeliverResultFrame result =
      direct ? deliver_direct(frame, outbox, out, options)
             : deliver_through_pipeline(frame, outbox, out, options);
  write_frame(out, relay_deliver_result_frame(result));
}

}  // namespace

// The greeting goes out before anything is read. A line that is not a JSON object has an empty
// type, so it ends in the unknown-type answer with an empty request id, and reading goes on.
int run_relay_session(std::istream& in, std::ostream& out, const RelaySessionOptions& options) {
  write_frame(out, relay_hello_frame());
  std::string line;
  while (std::getline(in, line)) {
    if (is_blank(line)) continue;
    const std::string type = relay_frame_type(line);
    if (type == "hello") {
      write_frame(out, relay_hello_frame());
    } else if (type == "deliver") {
      // One frame's failure is answered; the frames after it are still read.
      try {
        handle_relay_deliver(line, out, options);
      } catch (const std::exception& e) {
        // The frame read by the handler is gone once it has thrown, so the request id is taken
        // from the line again.
        write_relay_error_frame(out, read_relay_error_frame(line).request_id,
                                std::string("deliver frame failed: ") + e.what());
      }
    } else {
      write_relay_error_frame(out, read_relay_error_frame(line).request_id,
                              "unknown relay frame type: " + type);
    }
  }
  return 0;
}

// Standard output carries the frames, so any other text printed there would land in the peer's
// line stream.
int run_relay_session() {
  return run_relay_session(std::cin, std::cout);
}

}  // namespace tamrel
