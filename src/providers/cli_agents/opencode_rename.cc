/*
 * Renames a stored OpenCode session and reports it as verified only when the title is read back
 * from an export. Control runs one way: check the id and name, export the session, start a private
 * server, send it one PATCH, end it, then export again. The results of these steps meet in one
 * RenameResult, whose evidence text tells what was seen on the way. The server has to be ended
 * before the second export, and its proven end is itself a condition for success.
 */
#include "providers/cli_agents/opencode_rename.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "providers/cli_agents/opencode_executable.h"
#include "providers/cli_agents/opencode_export.h"
#include "providers/cli_agents/opencode_serve.h"
#include "providers/provider_agent_rows.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

const char* flag(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// An unfinished lookup gives 1, since nothing then speaks against the rename, while a finished one
// that shows another title or no session gives 0. For example, (true, false, false) gives 1 and
// (true, true, false) gives 0. Without a matching answer the other two values are not looked at.
int classify_opencode_rename_outcome(bool request_ok_and_matched, bool verification_completed,
                                     bool title_persisted) {
  if (!request_ok_and_matched) return 0;
  if (!verification_completed) return 1;
  return title_persisted ? 2 : 0;
}

RenameResult rename_opencode_cli_provider(const RenameRequest& request) {
  RenameResult result;
  result.provider = request.target.provider;
  // Failure is the starting state, so an early return has only its error and evidence to fill in.
  result.state = "failed";
  result.method_used = "opencode_cli_local_http_patch";
  const std::string name = trim_ascii(request.new_name);
  result.requested_name = name;
  // Captures result by reference and returns a copy of it, so the provider, method and requested
  // name set above are kept in a failure.
  auto fail = [&](std::string error, std::string evidence) {
    result.error = std::move(error);
    result.evidence = std::move(evidence);
    return result;
  };

  const std::string raw_id =
      opencode_session_id_from_provider_session_id(request.target.provider_session_id);
  // Comes before any process is started, because the id is handed to the export and later put
  // unescaped into the request path.
  if (!is_usable_opencode_session_id(raw_id)) {
    return fail("OpenCode target is missing a safe provider session id",
                "provider_session_id=" + request.target.provider_session_id);
  }
  if (name.empty()) {
    return fail("new OpenCode agent name was empty", "rename requires a non-empty name");
  }
  // Counts bytes after trimming, not characters: 4096 pass and 4097 are refused.
  if (name.size() > kOpenCodeRenameNameMaxBytes) {
    return fail("new OpenCode agent name exceeded the supported length",
                "name_bytes=" + std::to_string(name.size()));
  }
  std::optional<OpenCodeExecutable> executable = resolve_opencode_executable();
  if (!executable) {
    return fail("OpenCode native CLI executable was not found",
                "rename requires a bounded local opencode serve process");
  }
  OpenCodeSessionExport target = export_opencode_session(*executable, raw_id);
  if (!target.session) {
    return fail("OpenCode rename target could not be verified",
                "session_id=" + raw_id + " lookup_completed=" + flag(target.lookup_completed) +
                    " error=" + target.error);
  }
  const std::string launcher = opencode_launcher_evidence(*executable);
  // Both sides are trimmed, so a request for "  Old " against a stored "Old" ends here as
  // accepted, without a server.
  if (trim_ascii(target.session->title) == name) {
    result.accepted = true;
    result.state = "rename_not_needed";
    result.verified_provider_title = name;
    result.verification_state = "verified";
    result.agent =
        apply_agent_rename(request.target, name, "verified_opencode_cli_exact_export_noop");
    result.evidence =
        launcher + " session_id=" + raw_id + " exact_export_title_already_matched=true";
    return result;
  }

  std::optional<std::string> password = generate_opencode_server_password();
  if (!password) {
    return fail("could not generate OpenCode server credentials",
                "system cryptographic random generator failed");
  }
  const std::string authorization = opencode_basic_authorization(kOpenCodeServerUser, *password);

  // The recorded folder may be empty or gone by now; the home directory then takes its place, so
  // the rename can still go ahead.
  fs::path folder = target.session->directory;
  std::error_code error;
  if (folder.empty() || !is_existing_directory_nothrow(folder, error) || error) {
    folder = resolve_home_directory();
  }

  OpenCodeRenameServer server = bring_up_opencode_rename_server(
      *executable, folder, kOpenCodeServerUser, *password, authorization);
  if (!server.state) {
    return fail("OpenCode local rename server did not become ready",
                launcher + " session_id=" + raw_id + " " + server.diagnostics);
  }

  // A quote in the name would end the JSON string early, so New "x" is sent as New \"x\". The
  // comparisons below use the unescaped name.
  const std::string body = "{\"title\":\"" + json_escape(name) + "\"}";
  HttpClientResult response =
      opencode_loopback_request("PATCH", server.port, "/session/" + raw_id, body, authorization);
  // A good status is not enough: the body has to carry both this id and this title. A body that is
  // not JSON ends as a mismatch.
  const bool id_matched = trim_ascii(json_string_field(response.body, "id")) == raw_id;
  const bool title_matched = trim_ascii(json_string_field(response.body, "title")) == name;
  const bool matched = id_matched && title_matched;
  const bool request_ok = loopback_request_succeeded(response);

  // The result is taken before the state that holds the server is released. Both steps stay ahead
  // of the second export, so that the title is not read back while this server is in use.
  std::optional<BoundedProcessResult> server_result = take_opencode_serve_result(*server.state);
  server.state.reset();
  const bool cleanup = server_result && server_result->tree_termination_confirmed;

  OpenCodeSessionExport verify = export_opencode_session(*executable, raw_id);
  const bool persisted = verify.session && trim_ascii(verify.session->title) == name;

  const std::string common =
      launcher + " session_id=" + raw_id + " server_port=" + std::to_string(server.port) +
      " server_supervision=bounded_job server_cleanup_succeeded=" + flag(cleanup) + " " +
      server.diagnostics + " patch_status=" + std::to_string(response.status_code) +
      " patch_error=" + response.error + " response_id_matched=" + flag(id_matched) +
      " response_title_matched=" + flag(title_matched) + " response_matched=" + flag(matched) +
      " verification_completed=" + flag(verify.lookup_completed) +
      " response=" + one_line_excerpt(response.body, kOpenCodeExcerptLimit);

  // Stands ahead of the outcome, so a server that is not proven gone makes the rename a failure
  // even if the new title was persisted.
  if (!cleanup) {
    return fail("OpenCode rename server cleanup could not be proven",
                common + " server_result=" +
                    (server_result ? opencode_run_evidence(*server_result) : "missing"));
  }
  switch (
      classify_opencode_rename_outcome(request_ok && matched, verify.lookup_completed, persisted)) {
    case 2:
      result.accepted = true;
      result.state = "renamed_session";
      result.verified_provider_title = name;
      result.verification_state = "verified";
      result.agent =
          apply_agent_rename(request.target, name, "renamed_opencode_cli_http_exact_session");
      result.evidence = common + " persisted_title_verified=true";
      return result;
    case 1:
      result.accepted = true;
      result.state = "renamed_session_unverified";
      result.verification_state = "unverified";
      // The agent goes back unchanged, with its old display name, because the new title was not
      // read back.
      result.agent = request.target;
      result.evidence =
          common + " persisted_title_verified=false verification_error=" + verify.error;
      return result;
    default:
      break;
  }
  // Looks at the steps in the order they ran, so the first one that went wrong names the error.
  // After a matched answer this point is reached only with a completed lookup, so a session
  // missing here was not found, rather than cut off by a timeout.
  std::string failure;
  if (!request_ok) {
    failure = "OpenCode rename HTTP request failed";
  } else if (!matched) {
    failure = "OpenCode rename response did not match the exact session and title";
  } else if (verify.session) {
    failure = "OpenCode rename was not persisted";
  } else {
    failure = "OpenCode rename target disappeared during persisted-title verification";
  }
  return fail(failure, common + " persisted_title_verified=false verification_error=" +
                           verify.error + " observed_title=" +
                           (verify.session ? trim_ascii(verify.session->title) : std::string()));
}

}  // namespace tamrel
