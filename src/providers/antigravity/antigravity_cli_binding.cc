/*
 * Ties a create operation to the conversation its run made and then finishes the setup. The
 * observer watches the operation folder and runs a binding pass after each change; a pass rereads
 * the log and the callback fact, settles on one id or rejects, and notes progress lines. Observer
 * passes are not final, so the workspace record, title and enrolment wait for a call with
 * final_pass set. The binding carries state from pass to pass: its flags keep finished steps from
 * being repeated, and a rejection stops later passes.
 */
#include "providers/antigravity/antigravity_cli_binding.h"

#include <vector>

#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/folder_watch.h"
#include "providers/antigravity/antigravity_cli_files.h"
#include "providers/antigravity/antigravity_cli_locations.h"
#include "providers/antigravity/journal/operation_journal_queries.h"
#include "providers/provider_agent_rows.h"
#include "registry/agent_lookup.h"
#include "registry/registry_transaction.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreatedMarker = "] Created conversation ";
// Joined with the conversation id, this forms the provider session id under which the registry row
// is kept.
constexpr const char* kSessionPrefix = "antigravity_cli:conversation:";
constexpr const char* kEnrollSource = "created_antigravity_cli_event_worker";
// The observer waits in slices this long; only the exit event or a change ends a wait.
constexpr std::chrono::hours kObserverWaitSlice{1};

bool database_exists(const std::string& conversation_id) {
  return is_regular_file_nothrow(antigravity_cli_conversation_database_path(conversation_id));
}

// The UUID check comes first, so a malformed id is turned away before it is used to build a
// database path. The baseline check rules out conversations listed there.
bool is_new_owned_conversation(const AntigravityCliCreateContext& context, const std::string& id) {
  return is_uuid_text(id) && !context.baseline.contains(id) && database_exists(id);
}

void note(const AntigravityCliCreateContext& context, const std::string& fact,
          const FactFields& fields) {
  record_operation_fact(context.operation_directory, fact, fields);
}

// Step by step, each only after the one before succeeded.
void finish_binding(const AntigravityCliCreateContext& context,
                    AntigravityCliCreateBinding& binding) {
  const std::string& id = binding.conversation_id;
  const std::string name = trim_ascii(context.request.requested_name);
  std::string error;
  // A failure here returns at once, so neither title nor enrolment is tried for a conversation
  // without a workspace record. The flags stay false, and another final pass would start again
  // from the step that failed.
  if (!binding.workspace_recorded) {
    if (!write_antigravity_cli_workspace_record(id, context.cwd, error)) {
      note(context, "conversation_workspace_record_failed",
           {{"conversation_id", id}, {"error", error}});
      return;
    }
    binding.workspace_recorded = true;
    note(context, "conversation_workspace_recorded",
         {{"conversation_id", id}, {"cwd", context.cwd.string()}});
  }
  if (!binding.title_verified) {
    if (write_antigravity_cli_title(id, context.request.requested_name, error)) {
      binding.title_verified = true;
      note(context, "provider_title_verified", {{"conversation_id", id}, {"title", name}});
    } else {
      note(context, "provider_title_failed", {{"conversation_id", id}, {"error", error}});
    }
  }
  // Tests the flag rather than the result of the step above, so a title verified in an earlier
  // pass still lets a failed enrolment be tried again.
  if (binding.title_verified && !binding.registry_enrolled) {
    if (enroll_antigravity_cli_agent(context.request, id, context.registry_deadline, error)) {
      binding.registry_enrolled = true;
      note(context, "registry_enrolled",
           {{"provider_session_id", kSessionPrefix + id}, {"display_name", name}});
    } else {
      note(context, "registry_enrollment_failed", {{"conversation_id", id}, {"error", error}});
    }
  }
}

void wait_for_exit(const platform::CancelEvent& provider_exited) {
  // No bound, so only the event (or a failing wait) ends it.
  while (platform::wait_fd(-1, platform::WaitFor::readable, -1, &provider_exited).outcome ==
         platform::WaitOutcome::timed_out) {
  }
}

void watch_create_operation_directory(const AntigravityCliCreateContext& context,
                                      const platform::CancelEvent& provider_exited,
                                      AntigravityCliCreateBinding& binding) {
  const auto pass = [&] { bind_antigravity_cli_conversation(context, false, binding); };
  // Falls back to a single pass after the exit event when changes cannot be watched. Facts that
  // appear meanwhile are picked up late but not lost, because a pass reads the whole log and the
  // stored callback fact.
  const auto give_up = [&](const char* fact, int code) {
    note(context, fact, {{"error", std::to_string(code)}});
    wait_for_exit(provider_exited);
    pass();
  };
  platform::SysError failure;
  // Opened before the first pass: a change made between the two is then reported by the watch. In
  // the other order it could slip through until the next change or the exit.
  platform::FolderWatch watch =
      platform::FolderWatch::open(context.operation_directory, {.recursive = true}, &failure);
  if (!watch.valid()) return give_up("filesystem_observer_unavailable", failure.code);
  pass();
  for (;;) {
    // The deadline is taken afresh on each turn, so a timeout merely starts another slice without
    // a pass.
    const platform::FolderWatchResult waited =
        watch.wait(std::chrono::steady_clock::now() + kObserverWaitSlice, &provider_exited);
    switch (waited.outcome) {
      case platform::FolderWatchOutcome::cancelled:
        // Catches what was written between the last reported change and the exit.
        pass();
        return;
      case platform::FolderWatchOutcome::changed:
      // An overflow means single events were dropped. That costs nothing here, since a pass does
      // not depend on which file changed.
      case platform::FolderWatchOutcome::overflow:
        pass();
        break;
      case platform::FolderWatchOutcome::timed_out:
        break;
      case platform::FolderWatchOutcome::failed:
        return give_up("filesystem_observer_failed", waited.error);
    }
  }
}

}  // namespace

AntigravityCliCreateBinding init_create_binding() {
  return {};
}

// Collects into a set, so an id logged twice counts as one conversation and does not look
// ambiguous to the binding pass.
std::set<std::string> parse_created_conversation_ids(const std::string& log_text) {
  std::set<std::string> ids;
  std::size_t from = 0;
  for (;;) {
    const std::size_t found = log_text.find(kCreatedMarker, from);
    if (found == std::string::npos) break;
    const std::size_t start = found + kCreatedMarker.size();
    // The id runs to the next blank or line break, or to the end of the text. For a log line "]
    // Created conversation X done" the candidate is X, which is kept if it is a UUID.
    const std::size_t end = log_text.find_first_of(" \r\n\t", start);
    const std::string candidate =
        log_text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (is_uuid_text(candidate)) ids.insert(candidate);
    if (end == std::string::npos) break;
    // The search resumes after the marker and its candidate, so every turn moves forward even when
    // the candidate is empty.
    from = end;
  }
  return ids;
}

void reject_conversation_correlation(AntigravityCliCreateBinding& binding,
                                     const fs::path& operation_directory,
                                     const std::string& message) {
  if (!binding.rejected) {
    // Recorded before the id is cleared below, because the fact names the conversation being given
    // up. The id is empty here if nothing was bound yet.
    record_operation_fact(operation_directory, "conversation_correlation_mismatch",
                          {{"conversation_id", binding.conversation_id}, {"error", message}});
  }
  binding.rejected = true;
  binding.rejection_error = message;
  // With the id gone, code that tests for a bound conversation finds none, and the workspace,
  // title and enrolment steps cannot run for it.
  binding.conversation_id.clear();
  binding.correlation_state = "correlation_rejected";
}

void bind_antigravity_cli_conversation(const AntigravityCliCreateContext& context, bool final_pass,
                                       AntigravityCliCreateBinding& binding) {
  // A rejection is final: a later callback fact must not revive the conversation.
  if (binding.rejected) return;
  const fs::path& folder = context.operation_directory;
  const auto reject = [&](const std::string& message) {
    reject_conversation_correlation(binding, folder, message);
  };
  const std::string log = read_file_text(context.log_path);

  const std::string callback_id =
      read_operation_fact_field(folder, "conversation_identified", "conversation_id");
  if (!callback_id.empty()) {
    // A callback id that fails the test rejects the whole create instead of being ignored. Log ids
    // are treated more mildly: those in the baseline or without a database are just left out.
    if (!is_new_owned_conversation(context, callback_id)) {
      return reject(
          "bound callback conversation was not a new operation-owned conversation with a "
          "database");
    }
    // The id already held may come from an earlier pass, through the log or the callback. Either
    // way, a different callback id is a conflict, not an update.
    if (!binding.conversation_id.empty() && binding.conversation_id != callback_id)
      return reject("bound callback conversation conflicted with operation-owned log correlation");
    binding.conversation_id = callback_id;
    binding.correlation_state =
        read_operation_fact_field(folder, "conversation_identified", "correlation_state");
    // A callback fact without a state of its own still counts as a binding and gets this default.
    if (binding.correlation_state.empty())
      binding.correlation_state = "persisted_exact_conversation_binding";
  }

  std::vector<std::string> candidates;
  for (const std::string& id : parse_created_conversation_ids(log)) {
    // An id whose database does not exist yet is skipped for now; a later pass reads the log again
    // and can accept it.
    if (!context.baseline.contains(id) && database_exists(id)) candidates.push_back(id);
  }
  // Checked even when the callback has named one of the candidates: two new conversations in one
  // log reject the create regardless of which was bound.
  if (candidates.size() >= 2) {
    if (!binding.ambiguity_reported) {
      record_operation_fact(folder, "conversation_correlation_ambiguous",
                            {{"source", "operation_owned_log"},
                             {"candidate_count", std::to_string(candidates.size())}});
      binding.ambiguity_reported = true;
    }
    return reject("operation-owned log identified more than one new conversation");
  }
  // One candidate must equal the id already held or, if none is held, becomes the binding. With no
  // candidate at all, a callback id stands on its own.
  if (candidates.size() == 1) {
    const std::string& candidate = candidates.front();
    if (!binding.conversation_id.empty()) {
      if (binding.conversation_id != candidate)
        return reject(
            "operation-owned log conversation conflicted with callback conversation binding");
    } else {
      std::string error;
      // Stored in the operation folder before the binding takes it, so the in-memory id is not set
      // when storing fails.
      if (!bind_create_conversation(folder, candidate, "owned_log_created_and_db_confirmed",
                                    &error))
        return reject("could not bind operation-owned log conversation: " + error);
      binding.conversation_id = candidate;
      binding.correlation_state = "owned_log_created_and_db_confirmed";
    }
  } else if (final_pass && binding.conversation_id.empty()) {
    // Set on the final pass alone, since until then a log line or callback may still arrive.
    binding.correlation_state = "no_operation_owned_log_or_callback_binding";
  }
  if (binding.conversation_id.empty()) return;

  const std::string& id = binding.conversation_id;
  // The search text includes the id, so a line about another conversation does not count. The flag
  // keeps the fact from being recorded again, as later passes find the same line.
  if (!binding.prompt_forwarded &&
      log.find("Forwarding user message to conversation " + id) != std::string::npos) {
    binding.prompt_forwarded = true;
    record_operation_fact(folder, "prompt_forwarded", {{"conversation_id", id}});
  }
  if (!binding.stream_completed && log.find("Stream completed for " + id) != std::string::npos) {
    binding.stream_completed = true;
    record_operation_fact(folder, "stream_completed", {{"conversation_id", id}});
  }
  if (final_pass) finish_binding(context, binding);
}

void run_create_observer(const AntigravityCliCreateContext& context,
                         const platform::CancelEvent& provider_exited,
                         AntigravityCliCreateBinding& binding) {
  try {
    // An exception ends the observing at once and is recorded as a fact. The binding keeps what
    // earlier passes stored in it.
    watch_create_operation_directory(context, provider_exited, binding);
  } catch (const std::exception& e) {
    record_operation_fact(context.operation_directory, "filesystem_observer_failed",
                          {{"error", e.what()}});
  } catch (...) {
    record_operation_fact(context.operation_directory, "filesystem_observer_failed",
                          {{"error", "unknown observer exception"}});
  }
}

bool enroll_antigravity_cli_agent(const CreateRequest& request, const std::string& conversation_id,
                                  std::chrono::milliseconds registry_deadline, std::string& error) {
  constexpr const char* kFailure = "could not enroll Antigravity CLI conversation: ";
  AgentRecord created = make_created_agent_record(
      request, kSessionPrefix + conversation_id, kEnrollSource, trim_ascii(request.requested_name));
  // Done before the transaction, because the change below copies these aliases onto an existing
  // row or adds the record with them.
  add_session_aliases(created);
  try {
    RegistryMutationOptions options;
    options.deadline = std::chrono::steady_clock::now() + registry_deadline;
    const RegistryMutationResult outcome = mutate_agents(
        Registry(agents_registry_path()),
        [&created](std::vector<AgentRecord>& rows, const RegistrySnapshotMetadata&) {
          for (AgentRecord& row : rows) {
            // A row for the same provider session is updated in place, so enrolling twice does not
            // add a second row.
            if (!same_provider_session(row, created)) continue;
            // Saved before the name is overwritten: a row called "old" enrolled as "new" ends up
            // with "old" among its aliases.
            const std::string previous = row.display_name;
            for (const std::string& alias : created.aliases) add_alias(row, alias);
            row.display_name = created.display_name;
            add_alias(row, previous);
            row.provider = created.provider;
            row.provider_session_id = created.provider_session_id;
            row.node_id = created.node_id;
            row.enabled = true;
            row.sendable = true;
            row.source = created.source;
            row.last_error.clear();
            return true;
          }
          rows.push_back(created);
          return true;
        },
        options);
    // An unchanged registry is a success too, since it already holds what was to be written.
    if (outcome.outcome == RegistryMutationOutcome::committed ||
        outcome.outcome == RegistryMutationOutcome::unchanged)
      return true;
    error =
        std::string(kFailure) + "registry transaction " + registry_outcome_name(outcome.outcome);
    if (!outcome.error.empty()) error += ": " + outcome.error;
  } catch (const std::exception& e) {
    error = kFailure + std::string(e.what());
  } catch (...) {
    error = std::string(kFailure) + "unknown registry error";
  }
  return false;
}

}  // namespace tamrel
