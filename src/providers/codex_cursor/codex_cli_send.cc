/*
 * Delivers a message to an existing Codex thread by running the CLI's resume command once with the
 * body on standard input, and turns the outcome into a delivery result. When the request names an
 * outbox, a state file is published before the run and removed after it, provided it still holds
 * what this run wrote. The final message is read back from a private temporary file and searched
 * for a send-tool call written as plain text. Such a call is appended to the outbox, and trouble
 * with the state file or that append shows up in the evidence without undoing an accepted
 * delivery.
 */
#include "providers/codex_cursor/codex_cli_send.h"

#include "foundation/file_publish.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/upstream_outbox.h"
#include "platform/env_paths.h"
#include "platform/files.h"
#include "providers/codex_cursor/codex_tamrel_server.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kToolName = "mcp__tamrel.tamrel_send_message";
constexpr const char* kOutboxVariable = "TAMREL_LIVE_UPSTREAM_OUTBOX";

// The slash is not among these bytes, so a thread id cannot add a directory level to the state
// path.
bool is_state_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

// The order matters: a timeout is reported before the exit code is looked at. Exit code 0 reaches
// this function when the final message was blank, because the caller has already let complete runs
// through.
std::string failure_text(const BoundedProcessResult& run) {
  if (run.timed_out) return "Codex CLI delivery timed out";
  if (run.exit_code == 0) return "Codex CLI completed without a final agent message";
  // Codex prints its reasons on standard error.
  const std::string output = to_lower_ascii(run.output);
  // The output was lowered first, so "NOT Supported In This Version" matches too.
  if (output.find("requires a newer version") != std::string::npos ||
      output.find("not supported in this version") != std::string::npos) {
    return "Codex CLI provider requires a newer compatible executable";
  }
  return "Codex CLI delivery failed with exit code " + std::to_string(run.exit_code);
}

// A second run of the thread may have replaced the state; that one stays.
void remove_own_state(const CodexLiveUpstreamStateWrite& state) {
  if (!state.written) return;
  std::string error;
  // The whole line is compared, creation time included, rather than just the path, which two runs
  // of one thread share. A read that fails leaves the file in place.
  if (read_file_text(state.path, &error) != state.line || !error.empty()) return;
  std::error_code ignored;
  fs::remove(state.path, ignored);
}

}  // namespace

fs::path codex_live_upstream_state_path(const std::string& thread_id) {
  std::string name = thread_id.empty() ? "unknown" : thread_id;
  for (char& c : name) {
    if (!is_state_name_byte(c)) c = '_';
  }
  return resolve_state_root() / "runtime" / "codex-live-upstream" / (name + ".json");
}

CodexLiveUpstreamStateWrite write_codex_live_upstream_state(const std::string& thread_id,
                                                            const std::string& outbox_path) {
  CodexLiveUpstreamStateWrite state;
  const std::string id = trim_ascii(thread_id);
  // Returning with no error and `written` false tells the caller that there was nothing to do: it
  // reports nothing and later removes nothing.
  if (id.empty() || is_blank(outbox_path)) return state;
  state.path = codex_live_upstream_state_path(id);
  if (platform::SysError failure = platform::create_private_directories(state.path.parent_path())) {
    state.error = "could not create Codex live upstream state directory: " +
                  platform::system_message(failure.code);
    return state;
  }
  // The exact bytes are kept in `line`, because the clean-up after the run compares them with the
  // file.
  state.line = "{";
  append_json_string_member(state.line, "thread_id", id);
  append_json_string_member(state.line, "outbox_path", outbox_path);
  append_json_string_member(state.line, "created_at", utc_timestamp());
  state.line += "}\n";
  // A failed publish becomes text in the state, so the delivery can go ahead without the file.
  try {
    publish_file_or_throw(state.path, state.line, "could not write Codex live upstream state");
  } catch (const std::runtime_error& failure) {
    state.error = failure.what();
    return state;
  }
  // Set once the file is in place; the clean-up relies on it to know that there is something to
  // compare.
  state.written = true;
  return state;
}

bool append_upstream_message(const std::string& outbox_path, const std::string& message_id,
                             const std::string& target, const std::string& body,
                             const std::string& sender_name, const std::string& sender_node,
                             std::string& error) {
  if (is_blank(outbox_path)) {
    error = "live upstream outbox path is empty";
    return false;
  }
  if (is_blank(target)) {
    error = "live upstream target is empty";
    return false;
  }
  // Only an empty body is refused here, whereas a target made of spaces is refused like an empty
  // one.
  if (body.empty()) {
    error = "live upstream body is empty";
    return false;
  }
  MessageSendRequest message;
  message.target = target;
  message.body = body;
  SenderResolution sender;
  sender.sender_agent = sender_name;
  const std::string node = trim_ascii(sender_node);
  sender.sender_node = node.empty() ? "local" : node;
  return write_upstream_outbox_message(outbox_path, message_id, message, sender, error);
}

McpSendMessageCall find_mcp_send_message_call(const std::string& text) {
  McpSendMessageCall call;
  const std::string tool = kToolName;
  const std::size_t name = text.find(tool);
  // A name that ends the text has no room for arguments behind it, so the search stops here.
  if (name == std::string::npos || name + tool.size() >= text.size()) return call;
  std::size_t open = text.find('{', name + tool.size());
  // Each opening brace after the name is tried in turn. A rejected object moves the search on by
  // one character, so an object nested inside it gets its own try.
  while (open != std::string::npos) {
    const std::size_t end = json_value_end(text, open);
    // An object whose braces never close has no end, and the search goes on with the next brace.
    if (end != std::string::npos) {
      const auto members = json_object_to_string_map(text.substr(open, end - open));
      auto body = members.find("body");
      if (body != members.end() && !is_blank(body->second)) {
        auto to = members.find("to");
        call.found = true;
        // A missing target is left empty rather than refused; the sending code then answers the
        // original sender.
        call.to = to == members.end() ? "" : trim_ascii(to->second);
        call.body = body->second;
        return call;
      }
    }
    open = text.find('{', open + 1);
  }
  return call;
}

DeliveryResult send_to_codex_cli_provider(const DeliveryRequest& request) {
  return send_to_codex_cli_provider(request, {});
}

DeliveryResult send_to_codex_cli_provider(const DeliveryRequest& request,
                                          const CodexCliSendOptions& options) {
  DeliveryResult result;
  result.provider = request.target.provider;
  // Failure is the starting state, so each early return below only has to add its error and
  // evidence.
  result.state = "failed";
  result.method_used = "codex_cli_exec_resume";
  const std::string thread_id = trim_ascii(request.target.provider_session_id);
  // The id stands as a positional argument, where a leading "-" would read as an option.
  if (thread_id.empty() || thread_id.front() == '-') {
    result.error = "Codex target is missing provider_session_id";
    result.evidence = "provider=codex requires provider_session_id to be the Codex thread id";
    return result;
  }
  // One id serves twice: it keeps the output files of parallel runs apart and becomes the message
  // id of a relayed reply.
  const std::string run_id = random_hex_id();
  const fs::path output_file =
      platform::private_temp_dir() / ("tamrel-codex-output-" + run_id + ".txt");
  const std::string executable = resolve_codex_executable(options.resolver);
  if (executable.empty()) {
    result.error = "no healthy Codex CLI executable was discovered";
    result.evidence = "resolver found no absolute executable that passed --version";
    return result;
  }
  const std::string& outbox = request.live_upstream_outbox_path;
  const bool has_outbox = !is_blank(outbox);
  EnvironmentOverrides overrides;
  if (has_outbox) overrides.emplace_back(kOutboxVariable, outbox);
  // Written before the child starts, so the run can find its outbox through the thread id. With a
  // blank outbox this does nothing.
  const CodexLiveUpstreamStateWrite state = write_codex_live_upstream_state(thread_id, outbox);

  const std::string& body = request.final_visible_body;
  std::vector<std::string> arguments = {"-c", "service_tier=fast"};
  for (std::string& option : codex_tamrel_server_options()) arguments.push_back(std::move(option));
  // The closing "-" makes Codex read the prompt from standard input, so a body that starts with
  // "-" is not taken for an option.
  arguments.insert(arguments.end(),
                   {"exec", "resume", "--skip-git-repo-check", "--output-last-message",
                    output_file.string(), thread_id, "-"});
  BoundedProcessResult run = run_process_with_input(executable, arguments, overrides, {}, body,
                                                    options.run_timeout_ms, ChildDepth::withheld);
  const std::string last_message = read_file_text(output_file);
  std::error_code ignored;
  fs::remove(output_file, ignored);
  // Both clean-ups stand before the outcome is judged, so failed and timed-out runs pass through
  // them as well.
  remove_own_state(state);

  // Exit code 0 alone is not enough: without a final message there is no sign that the thread
  // answered.
  if (run.exit_code != 0 || run.timed_out || is_blank(last_message)) {
    result.error = failure_text(run);
    result.evidence = "executable=" + executable + " stdin_bytes=" + std::to_string(body.size()) +
                      " elapsed_ms=" + std::to_string(run.elapsed_ms) + " output=" + run.output;
    return result;
  }
  result.state = "accepted_by_provider";
  result.accepted = true;
  std::string evidence = "Codex CLI command completed for thread_id=" + thread_id +
                         " executable=" + executable +
                         " stdin_bytes=" + std::to_string(body.size()) +
                         " last_message_bytes=" + std::to_string(last_message.size()) +
                         " elapsed_ms=" + std::to_string(run.elapsed_ms);
  // The version comes from a further probe of the executable, made after a successful run.
  evidence += " version=" +
              trim_ascii(probe_executable_version(executable, options.resolver).standard_output);
  if (!state.error.empty()) {
    evidence += " live_upstream_state_error=" + state.error;
  } else if (state.written) {
    evidence += " live_upstream_state=written";
  }
  if (has_outbox) {
    const McpSendMessageCall call = find_mcp_send_message_call(last_message);
    if (!call.found) {
      evidence += " tamrel_mcp_text_reply=not_found";
    } else {
      // A call without a target is a reply, so it goes to the agent that sent the message.
      const std::string target =
          call.to.empty() ? trim_ascii(request.sender.sender_agent) : call.to;
      const std::string display = trim_ascii(request.target.display_name);
      std::string error;
      // The append's failure is only noted, since the provider has already taken the message.
      if (append_upstream_message(outbox, run_id, target, call.body,
                                  display.empty() ? "remote Codex" : display,
                                  request.target.node_id, error)) {
        evidence += " tamrel_mcp_text_reply=upstream_appended";
      } else {
        evidence += " tamrel_mcp_text_reply=upstream_failed:" + error;
      }
    }
  }
  result.evidence = std::move(evidence);
  return result;
}

}  // namespace tamrel
