/*
 * Creates OpenCode sessions and sends messages into existing ones by running "opencode run" with
 * the prompt on standard input. Both operations check the request, choose the executable, write a
 * per-run configuration folder, run, and then export the session to prove that the exact prompt is
 * in it. A successful exit alone is not enough: accepted is set only after that proof. Create
 * needs the prompt to appear at least once, while send needs its count to rise above the count
 * taken before the run. Every refusal leaves through a local fail helper that adds an error and
 * evidence to a result already marked "failed".
 */
#include "providers/cli_agents/opencode_provider.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/process_run.h"
#include "foundation/text.h"
#include "providers/cli_agents/opencode_executable.h"
#include "providers/cli_agents/opencode_export.h"
#include "providers/cli_agents/opencode_run_config.h"
#include "providers/provider_agent_rows.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoExecutableEvidence =
    "checked the npm, OpenCode and PATH folders for an opencode program that answers --version";

// Removes the per-run folder on every path out of the operation.
class RunFolderGuard {
 public:
  // Owns the removal of the folder, not its creation. Copying is disabled because the first copy
  // destroyed would remove a folder the other still stands for.
  explicit RunFolderGuard(fs::path folder) : folder_(std::move(folder)) {}
  ~RunFolderGuard() { remove_opencode_config_directory(folder_); }
  RunFolderGuard(const RunFolderGuard&) = delete;
  RunFolderGuard& operator=(const RunFolderGuard&) = delete;

 private:
  fs::path folder_;
};

std::string excerpt(const std::string& output) {
  return one_line_excerpt(output, kOpenCodeExcerptLimit);
}

// Starts with a space so that it can be appended directly to the launcher evidence.
std::string run_folders_evidence(const fs::path& folder,
                                 const OpenCodeRunConfiguration& configuration) {
  return " cwd=" + path_to_utf8(folder) + " config_dir=" + path_to_utf8(configuration.directory) +
         " plugin_file=" + path_to_utf8(configuration.plugin_file);
}

}  // namespace

// Returns the first non-empty id among the JSON objects in the output, whichever of the two
// spellings carries it. Text between objects is ignored, and an empty result means that no object
// named a session.
std::string opencode_session_id_from_run_output(const std::string& output) {
  for (const std::string& object : extract_json_objects(output)) {
    std::string id = trim_ascii(json_string_field(object, "sessionID"));
    if (id.empty()) id = trim_ascii(json_string_field(object, "sessionId"));
    if (!id.empty()) return id;
  }
  return {};
}

// The id "ses_abcdef12" gives "OpenCode CLI ses_abcd"; an id shorter than eight characters is used
// whole.
std::string opencode_cli_default_title(const std::string& text) {
  return "OpenCode CLI " + trim_ascii(text).substr(0, 8);
}

// Cheap checks of the message and folder come first, because finding the executable starts
// processes and can take up to the probe budget. Nothing is written or run for a request that
// fails them.
CreateResult create_opencode_cli_provider(const CreateRequest& request) {
  CreateResult result;
  result.provider = request.provider;
  result.state = "failed";
  result.method_used = "opencode_cli_create";
  const std::string name = trim_ascii(request.requested_name);
  result.requested_name = name;
  // Works on the shared result by reference and returns a copy, so fields set earlier, such as
  // provider and requested_name, are also present in a failure.
  auto fail = [&](std::string error, std::string correlation, std::string evidence) {
    result.error = std::move(error);
    result.correlation_state = std::move(correlation);
    result.evidence = std::move(evidence);
    return result;
  };

  // Trimming serves this test only. The message is sent and later compared untrimmed, since the
  // proof is byte for byte.
  if (trim_ascii(request.initial_message).empty()) {
    return fail("OpenCode CLI create requires an initial message", "missing_initial_message",
                "non-interactive opencode CLI create path requires a first prompt");
  }

  fs::path folder;
  std::error_code error;
  const std::string cwd = trim_ascii(request.cwd);
  if (!cwd.empty()) {
    folder = path_from_utf8(cwd);
  } else {
    // Only a blank cwd falls back to the current folder. If that cannot be read, the folder is
    // cleared and the check below refuses it.
    folder = fs::current_path(error);
    if (error) folder.clear();
  }
  if (folder.empty() || !is_existing_directory_nothrow(folder, error) || error) {
    return fail("OpenCode CLI create requires a valid cwd", "missing_cwd",
                "cwd=" + path_to_utf8(folder));
  }
  // The runner takes only an absolute working folder.
  std::string absolute_error;
  fs::path absolute = resolve_process_working_directory(folder, absolute_error);
  // A relative cwd such as "work" becomes a full path here. From this point the same folder serves
  // as working directory, --dir value and place of the proof export.
  if (!absolute.empty()) folder = absolute.lexically_normal();

  std::optional<OpenCodeExecutable> executable = resolve_opencode_executable();
  if (!executable) {
    return fail("OpenCode native CLI executable was not found", "missing_executable",
                kNoExecutableEvidence);
  }
  const std::string launcher = opencode_launcher_evidence(*executable);

  OpenCodeRunConfiguration configuration = prepare_opencode_run_configuration(name);
  // Must stand before the written check, so that a folder left by a half-finished preparation is
  // removed too. It lives to the end of the function, which keeps the configuration in place
  // during the run and the proof.
  RunFolderGuard guard(configuration.directory);
  if (!configuration.written) {
    return fail("OpenCode MCP configuration could not be written", "mcp_configuration_failed",
                "error=" + configuration.error);
  }
  const std::string folders = run_folders_evidence(folder, configuration);

  // The title is joined with "=", so a name that begins with "-" or is empty stays part of this
  // one argument. The prompt is deliberately absent from the list; it goes through standard input.
  std::vector<std::string> arguments = {"run",   "--format",          "json", "--title=" + name,
                                        "--dir", path_to_utf8(folder)};
  const std::string model = trim_ascii(request.model);
  // With a blank model the option is left out entirely, not passed empty.
  if (!model.empty()) arguments.push_back("--model=" + model);
  // OPENCODE_CONFIG_DIR points this one run at the per-run folder. The time limit is 30 minutes by
  // default, and with a default stop token no stop request can end the run sooner.
  BoundedProcessResult run = run_opencode_process(
      *executable, arguments, {{"OPENCODE_CONFIG_DIR", path_to_utf8(configuration.directory)}},
      folder, opencode_timeouts().run_ms, kOpenCodeOutputLimit, {}, request.initial_message);
  const std::string output = excerpt(run.output);
  if (!bounded_process_succeeded(run)) {
    return fail("OpenCode CLI create command failed", "provider_rejected",
                opencode_run_evidence(run) + " " + launcher + folders + " output=" + output);
  }
  const std::string prompt_bytes = std::to_string(request.initial_message.size());
  // Reads standard_output, not the run.output text used for the excerpts, so messages on standard
  // error are not searched for an id.
  const std::string id = opencode_session_id_from_run_output(run.standard_output);
  if (id.empty()) {
    return fail("OpenCode CLI create succeeded but did not return a session id",
                "missing_created_session_id",
                launcher + folders + " prompt_transport=stdin prompt_bytes=" + prompt_bytes +
                    " output=" + output);
  }

  // The session is new, so one exact copy of the prompt is enough proof; no count from before is
  // needed.
  OpenCodePromptProof proof =
      count_exact_opencode_prompts(*executable, id, request.initial_message, folder);
  // The session already exists at this point and is not removed here. The evidence therefore
  // carries its id, so that it can still be found.
  if (!proof.export_succeeded || !proof.session_id_matched || proof.exact_prompt_count < 1) {
    return fail("prompt_transport_corrupted", "prompt_transport_corrupted",
                launcher + " created_session_id=" + id + " " +
                    opencode_prompt_proof_evidence(proof, request.initial_message.size()) +
                    " output=" + proof.output_excerpt);
  }

  result.accepted = true;
  result.state = "created_session";
  result.error.clear();
  // Adds the prefix that opencode_session_id_from_provider_session_id strips again when a message
  // is sent to this session.
  result.provider_session_id = kOpenCodeSessionPrefix + id;
  // An unnamed session gets a title made from its id here; the run itself was given an empty
  // title.
  result.provider_title = name.empty() ? opencode_cli_default_title(id) : name;
  result.correlation_state = "provider_returned_session_id";
  result.rename_recommended = false;
  result.agent = make_created_agent_record(request, result.provider_session_id,
                                           "created_opencode_cli", result.provider_title);
  result.evidence = launcher + folders + " created_session_id=" + id +
                    " prompt_transport=stdin prompt_bytes=" + prompt_bytes +
                    " prompt_integrity=verified_exact_exported_user_text exact_prompt_count=" +
                    std::to_string(proof.exact_prompt_count) + " output=" + output;
  return result;
}

// Resumes a session in its own recorded folder. It exports twice, once before the run for the
// folder and the starting count and once after it, because only the difference shows that this
// message arrived.
DeliveryResult send_opencode_cli_message(const DeliveryRequest& request) {
  DeliveryResult result;
  result.provider = "opencode_cli";
  result.state = "failed";
  result.method_used = "opencode_cli_run_resume";
  result.delivered_session_id = request.target.provider_session_id;
  result.delivered_display_name = request.target.display_name;
  auto fail = [&](std::string error, std::string evidence) {
    result.error = std::move(error);
    result.evidence = std::move(evidence);
    return result;
  };

  const std::string raw_id =
      opencode_session_id_from_provider_session_id(request.target.provider_session_id);
  // The stricter check is needed because the id becomes an argument of both "export" and "run"; a
  // leading "-" would turn it into an option there.
  if (!is_usable_opencode_session_id(raw_id)) {
    return fail("OpenCode provider session id is missing or unsafe",
                "provider_session_id=" + request.target.provider_session_id);
  }
  std::optional<OpenCodeExecutable> executable = resolve_opencode_executable();
  if (!executable)
    return fail("OpenCode native CLI executable was not found", kNoExecutableEvidence);
  const std::string launcher = opencode_launcher_evidence(*executable);

  // One export resolves the session and counts the prompt before the run.
  const BoundedProcessResult first_export =
      run_opencode_export(*executable, raw_id, {}, opencode_timeouts().export_ms);
  // The export ran with an empty working folder, since the session's directory is known only from
  // this answer. lookup_completed in the evidence tells a session that OpenCode did not return
  // from a lookup that never finished.
  OpenCodeSessionExport exported = read_opencode_session_export(first_export, raw_id);
  if (!exported.session) {
    return fail("OpenCode session could not be resolved by exact export",
                "session_id=" + raw_id + " lookup_completed=" +
                    (exported.lookup_completed ? "true" : "false") + " error=" + exported.error);
  }
  // The folder comes from the session and not from the request, so the message runs where the
  // conversation belongs.
  const fs::path folder = exported.session->directory;
  if (folder.empty()) {
    return fail("OpenCode session does not include a directory",
                "session_id=" + raw_id + " cwd=" + path_to_utf8(folder));
  }
  std::error_code error;
  // A session can outlive its folder; without this check the run would be started in a directory
  // that is gone.
  if (!is_existing_directory_nothrow(folder, error) || error) {
    return fail("OpenCode session directory no longer exists",
                "session_id=" + raw_id + " cwd=" + path_to_utf8(folder));
  }

  // The name given to the run configuration: the target's display name, else the exported title,
  // else a title made from the id. The last is never empty, so neither is sender.
  std::string sender = trim_ascii(request.target.display_name);
  if (sender.empty()) sender = trim_ascii(exported.session->title);
  if (sender.empty()) sender = opencode_cli_default_title(raw_id);

  const std::string& prompt = request.final_visible_body;
  // The starting count. The same text may have been sent before, so its mere presence after the
  // run would prove nothing.
  OpenCodePromptProof before = read_opencode_prompt_proof(first_export, raw_id, prompt);
  if (!before.export_succeeded || !before.session_id_matched) {
    return fail("OpenCode target session could not be exported before delivery",
                launcher + " session_id=" + raw_id + " " +
                    opencode_prompt_proof_evidence(before, prompt.size()) +
                    " output=" + before.output_excerpt);
  }

  OpenCodeRunConfiguration configuration = prepare_opencode_run_configuration(sender);
  // Placed after the last check that needs no configuration and before the one on writing, so the
  // folder is removed on each return from here on.
  RunFolderGuard guard(configuration.directory);
  if (!configuration.written) {
    return fail("OpenCode MCP configuration could not be written",
                "session_id=" + raw_id + " error=" + configuration.error);
  }
  const std::string folders = run_folders_evidence(folder, configuration);

  // --session continues the existing conversation, so no title or model is passed. The prompt
  // again goes through standard input, exactly as it will be compared.
  BoundedProcessResult run = run_opencode_process(
      *executable, {"run", "--format", "json", "--session", raw_id, "--dir", path_to_utf8(folder)},
      {{"OPENCODE_CONFIG_DIR", path_to_utf8(configuration.directory)}}, folder,
      opencode_timeouts().run_ms, kOpenCodeOutputLimit, {}, prompt);
  const std::string output = excerpt(run.output);
  if (!bounded_process_succeeded(run)) {
    return fail("OpenCode CLI resume command failed",
                opencode_run_evidence(run) + " " + launcher + folders + " output=" + output);
  }

  // Needs a new export: first_export was taken before the run and cannot contain this message.
  OpenCodePromptProof after = count_exact_opencode_prompts(*executable, raw_id, prompt, folder);
  // The count must grow: 1 before and 2 after is accepted, 1 and 1 is refused even though the text
  // is present. With 0 before, a single exact copy is enough.
  if (!after.export_succeeded || !after.session_id_matched ||
      after.exact_prompt_count <= before.exact_prompt_count) {
    return fail("prompt_transport_corrupted",
                launcher + " session_id=" + raw_id +
                    " before_exact_prompt_count=" + std::to_string(before.exact_prompt_count) +
                    " " + opencode_prompt_proof_evidence(after, prompt.size()) +
                    " output=" + after.output_excerpt);
  }

  result.accepted = true;
  result.state = "provider_write_succeeded";
  // Both counts are recorded, so the evidence shows the increase on which the acceptance rests.
  result.evidence = launcher + folders + " resumed_session_id=" + raw_id +
                    " prompt_transport=stdin prompt_bytes=" + std::to_string(prompt.size()) +
                    " prompt_integrity=verified_exact_exported_user_text" +
                    " exact_prompt_count_before=" + std::to_string(before.exact_prompt_count) +
                    " exact_prompt_count_after=" + std::to_string(after.exact_prompt_count) +
                    " output=" + output;
  return result;
}

}  // namespace tamrel
