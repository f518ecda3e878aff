/*
 * Starts a new chat by running the language server's agentapi new-conversation command and returns
 * a record of the session it made. The session list is read before the run, so that a chat whose
 * id was not printed can still be found by comparing the lists from before and after. The endpoint
 * comes from the resolver and the project id from the main log or else app storage; both reach the
 * child as environment overrides. A printed id is enough for success and the list then only adds a
 * title, while without an id a single new session has to be found.
 */
#include "providers/antigravity/antigravity_editor_create.h"

#include <optional>
#include <thread>

#include "foundation/process_run.h"
#include "foundation/text.h"
#include "providers/antigravity/antigravity_editor_endpoint.h"
#include "providers/provider_agent_rows.h"

namespace tamrel {

namespace {

constexpr const char* kCreateSource = "created_antigravity_agentapi";

// Asks for the list again on each call, so that repeated calls can pick up a chat that appeared in
// between.
std::optional<ProviderSession> find_session(const CreateRequest& request,
                                            const std::string& provider_session_id) {
  return find_provider_session(list_provider_sessions(request.list_sessions), provider_session_id);
}

}  // namespace

CreateResult create_antigravity_provider(const CreateRequest& request) {
  return create_antigravity_agentapi_conversation(request);
}

CreateResult create_antigravity_agentapi_conversation(const CreateRequest& request,
                                                      const AntigravityCreateOptions& options) {
  CreateResult result;
  result.provider = request.provider;
  // The state stays failed until the last lines set created_session, once an id has been settled.
  result.state = "failed";
  result.method_used = "antigravity_language_server_agentapi_new_conversation";

  if (is_blank(request.initial_message)) {
    return create_failure(result, "", "Antigravity create requires an initial message",
                          "agentapi new-conversation requires a prompt");
  }
  // Has to be taken before the run: a list read afterwards could already hold the new chat, and
  // the comparison could not single it out.
  const std::vector<ProviderSession> baseline = list_provider_sessions(request.list_sessions);
  const AntigravityEditorEndpoint endpoint = resolve_antigravity_editor_endpoint();
  if (!endpoint.error.empty()) return create_failure(result, "", endpoint.error, endpoint.evidence);

  // The project id is optional. The log's value comes first, app storage is asked only when the
  // log has none, and with neither the run goes on with the source reported as omitted.
  std::string project_id = project_id_from_main_log(endpoint.main_log);
  std::string project_source = "main_log";
  if (project_id.empty()) {
    project_id = read_antigravity_app_storage_project_id();
    project_source = project_id.empty() ? "omitted" : "app_storage";
  }
  const std::string project_state = project_id.empty() ? "missing_optional" : "present";
  const std::string project_facts =
      " project_id_state=" + project_state + " project_id_source=" + project_source;

  std::string model = trim_ascii(request.model);
  // A model of blanks only trims to nothing and takes this default too, so the --model option
  // never goes out empty.
  if (model.empty()) model = "flash_lite";
  // "--" ends the options, so a prompt that begins with "-" still arrives as the prompt.
  const BoundedProcessResult run = run_process_with_environment(
      endpoint.executable.string(),
      {"agentapi", "new-conversation", "--model=" + model, "--", request.initial_message},
      antigravity_ls_environment(endpoint.agentapi_url, endpoint.csrf_token, project_id));
  const std::string& output = run.standard_output;
  if (run.exit_code != 0) {
    return create_failure(
        result, "",
        "Antigravity agentapi new-conversation failed with exit code " +
            std::to_string(run.exit_code),
        "agentapi_address=" + endpoint.agentapi_url + project_facts +
            (project_id.empty() ? " project_id_omitted=true" : " project_id=" + project_id) +
            " executable=" + endpoint.executable.string() + " output=" + output);
  }

  // Both spellings are tried, and the quotes are part of the key so that it matches a whole member
  // name. Output holding "conversationId":"ab1" leads to the session id antigravity:cascade:ab1.
  std::string conversation_id = json_quoted_value_after_key(output, "\"conversationId\"");
  if (conversation_id.empty())
    conversation_id = json_quoted_value_after_key(output, "\"conversation_id\"");
  conversation_id = trim_ascii(conversation_id);
  // An empty conversation id has to stay an empty session id, because the prefix alone would pass
  // the non-empty tests below as if an id had been printed.
  const std::string session_id =
      conversation_id.empty() ? std::string() : "antigravity:cascade:" + conversation_id;

  std::optional<ProviderSession> row;
  if (!session_id.empty()) row = find_session(request, session_id);
  if (!row) {
    // Without an id nothing is looked up here: the wait only gives the editor time to write
    // the new chat before the single-new comparison below.
    const auto deadline = std::chrono::steady_clock::now() + options.wait;
    // With an id the loop ends at the first match or at the deadline. Without one, row stays empty
    // and the whole wait passes, by default 80 seconds in steps of 250 milliseconds. The deadline
    // is tested before each sleep, so the last round can run past it.
    while (!row && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(options.poll_interval);
      if (!session_id.empty()) row = find_session(request, session_id);
    }
  }

  const std::string name = trim_ascii(request.requested_name);
  // A printed id is accepted even if the list never showed the chat; the title is then empty and
  // correlation_state says it is pending.
  if (!session_id.empty()) {
    const std::string title = row ? row->display_name : std::string();
    result.agent = make_created_agent_record(request, session_id, kCreateSource, title);
    result.provider_title = title;
    result.provider_session_id = session_id;
    result.correlation_state = row ? "exact_session_with_title" : "exact_session_pending_title";
    result.rename_recommended =
        !name.empty() && (title.empty() || display_name_key(name) != display_name_key(title));
  } else {
    // The command has already succeeded here, so a failure below means that the chat was not
    // identified, not that the run failed.
    const std::optional<ProviderSession> created =
        find_single_new_provider_session(baseline, list_provider_sessions(request.list_sessions));
    if (!created) {
      return create_failure(
          result, "",
          "Antigravity create succeeded but no stable conversation id could be correlated", output);
    }
    result.agent = make_created_agent_record(request, created->provider_session_id, kCreateSource,
                                             created->display_name);
    result.provider_title = created->display_name;
    result.provider_session_id = created->provider_session_id;
    result.correlation_state = "discovered_single_new";
    result.rename_recommended =
        !name.empty() && display_name_key(name) != display_name_key(created->display_name);
  }
  result.requested_name = name;
  // Reached only after one of the two branches has filled in the agent record, whose session id
  // the evidence reads.
  result.accepted = true;
  result.state = "created_session";
  result.evidence = "provider_session_id=" + result.agent.provider_session_id +
                    " executable=" + endpoint.executable.string() +
                    " agentapi_address=" + endpoint.agentapi_url + project_facts +
                    " output=" + trim_ascii(output);
  return result;
}

}  // namespace tamrel
