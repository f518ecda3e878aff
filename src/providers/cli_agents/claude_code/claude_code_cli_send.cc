/*
 * Delivers a message to an existing Claude Code session, or renames one, by running the CLI with
 * `--resume` in the session's own working folder. Both paths first turn the provider session id
 * into a bare UUID, then find the executable, the transcript and the folder, and return a failed
 * result at the first thing missing. The transcript has the last word afterwards: a send looks
 * only at what the run added to it, a rename at the title it now holds. Send also publishes the
 * session's MCP configuration before the run, while rename needs none.
 */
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

// Bounds each piece of process output or transcript quoted in the evidence, since both can be very
// long.
constexpr std::size_t kExcerptLimit = 1200;

std::string excerpt(const std::string& text) {
  return one_line_excerpt(text, kExcerptLimit);
}

// The transcript and the working folder that a resume needs; `error` set when either is missing.
struct ResumeSession {
  fs::path transcript;
  fs::path cwd;
  std::string error;
  std::string evidence;
};

// Callers must test `error` first. On failure the fields found so far stay filled, so a session
// can have a transcript and still not be resumable.
ResumeSession find_resume_session(const std::string& session_id) {
  ResumeSession session;
  session.transcript = find_claude_session_file(session_id);
  if (session.transcript.empty()) {
    session.error = "Claude JSONL session file was not found";
    session.evidence = "session_id=" + session_id;
    return session;
  }
  session.cwd = read_claude_session_cwd(session.transcript);
  std::error_code status_error;
  // A status error counts as a missing folder, because the run could not be started there with any
  // confidence. The empty case is tested first so that it gets its own message.
  if (session.cwd.empty() || !is_existing_directory_nothrow(session.cwd, status_error) ||
      status_error) {
    session.error = session.cwd.empty()
                        ? "Claude JSONL session file does not include a cwd for documented CLI "
                          "resume"
                        : "Claude session cwd no longer exists";
    session.evidence = "session_id=" + session_id + " jsonl=" + session.transcript.string() +
                       " cwd=" + session.cwd.string();
  }
  return session;
}

}  // namespace

DeliveryResult send_claude_code_cli_message(const DeliveryRequest& request) {
  return send_claude_code_cli_message(request, ClaudeCodeCliTimings{});
}

DeliveryResult send_claude_code_cli_message(const DeliveryRequest& request,
                                            const ClaudeCodeCliTimings& /*timings*/) {
  // These fields are set before any check, so failed results also name the provider, the method
  // and the target.
  DeliveryResult result;
  result.provider = "claude_code_cli";
  result.method_used = "claude_cli_print_resume";
  result.delivered_session_id = request.target.provider_session_id;
  result.delivered_display_name = request.target.display_name;
  // Works on the shared `result` by reference but returns a copy, so whatever was set before the
  // call is part of the returned failure.
  const auto fail = [&result](std::string error, std::string evidence) {
    result.state = "failed";
    result.error = std::move(error);
    result.evidence = std::move(evidence);
    return result;
  };

  const std::string session_id =
      claude_session_id_from_provider_session_id(request.target.provider_session_id);
  // Must come before the id is used: it later becomes part of file names in the state root and a
  // command-line argument. An id such as "../../x" has already been turned into an empty string.
  if (session_id.empty()) {
    return fail(kClaudeMissingSessionId,
                "provider_session_id=" + request.target.provider_session_id);
  }
  const fs::path claude = find_claude_code_cli_executable();
  if (claude.empty()) return fail(kClaudeMissingExecutable, kClaudeCheckedLocations);
  const ResumeSession session = find_resume_session(session_id);
  if (!session.error.empty()) return fail(session.error, session.evidence);

  // The name is written into the MCP configuration as the sender. A blank display name falls back
  // to a default derived from the session id, so the server never starts with an empty one.
  std::string sender = trim_ascii(request.target.display_name);
  if (sender.empty()) sender = claude_code_cli_default_display_name(session_id);
  // Comes after the transcript and folder checks, so a session that cannot be resumed leaves no
  // configuration behind.
  const ClaudeCodeCliMcpConfig config = write_claude_code_cli_mcp_config(session_id, sender);
  if (!config.error.empty()) {
    return fail("Claude MCP configuration preparation failed",
                "session_id=" + session_id + " error=" + config.error);
  }
  const ClaudeCodeCliCapabilities capabilities = probe_claude_code_cli_help(claude);
  // Taken right before the run. Everything already in the transcript, including an older tool call
  // or an identical message, is thereby kept out of the proof.
  const std::string before = read_file_text(session.transcript);

  std::vector<std::string> arguments = {"-p", "--output-format", "json", "--resume", session_id};
  append_claude_code_cli_mcp_arguments(arguments, config.config_path,
                                       capabilities.strict_mcp_config);
  // The body goes whole on standard input: one argument is capped at 128 KiB, and input is
  // never read as an option.
  const BoundedProcessResult run = run_process_with_input(
      claude.string(), arguments, {}, session.cwd, request.final_visible_body, kProcessRunTimeoutMs,
      ChildDepth::withheld);

  const std::string after = read_file_text(session.transcript);
  // With 500 bytes before and 900 after, the delta is the last 400 bytes. If the file shrank to
  // 120 bytes it was rewritten, so the old length is no valid offset and all 120 bytes are
  // examined.
  const std::string delta = after.size() >= before.size() ? after.substr(before.size()) : after;
  const std::string where = "claude=" + claude.string() + " cwd=" + session.cwd.string() +
                            " jsonl=" + session.transcript.string();
  // Claude prints its reasons on standard error; its JSON answer is standard output.
  const std::string output = excerpt(run.output);

  // The exit code and the reported error are checked before the proof, so a run that failed is
  // never called delivered, even when the message reached the transcript.
  if (run.exit_code != 0) {
    return fail("Claude CLI resume command failed",
                "exit_code=" + std::to_string(run.exit_code) + " " + where + " output=" + output);
  }
  // Only standard output is parsed, so JSON that happens to be printed on standard error cannot
  // turn a good run into a failure. A missing field counts as no error.
  if (json_bool_field(run.standard_output, "is_error", false)) {
    return fail("Claude CLI reported an error response", where + " output=" + output);
  }
  const std::string config_evidence =
      " mcp_config=" + config.config_path.string() + " capabilities=" + capabilities.evidence;
  // The message in the transcript proves the delivery; whether the model then answered through
  // the send tool is a fact of its own.
  const bool message_in_transcript =
      claude_transcript_has_user_message(delta, request.final_visible_body);
  // Gets the delta and not the whole transcript, so a send-tool call of an earlier turn is not
  // taken for this one.
  const bool tool_call = run_proves_claude_send_tool_call(run, delta);
  // Either fact is enough. A plain text answer is accepted through the message alone, and the
  // evidence records both facts so that a reader can tell the cases apart.
  if (message_in_transcript || tool_call) {
    result.accepted = true;
    result.state = "provider_write_succeeded";
    result.evidence =
        where + config_evidence + " resumed_session_id=" + session_id +
        " response_session_id=" + json_string_field(run.standard_output, "session_id") +
        " transcript_user_message=" + (message_in_transcript ? "true" : "false") +
        " tamrel_tool_call=" + (tool_call ? "true" : "false") + " output=" + output;
    return result;
  }
  // From here on the send has failed, and the texts only choose the most helpful error. They are
  // matched against both output streams and the delta, with a lost server tested before a refusal,
  // because it explains a missing tool call more directly.
  const std::string seen = run.output + "\n" + delta;
  std::string error = "Claude completed the resumed turn without a Tamrel MCP tool call";
  if (claude_mcp_server_unavailable(seen)) {
    error = "Claude Tamrel MCP server was not ready for the resumed turn";
  } else if (claude_refused_envelope(seen)) {
    error = "Claude refused the Tamrel envelope instead of using the Tamrel MCP tool";
  }
  return fail(
      error, where + config_evidence + " output=" + output + " transcript_delta=" + excerpt(delta));
}

RenameResult rename_claude_code_cli_provider(const RenameRequest& request) {
  return rename_claude_code_cli_provider(request, ClaudeCodeCliTimings{});
}

RenameResult rename_claude_code_cli_provider(const RenameRequest& request,
                                             const ClaudeCodeCliTimings& timings) {
  RenameResult result;
  result.provider = "claude_code_cli";
  // Failure is the starting state, so every early return is correct with only an error and its
  // evidence added. The state changes only after the title has been verified.
  result.state = "failed";
  result.method_used = "claude_cli_resume_name_flag_no_prompt";
  // The trimmed form is what goes to the CLI and what the title is compared with. "  New name " is
  // therefore requested, and verified, as "New name".
  const std::string new_name = trim_ascii(request.new_name);
  result.requested_name = new_name;
  const auto fail = [&result](std::string error, std::string evidence) {
    result.error = std::move(error);
    result.evidence = std::move(evidence);
    return result;
  };

  const std::string session_id =
      claude_session_id_from_provider_session_id(request.target.provider_session_id);
  if (session_id.empty()) {
    return fail(kClaudeMissingSessionId,
                "provider_session_id=" + request.target.provider_session_id);
  }
  if (new_name.empty()) {
    return fail("new Claude CLI session name was empty",
                "rename requires a non-empty --name value");
  }
  const fs::path claude = find_claude_code_cli_executable();
  if (claude.empty()) return fail(kClaudeMissingExecutable, kClaudeCheckedLocations);
  const ClaudeCodeCliCapabilities capabilities = probe_claude_code_cli_help(claude);
  // Without this check an older CLI would be run with an option that its help does not list.
  if (!capabilities.session_name) {
    return fail("installed Claude CLI does not expose the native --name session option",
                "claude=" + claude.string() + " capabilities=" + capabilities.evidence);
  }
  const ResumeSession session = find_resume_session(session_id);
  if (!session.error.empty()) return fail(session.error, session.evidence);

  // Standard input is empty, so the resume carries a new name but no chat message. The name is a
  // separate argument and needs no quoting.
  const BoundedProcessResult run = run_process_with_input(
      claude.string(),
      {"-p", "--output-format", "json", "--resume", session_id, "--name", new_name}, {},
      session.cwd, "", timings.rename_timeout_ms, ChildDepth::withheld);
  // Read only after the run has ended or was stopped, since the title it holds then is the proof.
  const std::string title =
      trim_ascii(read_claude_code_session_title(read_file_text(session.transcript), session_id));
  const std::string common = "session_id=" + session_id + " jsonl=" + session.transcript.string() +
                             " cwd=" + session.cwd.string() +
                             " capabilities=" + capabilities.evidence +
                             " process_exit_code=" + std::to_string(run.exit_code) +
                             " process_timed_out=" + (run.timed_out ? "true" : "false");
  // The comparison is exact and case-sensitive: "new name" does not verify a request for "New
  // name".
  if (title != new_name) {
    // Must be set before `fail`, which returns a copy of the result as it is at that moment.
    result.verification_state = "unverified";
    return fail("Claude CLI did not persist the requested session name",
                common + " last_provider_title=" + title + " output=" + excerpt(run.output));
  }
  // The transcript decides, not the exit code or a time-out.
  result.accepted = true;
  result.state = "renamed_session";
  result.verified_provider_title = title;
  result.verification_state = "verified";
  // Uses the title read from the transcript, which at this point equals the requested name. The
  // agent is then marked enabled and sendable whatever its earlier flags were.
  result.agent = apply_agent_rename(request.target, title, "renamed_claude_cli_native_name_flag");
  result.agent.enabled = true;
  result.agent.sendable = true;
  result.evidence = common + " provider_title_verified=true no_chat_prompt_sent=true output=" +
                    excerpt(run.output);
  return result;
}

}  // namespace tamrel
