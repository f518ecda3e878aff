/*
 * Creates Cursor CLI sessions, delivers messages to them and answers rename requests, by running
 * the Cursor Agent CLI. Create and send share one path: find the program, check its login, prepare
 * the session's workspace with its MCP configuration, then run one prompt that resumes the
 * session. Create first needs an extra CLI run to obtain the session id. Results start as "failed"
 * and change only after the prompt run exits with zero, so an early return already carries the
 * right state. Rename runs nothing and reports failure.
 */
#include "providers/codex_cursor/cursor_cli_provider.h"

#include <filesystem>

#include "foundation/process_run.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "providers/codex_cursor/cursor_cli_environment.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kOutputExcerptLimit = 1200;
// Must stay equal to the prefix that cursor_cli_session_id_from_provider_id strips, or sends to
// created sessions would be refused.
constexpr const char* kSessionPrefix = "cursor_cli:session:";
constexpr const char* kMissingExecutable = "Cursor Agent CLI executable was not found";
// Shown as evidence when no program is found, so it must follow the names that
// find_cursor_agent_executable searches.
constexpr const char* kCheckedLocations = "checked=PATH (agent, cursor-agent)";
constexpr const char* kWorkspaceFailed = "Cursor CLI workspace could not be created";

std::string excerpt(const BoundedProcessResult& run) {
  return one_line_excerpt(run.standard_output, kOutputExcerptLimit);
}

// The classified text when the output names a login problem, else the fallback.
std::string run_failure_text(const BoundedProcessResult& run, const char* fallback) {
  std::string classified = classify_cursor_agent_auth_failure(run.standard_output);
  return classified.empty() ? fallback : classified;
}

// The id "123e4567-e89b" gives "Cursor CLI 123e4567"; an id shorter than eight characters is used
// whole. The name arrives trimmed from create_cursor_cli_provider, so a blank request counts as
// empty.
std::string created_display_name(const std::string& requested_name, const std::string& id) {
  return requested_name.empty() ? "Cursor CLI " + id.substr(0, 8) : requested_name;
}

}  // namespace

// Expects the bare session id and adds the prefix itself. The agent id is random and unrelated to
// the session id, so a second call for the same session gives a record with another agent id.
AgentRecord make_cursor_cli_agent_record(const CreateRequest& request,
                                         const std::string& session_id,
                                         const std::string& display_name) {
  AgentRecord agent;
  agent.agent_id = random_hex_id();
  agent.display_name = display_name;
  agent.provider = request.provider;
  agent.provider_session_id = kSessionPrefix + session_id;
  agent.node_id = "local";
  agent.enabled = true;
  agent.sendable = true;
  agent.source = "created_cursor_cli";
  agent.first_seen_at = utc_timestamp();
  // Copied from the first timestamp instead of reading the clock again, so the three times are
  // equal in a new record.
  agent.last_seen_at = agent.first_seen_at;
  agent.last_verified_at = agent.first_seen_at;
  return agent;
}

// Each step returns its own failure code, and the cheap checks come first: nothing is run or
// written until the request has a message. The agent record and the sessions row are made after
// the first prompt has succeeded.
CreateResult create_cursor_cli_provider(const CreateRequest& request) {
  CreateResult result;
  result.provider = request.provider;
  result.state = "failed";
  result.method_used = "cursor_agent_cli_create";
  result.requested_name = trim_ascii(request.requested_name);

  // Trimming serves this test alone; the prompt run below receives the message with its original
  // spacing.
  if (trim_ascii(request.initial_message).empty()) {
    return create_failure(result, "missing_initial_message",
                          "Cursor CLI create requires an initial message",
                          "non-interactive Cursor Agent CLI create path requires a first prompt");
  }
  const fs::path agent = find_cursor_agent_executable();
  if (agent.empty()) {
    return create_failure(result, "missing_executable", kMissingExecutable, kCheckedLocations);
  }
  // The optional holds the failure text, so a value means blocked and nullopt means the login
  // check passed.
  if (auto blocked = check_cursor_agent_authentication(agent)) {
    return create_failure(result, "auth_blocked", *blocked,
                          "agent=" + agent.string() + " auth_preflight=agent status");
  }
  // A missing folder does not fail the create; the prompt then runs without --add-dir.
  const fs::path context = resolve_cursor_context_directory(request.cwd);

  // The session id is not known until create-chat has answered, so this run gets a randomly named
  // workspace. The session's own workspace is derived from the id afterwards.
  const fs::path chat_workspace = cursor_cli_workspace_path(random_hex_id());
  // The declaration is also the test: the branch is taken when the returned error is set.
  if (platform::SysError error = platform::create_private_directories(chat_workspace)) {
    return create_failure(
        result, "workspace_create_failed", kWorkspaceFailed,
        "workspace=" + chat_workspace.string() + " error=" + platform::system_message(error.code));
  }
  BoundedProcessResult create_chat = run_process_in_directory(agent.string(), {"create-chat"},
                                                              {{"NO_COLOR", "1"}}, chat_workspace);
  // A login problem named in the output replaces the general text, while the evidence keeps the
  // exit code and an excerpt.
  if (create_chat.exit_code != 0) {
    return create_failure(
        result, "provider_rejected",
        run_failure_text(create_chat, "Cursor Agent CLI create-chat command failed"),
        "exit_code=" + std::to_string(create_chat.exit_code) + " agent=" + agent.string() +
            " workspace=" + chat_workspace.string() + " output=" + excerpt(create_chat));
  }
  // A zero exit does not prove that an id was printed, and without one the session could be
  // neither resumed nor recorded.
  const std::string session_id = extract_created_cursor_session_id(create_chat.standard_output);
  if (session_id.empty()) {
    return create_failure(result, "missing_created_session_id",
                          "Cursor Agent CLI create-chat succeeded but did not return a session id",
                          "agent=" + agent.string() + " workspace=" + chat_workspace.string() +
                              " output=" + excerpt(create_chat));
  }

  // Derived from the id alone, so a later send can compute the same folder even if the sessions
  // file has no row for it.
  const fs::path session_workspace = cursor_cli_workspace_path(session_id);
  (void)platform::create_private_directories(session_workspace);
  // Written before the prompt run, so that the CLI can find the configuration when it starts in
  // this folder.
  write_cursor_workspace_mcp_config(session_workspace);
  BoundedProcessResult prompt = run_cursor_agent_prompt(agent, session_workspace, context,
                                                        session_id, request.initial_message);
  // The chat already exists at this point, hence a code of its own. No agent record or sessions
  // row is made for it, and calling create again starts another chat.
  if (prompt.exit_code != 0) {
    return create_failure(
        result, "provider_rejected_after_create",
        run_failure_text(prompt, "Cursor Agent CLI initial prompt command failed"),
        "exit_code=" + std::to_string(prompt.exit_code) + " agent=" + agent.string() +
            " workspace=" + session_workspace.string() + " output=" + excerpt(prompt));
  }

  const std::string display_name = created_display_name(result.requested_name, session_id);
  result.state = "created_session";
  result.accepted = true;
  result.correlation_state = "created_cursor_agent_cli_session";
  // The prefixed form is what callers hand back as the delivery target; the bare id goes to the
  // CLI and the sessions file.
  result.provider_session_id = kSessionPrefix + session_id;
  result.provider_title = display_name;
  result.rename_recommended = false;
  result.evidence = "agent=" + agent.string() + " workspace=" + session_workspace.string() +
                    " created_session_id=" + session_id + " output=" + excerpt(prompt);
  result.agent = make_cursor_cli_agent_record(request, session_id, display_name);
  // Comes last and cannot change the result: if the row is dropped, the create still counts as
  // accepted and sends use the folder derived from the id.
  record_cursor_cli_session(session_id, display_name, session_workspace, context);
  return result;
}

// Resumes an existing session with one message. Failures are returned in error and evidence with
// the state left at "failed", so callers should test accepted or state.
DeliveryResult send_to_cursor_cli_provider(const DeliveryRequest& request) {
  DeliveryResult result;
  result.provider = "cursor_cli";
  result.state = "failed";
  result.method_used = "cursor_agent_cli_resume";
  result.delivered_session_id = request.target.provider_session_id;
  result.delivered_display_name = request.target.display_name;

  // An id without the prefix, or with nothing after it, stops here before any program is run.
  const std::string session_id =
      cursor_cli_session_id_from_provider_id(request.target.provider_session_id);
  if (session_id.empty()) {
    result.error = "Cursor CLI provider session id is missing cursor_cli:session:<id>";
    result.evidence = "provider_session_id=" + request.target.provider_session_id;
    return result;
  }
  const fs::path agent = find_cursor_agent_executable();
  if (agent.empty()) {
    result.error = kMissingExecutable;
    result.evidence = kCheckedLocations;
    return result;
  }
  if (auto blocked = check_cursor_agent_authentication(agent)) {
    result.error = *blocked;
    result.evidence = "agent=" + agent.string() + " auth_preflight=agent status";
    return result;
  }
  // The recorded folder wins. Without an acceptable row, the folder is derived from the id just as
  // create does, so a missing sessions file does not block delivery.
  const fs::path workspace =
      find_cursor_cli_session_workspace(session_id).value_or(cursor_cli_workspace_path(session_id));
  // Creating the folder again lets a send work after the workspace has been deleted, since the run
  // needs it as its directory.
  if (platform::SysError error = platform::create_private_directories(workspace)) {
    result.error = kWorkspaceFailed;
    result.evidence =
        "workspace=" + workspace.string() + " error=" + platform::system_message(error.code);
    return result;
  }
  // Rewritten before each send, so the configuration names the executable that is running now,
  // even if the program has moved since the session was created.
  write_cursor_workspace_mcp_config(workspace);
  // The empty path means no --add-dir: the context folder stored at creation is not looked up
  // here.
  BoundedProcessResult run =
      run_cursor_agent_prompt(agent, workspace, {}, session_id, request.final_visible_body);
  if (run.exit_code != 0) {
    result.error = run_failure_text(run, "Cursor Agent CLI resume command failed");
    result.evidence = "exit_code=" + std::to_string(run.exit_code) + " agent=" + agent.string() +
                      " workspace=" + workspace.string() + " output=" + excerpt(run);
    return result;
  }
  // Reached only after a zero exit, which is the sole sign of success used; the output is kept as
  // evidence and not interpreted.
  result.state = "provider_write_succeeded";
  result.accepted = true;
  result.evidence = "agent=" + agent.string() + " workspace=" + workspace.string() +
                    " resumed_session_id=" + session_id + " output=" + excerpt(run);
  return result;
}

// Touches neither the CLI nor the sessions file, so a name recorded at creation stays as it was.
RenameResult rename_cursor_cli_provider(const RenameRequest& request) {
  RenameResult result;
  result.provider = request.target.provider;
  result.state = "failed";
  result.accepted = false;
  result.method_used = "cursor_agent_cli_rename_not_implemented";
  result.error =
      "provider '" + request.target.provider + "' rename is not implemented in Tamrel yet";
  result.evidence =
      "Cursor Agent CLI direct rename contract has not been proven; Tamrel stores display names "
      "for created cursor_cli sessions";
  return result;
}

}  // namespace tamrel
