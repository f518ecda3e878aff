/*
 * Creates and resumes Copilot CLI sessions by running the native program, then turns the outcome
 * into a result record. Create and send follow the same path: patch status gate, input checks,
 * search for the program, one CLI run, and a look into the session's events.jsonl. A zero exit
 * code is not taken as success, because acceptance also needs the exact prompt in that log. Create
 * picks the session id itself and waits for the metadata to appear, while send works from a
 * session folder that already exists. A failed step returns at once with an error and key=value
 * evidence, so later steps can rely on the earlier ones.
 */
#include "providers/cli_agents/copilot/copilot_cli_provider.h"

#include <system_error>

#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "providers/cli_agents/claude_code/claude_code_cli_files.h"
#include "providers/provider_agent_rows.h"
#include "providers/provider_folders.h"
#include "providers/vscode/patch_status_gates.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Bounds the share of CLI output that goes into an evidence string, which would otherwise grow
// with whatever the program prints.
constexpr std::size_t kExcerptLimit = 1200;
// Create and send share these texts, so the same cause reads the same from both; the tests compare
// the patch text literally.
constexpr const char* kPatchUnhealthy = "Copilot CLI metadata patch is unhealthy";
constexpr const char* kMissingExecutable = "Copilot CLI native executable was not found";
constexpr const char* kMissingExecutableEvidence =
    "checked bounded npm, Node, NVM, and PATH package layouts for copilot";

// Both streams: Copilot prints its reasons on standard error.
std::string excerpt(const BoundedProcessResult& run) {
  // Line breaks are flattened, so output `bad\nthing` appears as `output=bad thing` and the
  // evidence stays on one line.
  return one_line_excerpt(run.output, kExcerptLimit);
}

// Copilot's own refusal of a session name, or empty when it takes the name.
std::string copilot_session_name_refusal(const std::string& name) {
  // The bytes are read as unsigned char: with a signed char, UTF-8 bytes from 0x80 up would be
  // negative and fall under the `< 0x20` test below. Quotes get a full pass first, so a name with
  // both problems reports the quotes.
  for (unsigned char c : name) {
    if (c == '"') return "Session name must not contain double quotes.";
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "Session name must not contain control characters.";
  }
  return {};
}

}  // namespace

// The default wait makes 20 attempts 250 ms apart, so a session that never appears costs about 19
// * 250 ms = 4.75 s before the failure is returned.
CreateResult create_copilot_cli_provider(const CreateRequest& request) {
  return create_copilot_cli_provider(request, CopilotSessionWait{});
}

// The result starts as failed and becomes accepted only after the last check. Checks on the
// request come before anything that starts a process, so a bad request costs no CLI run.
CreateResult create_copilot_cli_provider(const CreateRequest& request,
                                         const CopilotSessionWait& wait) {
  CreateResult result;
  result.provider = request.provider;
  result.state = "failed";
  result.method_used = "copilot_cli_create";
  // A name of spaces only becomes empty here, which later drops the `--name` option and lets the
  // title fall back.
  result.requested_name = trim_ascii(request.requested_name);

  std::string patch_detail;
  if (check_copilot_cli_patch_unhealthy(&patch_detail)) {
    return create_failure(result, "patch_status_gate", kPatchUnhealthy, patch_detail);
  }
  if (is_blank(request.initial_message)) {
    return create_failure(result, "missing_initial_message",
                          "Copilot CLI create requires an initial message",
                          "non-interactive copilot CLI create path requires a first prompt");
  }
  // The error_code overload keeps an unreadable current directory from throwing; it ends in the
  // missing_cwd failure below instead.
  std::error_code cwd_error;
  const std::string requested_cwd = trim_ascii(request.cwd);
  const fs::path cwd =
      requested_cwd.empty() ? fs::current_path(cwd_error) : fs::path(requested_cwd);
  std::error_code status_error;
  if (cwd_error || cwd.empty() || !is_existing_directory_nothrow(cwd, status_error) ||
      status_error) {
    return create_failure(result, "missing_cwd", "Copilot CLI create requires a valid cwd",
                          "cwd=" + cwd.string());
  }
  // An empty name passes, since it has no bytes to refuse; it means that no name was asked for.
  if (const std::string refusal = copilot_session_name_refusal(result.requested_name);
      !refusal.empty()) {
    return create_failure(result, "invalid_session_name", refusal,
                          "requested_name=" + result.requested_name);
  }
  // This search runs candidates with `--version`, so it comes after the checks that need no
  // process.
  const fs::path copilot = find_copilot_cli_executable();
  if (copilot.empty()) {
    return create_failure(result, "missing_executable", kMissingExecutable,
                          kMissingExecutableEvidence);
  }

  // Choosing the id before the run tells the code which folder to wait for, without parsing CLI
  // output. It has to be UUID text, or the folder lookup returns an empty path and the wait can't
  // succeed.
  const std::string new_id = new_claude_session_id();
  const BoundedProcessResult run =
      run_copilot_cli(copilot, cwd, new_id, result.requested_name, request.initial_message, true);
  const std::string where = " copilot=" + copilot.string() + " cwd=" + cwd.string();
  if (run.exit_code != 0) {
    return create_failure(
        result, "provider_rejected", "Copilot CLI create command failed",
        "exit_code=" + std::to_string(run.exit_code) + where + " output=" + excerpt(run));
  }
  // Exit code zero alone doesn't show that the session was stored, so its workspace.yaml has to
  // turn up under the requested id.
  const CopilotCreatedSessionState state = wait_for_copilot_session_state(new_id, wait);
  if (!state.found) {
    // The expected path is joined by hand, because the lookup that takes an id gives an empty path
    // for a folder that doesn't exist.
    return create_failure(
        result, "missing_requested_session_metadata",
        "Copilot CLI create exited successfully but did not persist the requested session metadata",
        "exit_code=0" + where + " requested_session_id=" + new_id + " expected_session_dir=" +
            (copilot_session_state_directory() / new_id).string() + " output=" + excerpt(run));
  }
  const std::string prompt_bytes = std::to_string(request.initial_message.size());
  // The session is new, so no earlier message can match and one exact hit is proof enough. On
  // failure the created id goes into the evidence only, and provider_session_id stays empty.
  if (count_copilot_user_messages(state.session_folder, request.initial_message) == 0) {
    return create_failure(
        result, "prompt_transport_corrupted", "prompt_transport_corrupted",
        "copilot=" + copilot.string() + " created_session_id=" + state.session_id +
            " prompt_bytes=" + prompt_bytes + " exact_prompt_count=0 events=" +
            (state.session_folder / "events.jsonl").string() + " output=" + excerpt(run));
  }

  // With the prefix in place, send_copilot_cli_message can take this id back as its target.
  const std::string provider_session_id =
      std::string(kCopilotProviderSessionPrefix) + state.session_id;
  // The name Copilot stored wins over the requested one; with neither, the title is built from the
  // start of the session id.
  std::string title = trim_ascii(state.workspace_name);
  if (title.empty()) title = result.requested_name;
  if (title.empty()) title = copilot_cli_default_title(state.session_id);
  result.accepted = true;
  result.state = "created_session";
  result.provider_session_id = provider_session_id;
  result.provider_title = title;
  result.correlation_state = "requested_session_metadata_verified";
  result.rename_recommended = false;
  result.agent =
      make_created_agent_record(request, provider_session_id, "created_copilot_cli", title);
  result.evidence = "copilot=" + copilot.string() + " launcher=direct_native_executable" +
                    " prompt_bytes=" + prompt_bytes +
                    " prompt_integrity=verified_exact_user_message cwd=" + cwd.string() +
                    " created_session_id=" + state.session_id +
                    " session_dir=" + state.session_folder.string() +
                    " workspace_name=" + state.workspace_name + " output=" + excerpt(run);
  return result;
}

// Resumes an existing session in the directory recorded in its own workspace.yaml. Delivery is
// proven by comparing the number of exact matches before and after the run.
DeliveryResult send_copilot_cli_message(const DeliveryRequest& request) {
  DeliveryResult result;
  result.provider = "copilot_cli";
  result.method_used = "copilot_cli_resume";
  result.delivered_session_id = request.target.provider_session_id;
  result.delivered_display_name = request.target.display_name;
  // Captures result by reference, so a method_used changed before the call is kept in the failure.
  // It leaves accepted untouched.
  const auto fail = [&result](std::string error, std::string evidence) {
    result.state = "failed";
    result.error = std::move(error);
    result.evidence = std::move(evidence);
    return result;
  };

  std::string patch_detail;
  if (check_copilot_cli_patch_unhealthy(&patch_detail)) {
    // A different method name lets the caller tell a gated send from one that failed during the
    // resume.
    result.method_used = "copilot_cli_patch_status_gate";
    return fail(kPatchUnhealthy, patch_detail);
  }
  // The id is parsed before the program is searched for, so a malformed target starts no process
  // and writes no configuration.
  const std::string id =
      copilot_session_id_from_provider_session_id(request.target.provider_session_id);
  if (id.empty()) {
    return fail("Copilot provider session id is missing copilot_cli:session:<uuid>",
                "provider_session_id=" + request.target.provider_session_id);
  }
  const fs::path copilot = find_copilot_cli_executable();
  if (copilot.empty()) return fail(kMissingExecutable, kMissingExecutableEvidence);
  const fs::path folder = copilot_session_state_directory(id);
  if (folder.empty()) {
    return fail("Copilot session-state directory was not found", "session_id=" + id);
  }
  const std::optional<fs::path> cwd = read_copilot_workspace_cwd(folder);
  std::error_code status_error;
  // A missing cwd entry and a directory that has since gone share this branch; the conditional
  // text below keeps the two apart.
  if (!cwd || !is_existing_directory_nothrow(*cwd, status_error) || status_error) {
    return fail(cwd ? "Copilot session cwd no longer exists"
                    : "Copilot workspace.yaml does not include a cwd for documented CLI resume",
                "session_id=" + id + " session_dir=" + folder.string() +
                    " cwd=" + (cwd ? cwd->string() : ""));
  }

  const std::string& body = request.final_visible_body;
  // The baseline must be read before the run. If the same text was sent once earlier, the count
  // has to go from 1 to 2; without the baseline the old message would pass as proof.
  const std::uint64_t before = count_copilot_user_messages(folder, body);
  // The name is empty because run_copilot_cli uses it only for a create.
  const BoundedProcessResult run = run_copilot_cli(copilot, *cwd, id, "", body, false);
  if (run.exit_code != 0) {
    return fail("Copilot CLI resume command failed",
                "exit_code=" + std::to_string(run.exit_code) + " copilot=" + copilot.string() +
                    " cwd=" + cwd->string() + " session_dir=" + folder.string() +
                    " output=" + excerpt(run));
  }
  const std::uint64_t after = count_copilot_user_messages(folder, body);
  const std::string prompt_bytes = std::to_string(body.size());
  // Any rise is accepted, not just a rise by one, as the log may gain more than one identical
  // message.
  if (after > before) {
    result.accepted = true;
    result.state = "provider_write_succeeded";
    result.evidence = "copilot=" + copilot.string() + " launcher=direct_native_executable" +
                      " prompt_bytes=" + prompt_bytes +
                      " prompt_integrity=verified_exact_user_message cwd=" + cwd->string() +
                      " session_dir=" + folder.string() + " resumed_session_id=" + id +
                      " output=" + excerpt(run);
    return result;
  }
  return fail("prompt_transport_corrupted",
              "copilot=" + copilot.string() + " session_id=" + id + " prompt_bytes=" +
                  prompt_bytes + " exact_prompt_count_before=" + std::to_string(before) +
                  " exact_prompt_count_after=" + std::to_string(after) +
                  " events=" + (folder / "events.jsonl").string() + " output=" + excerpt(run));
}

// Starts no process and changes no session: it returns a fixed refusal that carries the target's
// provider name.
RenameResult rename_copilot_cli_provider(const RenameRequest& request) {
  RenameResult result;
  result.provider = request.target.provider;
  result.state = "failed";
  result.method_used = "copilot_cli_rename_not_implemented";
  result.error = "provider '" + result.provider + "' rename is not implemented in Tamrel yet";
  result.evidence =
      "Copilot CLI direct rename contract has not been proven; create already supports explicit "
      "--name";
  return result;
}

}  // namespace tamrel
