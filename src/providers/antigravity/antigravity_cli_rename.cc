/*
 * Renames one conversation in two places, the title in `agy`'s annotation file and the row in the
 * agent registry. The request is checked first, then the conversation lock and, if a workspace is
 * known, the workspace lock are taken. Under them the annotation is snapshotted and rewritten, and
 * the registry transaction follows. Both rollback paths write that snapshot back, so it has to be
 * taken before the title changes. The locks last until the function returns, which keeps the
 * rollback under them as well.
 */
#include <filesystem>
#include <memory>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "providers/antigravity/antigravity_cli_files.h"
#include "providers/antigravity/antigravity_cli_locations.h"
#include "providers/antigravity/antigravity_cli_provider.h"
#include "providers/antigravity/journal/operation_journal_queries.h"
#include "registry/agent_lookup.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRenameSource = "antigravity_cli_native_annotation_rename";
// Compared with the error from `write_antigravity_cli_title` to decide whether to restore the
// snapshot, so the two texts must stay identical; other wording there would skip the restore.
constexpr const char* kReadbackMismatch =
    "Antigravity CLI title readback did not match the requested title";

// The outcome of the registry half. `row_found` and `committed` are separate because a row can be
// matched and edited in memory while the commit still fails. When the helper returns, `error` is
// empty exactly when `committed` is true.
struct RegistryRename {
  bool committed = false;
  bool row_found = false;
  AgentRecord row;
  std::string error;
};

// Edits the first row of the target's session inside one registry transaction. Exceptions become
// error text instead of leaving the function, so the caller can still put the annotation back. The
// row's former name is handed out through `result.spare_text`.
RegistryRename rename_registry_row(const RenameRequest& request, const std::string& new_name,
                                   RenameResult& result, std::chrono::milliseconds deadline) {
  RegistryRename renamed;
  try {
    RegistryMutationOptions options;
    // Counted from here, so time spent waiting for the ownership locks does not use it up.
    options.deadline = std::chrono::steady_clock::now() + deadline;
    const RegistryMutationResult outcome = mutate_agents(
        Registry(agents_registry_path()),
        [&](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
          for (AgentRecord& row : rows) {
            if (!same_provider_session(row, request.target)) continue;
            // Copied before the row changes, since the old name is needed again once
            // `display_name` is overwritten.
            result.spare_text = trim_ascii(row.display_name);
            // The new name joins while the row still shows the old one, which then stays as
            // an alias when it differs.
            add_alias(row, new_name);
            row.display_name = new_name;
            add_alias(row, result.spare_text);
            row.provider = request.target.provider;
            row.provider_session_id = request.target.provider_session_id;
            row.node_id = request.target.node_id;
            row.enabled = true;
            row.sendable = true;
            row.source = kRenameSource;
            row.last_error.clear();
            // Called after the identity fields are set, so it sees the request's values and not
            // the row's earlier ones.
            add_session_aliases(row);
            // The callback only borrows the rows, so the caller gets its own copy.
            renamed.row = row;
            renamed.row_found = true;
            return true;
          }
          return false;
        },
        options);
    renamed.committed = outcome.outcome == RegistryMutationOutcome::committed;
    // An unchanged registry gets no text here; the fallback after the try block reports it as a
    // missing row.
    if (!renamed.committed && outcome.outcome != RegistryMutationOutcome::unchanged) {
      renamed.error =
          "Antigravity CLI registry transaction " + registry_outcome_name(outcome.outcome);
      if (!outcome.error.empty()) renamed.error += ": " + outcome.error;
    }
  } catch (const std::exception& e) {
    renamed.error = std::string("Antigravity CLI registry update failed: ") + e.what();
  } catch (...) {
    renamed.error = "Antigravity CLI registry update failed with an unknown error";
  }
  if (!renamed.committed && renamed.error.empty())
    renamed.error = "the exact Antigravity CLI registry row was not found";
  return renamed;
}

}  // namespace

RenameResult rename_antigravity_cli_provider(const RenameRequest& request) {
  return rename_antigravity_cli_provider(request, AntigravityCliOptions{});
}

RenameResult rename_antigravity_cli_provider(const RenameRequest& request,
                                             const AntigravityCliOptions& options) {
  RenameResult result;
  result.provider = request.target.provider;
  // Early returns and the registry rollback rely on this starting value; only the success path
  // replaces it.
  result.state = "failed";
  result.method_used = kRenameSource;
  const std::string new_name = trim_ascii(request.new_name);
  result.requested_name = new_name;
  // Returns a copy of `result` as filled so far, so a failure still carries the provider, the
  // method and the requested name.
  const auto fail = [&result](std::string error, std::string evidence) {
    result.error = std::move(error);
    result.evidence = std::move(evidence);
    return result;
  };

  const std::string session = trim_ascii(request.target.provider_session_id);
  if (session.empty()) {
    return fail("Antigravity CLI target is missing provider_session_id",
                "native title rename requires the exact Antigravity CLI conversation id");
  }
  if (new_name.empty()) {
    return fail("new Antigravity CLI agent name was empty",
                "native title rename requires a non-empty --name value");
  }
  const std::string id = antigravity_cli_conversation_id(session);
  // The id goes into lock names and file paths below, so it is checked before either is used. For
  // example, "antigravity_cli:conversation:not-a-uuid" is cut to "not-a-uuid" and stops here.
  if (!is_uuid_text(id)) {
    return fail("Antigravity CLI target does not contain a valid conversation UUID",
                "provider_session_id=" + session);
  }
  // The conversation is locked before the workspace. Code that takes both must keep this order, or
  // two operations could each hold one lock and wait for the other until the time runs out.
  const AntigravityCliOwnership conversation_lock =
      acquire_antigravity_cli_ownership("conversation:" + id, options.ownership_wait);
  if (!conversation_lock.owned)
    return fail("Could not acquire Antigravity CLI conversation ownership",
                conversation_lock.error);
  // Without a known workspace only the conversation is held.
  std::unique_ptr<AntigravityCliOwnership> workspace_lock;
  // This lookup may also store a workspace record, so it runs with the conversation already held.
  if (const fs::path workspace = resolve_antigravity_cli_workspace(id); !workspace.empty()) {
    // The pointer is declared outside this block so that the lock lasts until the function
    // returns.
    workspace_lock = std::make_unique<AntigravityCliOwnership>(acquire_antigravity_cli_ownership(
        "create:" + path_identity_key(workspace), options.ownership_wait));
    if (!workspace_lock->owned)
      return fail("Could not acquire Antigravity CLI workspace ownership", workspace_lock->error);
  }

  const fs::path annotation = antigravity_cli_annotation_path(id);
  const std::string annotation_item = "annotation_file=" + annotation.string();
  std::error_code ec;
  const fs::file_status status = fs::status(annotation, ec);
  // A missing file or folder is normal for a conversation that has no annotation yet. Any other
  // error stops the rename, because a rollback that believed there was no file would remove one
  // that exists.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return fail("Could not inspect the existing Antigravity CLI annotation: " + ec.message(),
                annotation_item);
  }
  const bool existed = !ec && fs::is_regular_file(status);
  std::string snapshot;
  if (existed) {
    std::string read_error;
    snapshot = read_file_text(annotation, &read_error);
    if (!read_error.empty()) {
      // The read error is known only as text, so its opening words separate a file that could not
      // be opened from one that failed later.
      return fail(read_error.starts_with("could not open file")
                      ? "Could not read the existing Antigravity CLI annotation"
                      : "Could not snapshot the existing Antigravity CLI annotation",
                  annotation_item);
    }
  }

  const std::string database = antigravity_cli_conversation_database_path(id).string();
  std::string error;
  if (!write_antigravity_cli_title(id, new_name, error)) {
    // A readback mismatch comes after the file was replaced; the old title is put back.
    if (error == kReadbackMismatch) {
      // Kept apart from `error` so that the first failure stays at the front of the message.
      std::string rollback_error;
      if (!restore_antigravity_cli_annotation(id, existed, snapshot, rollback_error))
        error += "; native annotation rollback also failed: " + rollback_error;
    }
    return fail(error, "provider_session_id=" + session + " conversation_db=" + database + " " +
                           annotation_item);
  }

  const RegistryRename registry =
      rename_registry_row(request, new_name, result, options.registry_deadline);
  // Tells whether the registry took the change, while `spare_text` holds the row's old name if a
  // row was matched.
  result.spare_flag = registry.committed;
  // When no rollback was asked for, a registry that did not commit does not fail the rename: the
  // flow goes on to success with the state "renamed_provider_session".
  if (request.rollback_on_registry_failure && !registry.committed) {
    std::string rollback_error;
    // The title write has already succeeded here, so the annotation must be undone too. The
    // verification state records whether that worked, since a failed restore leaves the two places
    // in disagreement.
    const bool restored = restore_antigravity_cli_annotation(id, existed, snapshot, rollback_error);
    result.error = registry.error;
    if (!restored) result.error += "; native annotation rollback also failed: " + rollback_error;
    result.verification_state = restored ? "registry_commit_failed_native_rollback_verified"
                                         : "registry_commit_failed_native_rollback_failed";
    result.evidence =
        "scope=provider_native_annotation_and_registry provider_session_id=" + session + " " +
        annotation_item +
        " registry_commit=false native_rollback=" + (restored ? "verified" : "failed");
    return result;
  }

  result.accepted = true;
  result.state =
      registry.committed ? "renamed_provider_session_and_registry" : "renamed_provider_session";
  // The title was read back before the write reported success, so this holds for the annotation
  // even when the registry did not commit.
  result.verified_provider_title = new_name;
  result.verification_state = "verified";
  if (registry.row_found) {
    result.agent = registry.row;
  } else {
    // No row was matched, so the caller gets the request's target under its new name.
    result.agent = request.target;
    result.agent.display_name = new_name;
    result.agent.source = kRenameSource;
  }
  result.evidence =
      "scope=provider_native_annotation_and_registry provider_native_title_supported=true "
      "provider_session_id=" +
      session + " conversation_db=" + database + " " + annotation_item +
      " requested_display_name=" + new_name + " verification=readback_match registry_commit=" +
      (registry.committed ? "true" : "not_requested_or_row_absent");
  return result;
}

}  // namespace tamrel
