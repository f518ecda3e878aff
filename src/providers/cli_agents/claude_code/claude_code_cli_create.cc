/*
 * Starts a Claude session in one child process and reports the outcome as a CreateResult. The
 * inputs are checked first, then a session id, an MCP config and the arguments are prepared. The
 * process gets a warm-up message first and the caller's message only after ReadinessGate opens.
 * The session id ties the steps together, since it is used to find the transcript, check the
 * marker and build the provider session id. After the run, failures are sorted by stage, and a
 * create is accepted only when the transcript or output proves the turn.
 */
#include <chrono>
#include <filesystem>
#include <system_error>

#include "discovery/claude_code_discovery.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/process_run.h"
#include "foundation/text.h"
#include "providers/cli_agents/claude_code/claude_code_cli_files.h"
#include "providers/cli_agents/claude_code/claude_code_cli_mcp_config.h"
#include "providers/cli_agents/claude_code/claude_code_cli_provider.h"
#include "providers/provider_agent_rows.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kExcerptLimit = 1200;

std::string excerpt(const std::string& text) {
  return one_line_excerpt(text, kExcerptLimit);
}

const char* flag(bool value) {
  return value ? "true" : "false";
}

// Gives an empty value a visible word, so that a "key=value" pair in the evidence is never left
// without a value.
std::string or_none(const std::string& text) {
  return text.empty() ? "[none]" : text;
}

// Opens once the warm-up turn has ended in the transcript and the session's MCP server has
// answered "tools/list". The runner calls it from one thread at a time.
class ReadinessGate {
 public:
  ReadinessGate(std::string session_id, fs::path marker, std::int64_t search_interval_ns)
      : session_id_(std::move(session_id)),
        marker_(std::move(marker)),
        search_interval_ns_(search_interval_ns) {}

  // Returns true only when both conditions hold in the same call. The transcript path is kept once
  // found, so later calls skip the directory search, but the file is read again each time because
  // the turn's end may have been added since. The process output plays no part in the decision.
  bool operator()(const std::string& /*output*/) {
    if (transcript_.empty()) {
      const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
      // Zero means no search has been made yet, so the first call searches at once. Later searches
      // wait for the interval, because each one may walk the whole projects tree.
      if (last_search_ns_ == 0 || now - last_search_ns_ >= search_interval_ns_) {
        last_search_ns_ = now;
        transcript_ = find_claude_session_file(session_id_);
      }
    }
    if (transcript_.empty()) return false;
    if (!claude_transcript_has_completed_turn(read_file_text(transcript_))) return false;
    return claude_code_cli_mcp_ready(marker_, session_id_);
  }

  const fs::path& transcript() const { return transcript_; }

 private:
  std::string session_id_;
  fs::path marker_;
  std::int64_t search_interval_ns_;
  fs::path transcript_;
  std::int64_t last_search_ns_ = 0;
};

}  // namespace

CreateResult create_claude_code_cli_provider(const CreateRequest& request) {
  return create_claude_code_cli_provider(request, ClaudeCodeCliTimings{});
}

CreateResult create_claude_code_cli_provider(const CreateRequest& request,
                                             const ClaudeCodeCliTimings& timings) {
  CreateResult result;
  result.provider = "claude_code_cli";
  // The state starts as failed and becomes "created_session" only after the turn is proven, so a
  // return in between does not report success by default.
  result.state = "failed";
  result.method_used = "claude_cli_single_process_readiness_gate";
  result.requested_name = trim_ascii(request.requested_name);

  if (trim_ascii(request.initial_message).empty()) {
    return create_failure(result, "unsupported_empty_initial_message",
                          "Claude CLI create requires an initial message",
                          "provider create uses claude -p and needs a durable first turn");
  }
  const fs::path claude = find_claude_code_cli_executable();
  if (claude.empty()) {
    result.error = kClaudeMissingExecutable;
    result.evidence = kClaudeCheckedLocations;
    return result;
  }
  std::error_code cwd_error;
  const std::string requested_cwd = trim_ascii(request.cwd);
  // A blank cwd means this process's current directory. The error_code form of current_path does
  // not throw on a system error, so that failure joins the same "invalid_cwd" result as a missing
  // directory.
  const fs::path cwd =
      requested_cwd.empty() ? fs::current_path(cwd_error) : fs::path(requested_cwd);
  std::error_code status_error;
  if (cwd_error || cwd.empty() || !is_existing_directory_nothrow(cwd, status_error) ||
      status_error) {
    return create_failure(result, "invalid_cwd", "Claude create cwd does not exist",
                          "cwd=" + cwd.string());
  }

  const std::string session_id = new_claude_session_id();
  // The same name goes into the MCP config and the "-n" argument, and it is also the fallback
  // title, so it is settled once before any of them.
  const std::string display_name = result.requested_name.empty()
                                       ? claude_code_cli_default_display_name(session_id)
                                       : result.requested_name;
  const ClaudeCodeCliMcpConfig config = write_claude_code_cli_mcp_config(session_id, display_name);
  if (!config.error.empty()) {
    return create_failure(result, "mcp_config_failed",
                          "Claude MCP configuration preparation failed",
                          "session_id=" + session_id + " error=" + config.error);
  }
  // The help text is probed before the arguments are built, because "--strict-mcp-config" is
  // passed only to an executable that lists it.
  const ClaudeCodeCliCapabilities capabilities = probe_claude_code_cli_help(claude);

  // Stream-json input takes one message per line, which lets a single process receive the warm-up
  // and later the real message. Passing the session id in makes the transcript's file name known
  // before the process starts.
  std::vector<std::string> arguments = {
      "-p",          "--input-format", "stream-json",  "--output-format",
      "stream-json", "--verbose",      "--session-id", session_id};
  append_claude_code_cli_mcp_arguments(arguments, config.config_path,
                                       capabilities.strict_mcp_config);
  arguments.push_back("-n");
  arguments.push_back(display_name);

  ReadinessGate gate(session_id, config.ready_marker_path, timings.transcript_search_interval_ns);
  // The warm-up line is the first input and the caller's message is the deferred one. The lambda
  // refers to the gate instead of copying it, so the transcript path it finds can be read after
  // the run; a copy would keep that path to itself.
  const GatedProcessResult run = run_process_with_readiness(
      claude.string(), arguments, {}, cwd, claude_stream_json_user_line(kClaudeWarmupText),
      claude_stream_json_user_line(request.initial_message),
      [&gate](const std::string& output) { return gate(output); }, timings.readiness_timeout_ms,
      timings.create_timeout_ms, ChildDepth::withheld);

  const std::string provider_session_id = std::string(kClaudeProviderSessionPrefix) + session_id;
  // The gate searches only at intervals and may have missed a file that appeared late, so an empty
  // path gets one more search here.
  const fs::path transcript =
      gate.transcript().empty() ? find_claude_session_file(session_id) : gate.transcript();
  const std::string transcript_text = transcript.empty() ? "" : read_file_text(transcript);
  const std::string elapsed = std::to_string(run.readiness_elapsed_ms);
  const std::string where = "claude=" + claude.string() + " cwd=" + cwd.string();
  // Claude prints its reasons on standard error; its JSON answer is standard output.
  const std::string output = excerpt(run.output);

  // The checks follow the order of the run: gate not open, message not written, then exit code.
  // Testing the exit code first would report a process that died during warm-up as a general
  // process failure and hide the stage it reached.
  if (!run.ready) {
    // Both gate conditions are tested again after the run, so the evidence shows which one was
    // missing. For example, mcp_tools_list_ready=false with warmup_completed=true means the turn
    // ended but the MCP marker was not ready.
    return create_failure(
        result, "readiness_not_reached",
        run.readiness_timed_out ? "Claude CLI readiness gate timed out before the real message"
                                : "Claude CLI exited before the readiness gate opened",
        where + " mcp_tools_list_ready=" +
            flag(claude_code_cli_mcp_ready(config.ready_marker_path, session_id)) +
            " warmup_completed=" + flag(claude_transcript_has_completed_turn(transcript_text)) +
            " readiness_error=" + or_none(run.error) + " output=" + output);
  }
  if (!run.deferred_input_written) {
    return create_failure(
        result, "real_message_not_sent",
        "Claude CLI readiness gate opened but the real message could not be written",
        where + " readiness_elapsed_ms=" + elapsed + " readiness_error=" + or_none(run.error) +
            " output=" + output);
  }
  if (run.exit_code != 0) {
    return create_failure(
        result, "provider_process_failed", "Claude CLI staged create command failed",
        "exit_code=" + std::to_string(run.exit_code) + " " + where + " readiness_elapsed_ms=" +
            elapsed + " process_error=" + or_none(run.error) + " output=" + output);
  }
  if (json_bool_field(run.standard_output, "is_error", false)) {
    return create_failure(result, "provider_error_response",
                          "Claude CLI reported an error during staged create",
                          where + " output=" + output);
  }
  const std::string setup = where + " mcp_config=" + config.config_path.string() +
                            " capabilities=" + capabilities.evidence +
                            " requested_session_id=" + session_id;
  // The first message in the transcript proves the create; the send-tool call is a fact of its
  // own, recorded in the evidence.
  const bool message_in_transcript =
      claude_transcript_has_user_message(transcript_text, request.initial_message);
  const bool tool_call = run_proves_claude_send_tool_call(run, transcript_text);
  // Either proof is enough: a message found in the transcript is accepted without a tool call, and
  // a tool call is accepted when the exact message text is not found.
  if (!message_in_transcript && !tool_call) {
    const std::string seen = run.output + "\n" + transcript_text;
    std::string error = "Claude completed the staged message without a Tamrel MCP tool call";
    // The unavailable server is tested first, so it is the reported cause when the text matches
    // both patterns.
    if (claude_mcp_server_unavailable(seen)) {
      error = "Claude Tamrel MCP server became unavailable after the readiness gate";
    } else if (claude_refused_envelope(seen)) {
      error = "Claude refused the Tamrel envelope instead of using the Tamrel MCP tool";
    }
    return create_failure(result, "tamrel_mcp_turn_not_proven", error,
                          setup + " readiness_elapsed_ms=" + elapsed + " stream_output=" + output +
                              " transcript=" + excerpt(transcript_text));
  }

  const std::string title =
      transcript.empty()
          ? ""
          : trim_ascii(read_claude_code_session_title(read_file_text(transcript), session_id));
  result.accepted = true;
  result.state = "created_session";
  result.provider_session_id = provider_session_id;
  // Claude's own title comes first, then the display name, which is itself the requested name or a
  // default built from the session id.
  result.provider_title = title.empty() ? display_name : title;
  result.correlation_state = "requested_session_id";
  result.agent = make_created_agent_record(
      request, provider_session_id, "created_claude_cli_single_process_readiness_gate",
      is_blank(result.provider_title) ? display_name : result.provider_title);
  // The fixed "true" values for the tools list and the warm-up rest on the run.ready check above;
  // they would be wrong if this code could be reached without it.
  result.evidence =
      setup + " jsonl=" + (transcript.empty() ? "[missing]" : transcript.string()) +
      " fixed_delay_ms=0 poll_start_delay_ms=0 poll_interval_ms=20" +
      " readiness_elapsed_ms=" + elapsed +
      " mcp_tools_list_ready=true readiness_marker=" + config.ready_marker_path.string() +
      " warmup_completed=true transcript_user_message=" + flag(message_in_transcript) +
      " tamrel_tool_call=" + flag(tool_call) + " stream_output=" + output;
  return result;
}

}  // namespace tamrel
