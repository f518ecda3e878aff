/*
 * Renames a Codex thread by starting an app-server, sending it one thread/name/set request and
 * waiting for the answer with the same id. The input checks and the search for the program come
 * first, so no server is started without a thread id, a name and an executable. Each failure
 * returns early with its own error and evidence, and once the server runs both outcomes also shut
 * it down. Only after an answer are the agent's new record and the accepted state filled in.
 */
#include "providers/codex_cursor/codex_rename.h"

#include "foundation/text.h"
#include "providers/provider_agent_rows.h"

namespace tamrel {

RenameResult rename_codex_provider(const RenameRequest& request) {
  return rename_codex_provider(request, {});
}

RenameResult rename_codex_provider(const RenameRequest& request,
                                   const CodexCliCreateOptions& options) {
  using Clock = std::chrono::steady_clock;
  RenameResult result;
  result.provider = request.target.provider;
  // Preset to failure, so the early returns below need to set only the error and the evidence.
  result.state = "failed";
  result.method_used = "codex_app_server_thread_name_set";
  const std::string thread_id = trim_ascii(request.target.provider_session_id);
  const std::string name = trim_ascii(request.new_name);
  if (thread_id.empty()) {
    result.error = "Codex target is missing provider_session_id";
    result.evidence = "provider=codex requires provider_session_id to be the Codex thread id";
    return result;
  }
  if (name.empty()) {
    result.error = "new Codex agent name was empty";
    result.evidence = "rename requires a non-empty --name value";
    return result;
  }
  const std::string executable = resolve_codex_executable(options.resolver);
  if (executable.empty()) {
    result.error = "no healthy Codex CLI executable was discovered";
    result.evidence = "resolver found no absolute executable that passed --version";
    return result;
  }
  CodexAppServerClient client;
  std::string error;
  if (!start_codex_app_server(executable, client, error)) {
    result.error = error;
    result.evidence = executable;
    return result;
  }
  // Limits the handshake alone. The wait for the rename computes its own deadline, so a slow start
  // does not eat into the time for the answer.
  const auto d1 = Clock::now() + options.timings.request;
  // The id 2 must match the one passed to wait_app_server_response. Both texts are escaped, as a
  // quote or backslash in a name would otherwise break the JSON.
  const std::string set_name =
      "{\"id\":2,\"method\":\"thread/name/set\",\"params\":{\"threadId\":\"" +
      json_escape(thread_id) + "\",\"name\":\"" + json_escape(name) + "\"}}";
  std::string response;
  // The steps stop at the first failure, so the rename is not written unless the handshake
  // succeeded.
  if (!initialize_codex_app_server(client, d1, error) ||
      !write_app_server_line(client, set_name, error) ||
      !wait_app_server_response(client, 2, Clock::now() + options.timings.request, response,
                                error)) {
    result.error = error;
    result.evidence = "thread_id=" + thread_id + " stdout=" + client.output_transcript +
                      " stderr=" + client.error_text;
    terminate_codex_app_server(client);
    return result;
  }
  finish_codex_app_server(client, options.timings);
  result.accepted = true;
  result.state = "renamed_session";
  result.agent = apply_agent_rename(request.target, name, "renamed_codex_app_server");
  result.requested_name = name;
  result.verified_provider_title = name;
  // Rests on the app-server's answer to the request; the title above is the trimmed name that was
  // sent.
  result.verification_state = "verified";
  result.evidence = "thread_id=" + thread_id + " new_name=" + name +
                    " stdout=" + client.output_transcript + " stderr=" + client.error_text;
  return result;
}

}  // namespace tamrel
