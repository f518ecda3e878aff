/*
 * Takes one operation's reply from claim to dispatch binding, handoff and terminal fact, with
 * rejection as the way back from a claim that is not yet bound. The writers check and trim their
 * arguments first, then load the journal under its lock, compare the folded state with the
 * request, and append at most one fact. The lock sits in a local LoadedJournal that lives until
 * the call returns, so the decision and the append see the same file. Repeating a binding, handoff
 * or terminal is confirmed without a write, while repeating a claim is refused.
 */
#include "providers/antigravity/journal/reply_callback.h"

#include <optional>
#include <system_error>

#include "foundation/file_text.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

// Lets a caller refuse in one return statement. The error pointer may be null, in which case the
// message is dropped and only the false result remains.
bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// A locked, loaded and folded journal of one operation folder.
struct LoadedJournal {
  // Declared first, so it is destroyed last, after the journal and the state it guards.
  OperationFactsLock lock;
  std::filesystem::path facts_path;
  OperationJournal journal;
  // A snapshot taken once by load. An append adds to the journal but does not refresh this, so the
  // callers return straight after appending.
  OperationJournalState state;
};

// Fills the parts in the order they depend on each other: lock, path, journal, state. When it
// returns false some parts may be filled and others not, so the caller must not use them.
bool load(const std::filesystem::path& folder, LoadedJournal& loaded, std::string* error) {
  std::error_code ec;
  // A folder that is missing and one that cannot be examined give the same refusal, and in both
  // cases no lock is attempted.
  if (!is_existing_directory_nothrow(folder, ec) || ec)
    return fail(error, "Antigravity CLI operation does not exist");
  // The lock must come before the read. Otherwise another writer could append between the read and
  // our own append, and both the folded state and the next sequence would be out of date.
  loaded.lock = lock_operation_facts(folder);
  if (!loaded.lock.owned) return fail(error, loaded.lock.error);
  loaded.facts_path = folder / kOperationFactsFileName;
  if (!load_operation_journal(loaded.facts_path, loaded.journal, error)) return false;
  loaded.state = fold_operation_journal(loaded.journal);
  return true;
}

// Asks the file system first, so that spellings such as "op" and "op/." count as one folder. When
// that gives no match or an error, for instance because a path does not exist, the path keys
// decide.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  return operation_path_key(a) == operation_path_key(b);
}

// The claim check of a folded state: a claim that names this folder and its
// persisted conversation. Leaves the message of the failed check.
bool claim_is_current(const LoadedJournal& loaded, const std::filesystem::path& folder,
                      std::string* error) {
  // With no claim this returns false and leaves the error untouched. Callers pass an empty string
  // and read a still empty one as "no active claim".
  return loaded.state.claim &&
         check_claim_matches_operation(loaded.journal, folder, *loaded.state.claim, error);
}

}  // namespace

// Works on a copy that is meaningful only when the result is true; after a conflict it may be
// partly rewritten.
bool merge_exact_fact_fields(const FactFields& fields, const FactFields& exact, FactFields& merged,
                             std::string* error) {
  // The fact name here is only a label for the check and is not written. The call is made for its
  // field rules, which refuse a field named "sequence", for example.
  if (!validate_operation_fact("operation_field_validation", fields, error)) return false;
  merged = fields;
  for (const auto& [name, value] : exact) {
    bool found = false;
    for (auto& [existing, existing_value] : merged) {
      if (existing != name) continue;
      // Only the caller's side is trimmed, so the exact values must arrive trimmed already. A
      // caller's "  tok " matches "tok" and is then replaced by it in place, so the journal holds
      // the clean form.
      if (trim_ascii(existing_value) != value) {
        return fail(error, "operation fact field conflicts with exact " + name + " binding");
      }
      existing_value = value;
      found = true;
      break;
    }
    // Exact fields the caller did not give go at the end, in their own order: a, dispatch_token
    // merged with dispatch_token, b gives a, dispatch_token, b.
    if (!found) merged.emplace_back(name, value);
  }
  return true;
}

// Ties a claim to the folder it is recorded in and to the conversation the journal knows. The
// claim's values are compared as they stand, so they must be trimmed beforehand.
bool check_claim_matches_operation(const OperationJournal& journal,
                                   const std::filesystem::path& operation_directory,
                                   const CallbackClaim& claim, std::string* error) {
  // The folder is worked out from the claimed id and then compared with the one in use, so a claim
  // for one operation cannot be recorded in the journal of another. For id "op" the context must
  // be exactly "tamrel-operation:op".
  const std::filesystem::path expected = antigravity_cli_operation_directory(claim.operation_id);
  if (!same_folder(expected, operation_directory) ||
      claim.source_context != kOperationSourceContextPrefix + claim.operation_id) {
    return fail(error,
                "Antigravity CLI response callback claim does not match its operation directory");
  }
  // An operation without a persisted request cannot be claimed; the finder supplies the message.
  const std::optional<OperationFact> request = find_persisted_request(journal, error);
  if (!request) return false;
  const std::string operation = trim_ascii(operation_fact_field(*request, "operation"));
  std::string conversation;
  // A send names its conversation in the request itself.
  if (operation == "send") {
    conversation = trim_ascii(operation_fact_field(*request, "conversation_id"));
  } else if (operation == "create") {
    // A create learns its conversation later, from a separate fact. The finder returns nothing
    // both when that fact is absent and when several disagree, so this string tells the two apart:
    // a clash is reported as such, while absence falls through to the check below.
    std::string conflict;
    const std::optional<OperationFact> identified =
        find_unique_operation_fact(journal, "conversation_identified", &conflict);
    if (!conflict.empty()) return fail(error, conflict);
    if (identified) conversation = trim_ascii(operation_fact_field(*identified, "conversation_id"));
  }
  // The conversation is still empty for a create that is not yet identified and for other
  // operation names. Testing for that first means such a journal is refused whatever the claim
  // says.
  if (conversation.empty() || conversation != claim.conversation_id) {
    return fail(
        error, "Antigravity CLI response callback claim does not match its persisted conversation");
  }
  return true;
}

// Compares exactly, without trimming, so callers pass trimmed values. Both parts must match: the
// right token with another message id is refused.
bool check_dispatch_binding(const OperationJournalState& state, const std::string& dispatch_token,
                            const std::string& callback_message_id, std::string* error) {
  if (!state.binding)
    return fail(error, "Antigravity CLI callback delivery has no persisted dispatch binding");
  if (state.binding->dispatch_token != dispatch_token ||
      state.binding->callback_message_id != callback_message_id) {
    return fail(error,
                "Antigravity CLI callback delivery did not match its persisted dispatch binding");
  }
  return true;
}

bool claim_response_callback(const std::filesystem::path& operation_directory,
                             const FactFields& fields, std::string* error) {
  // Clears any message left by an earlier call, so text found after success cannot be mistaken for
  // a failure.
  if (error) error->clear();
  if (!validate_operation_fact("response_callback_received", fields, error)) return false;
  const CallbackClaim claim{trimmed_fact_field(fields, "dispatch_token"),
                            trimmed_fact_field(fields, "operation_id"),
                            trimmed_fact_field(fields, "conversation_id"),
                            trimmed_fact_field(fields, "mcp_request_id"),
                            trimmed_fact_field(fields, "to"),
                            trimmed_fact_field(fields, "source_context")};
  // All six values are required, because the later steps compare against them or copy them into
  // the binding. This is settled before the folder is touched.
  if (claim.dispatch_token.empty() || claim.operation_id.empty() || claim.conversation_id.empty() ||
      claim.mcp_request_id.empty() || claim.to.empty() || claim.source_context.empty()) {
    return fail(error,
                "Antigravity CLI response callback claim is missing its exact dispatch binding");
  }
  FactFields merged;
  // The exact values come from the caller's own fields, so this step mainly swaps padded values
  // for trimmed ones. Other fields, such as a body size, pass through unchanged.
  if (!merge_exact_fact_fields(fields,
                               {{"dispatch_token", claim.dispatch_token},
                                {"operation_id", claim.operation_id},
                                {"conversation_id", claim.conversation_id},
                                {"mcp_request_id", claim.mcp_request_id},
                                {"to", claim.to},
                                {"source_context", claim.source_context}},
                               merged, error)) {
    return false;
  }
  LoadedJournal loaded;
  if (!load(operation_directory, loaded, error)) return false;
  const OperationJournalState& state = loaded.state;
  // The furthest stage is tested first. After a handoff the claim and binding are still in the
  // state, so testing them earlier would report an older stage.
  if (state.terminal || state.handoff_started)
    return fail(error, "Antigravity CLI response callback was already claimed");
  if (state.binding)
    return fail(error, "Antigravity CLI response callback already has a delivery dispatch binding");
  // Even the same token is refused here. A rejected claim is no longer in the folded state, so a
  // new claim after a rejection gets past this test.
  if (state.claim)
    return fail(error, "Antigravity CLI response callback is already being dispatched");
  if (!check_claim_matches_operation(loaded.journal, operation_directory, claim, error))
    return false;
  return append_operation_fact_line(loaded.facts_path, loaded.journal, "response_callback_received",
                                    merged, error);
}

// Joins the open claim to one message id. The first call writes the binding and an identical later
// call only confirms it.
bool bind_callback_dispatch(const std::filesystem::path& operation_directory,
                            const std::string& dispatch_token,
                            const std::string& callback_message_id, const std::string& to,
                            const std::string& source_context, std::string* error) {
  if (error) error->clear();
  const std::string token = trim_ascii(dispatch_token);
  const std::string message_id = trim_ascii(callback_message_id);
  const std::string target = trim_ascii(to);
  const std::string context = trim_ascii(source_context);
  if (token.empty() || message_id.empty() || target.empty() || context.empty()) {
    return fail(error, "Antigravity CLI callback delivery binding is incomplete");
  }
  LoadedJournal loaded;
  if (!load(operation_directory, loaded, error)) return false;
  const OperationJournalState& state = loaded.state;
  // The token proves ownership. If a claim was rejected and taken again under another token, the
  // earlier holder is stopped here.
  if (!state.claim || state.claim->dispatch_token != token) {
    return fail(error, "Antigravity CLI callback delivery does not own the active claim");
  }
  const CallbackClaim& claim = *state.claim;
  // This is the claim as read back from the file, so it is matched with the folder and
  // conversation again before anything builds on it.
  if (!check_claim_matches_operation(loaded.journal, operation_directory, claim, error))
    return false;
  if (target != claim.to || context != claim.source_context ||
      context != kOperationSourceContextPrefix + claim.operation_id) {
    return fail(
        error,
        "Antigravity CLI callback delivery did not match the claimed target and source context");
  }
  if (!state.binding) {
    // The ids are copied from the claim because the caller does not pass them, and the fold
    // rejects a binding that differs from its claim.
    return append_operation_fact_line(loaded.facts_path, loaded.journal,
                                      "response_callback_dispatch_bound",
                                      {{"operation_id", claim.operation_id},
                                       {"conversation_id", claim.conversation_id},
                                       {"mcp_request_id", claim.mcp_request_id},
                                       {"dispatch_token", token},
                                       {"callback_message_id", message_id},
                                       {"to", target},
                                       {"source_context", context}},
                                      error);
  }
  const CallbackDispatchBinding& binding = *state.binding;
  // With "msg" already bound, a second call with "msg" returns true and writes nothing, so a
  // caller may repeat it; "msg2" is refused. The ids need no comparison, as the caller supplies
  // none.
  if (binding.dispatch_token == token && binding.callback_message_id == message_id &&
      binding.to == target && binding.source_context == context) {
    return true;
  }
  return fail(error,
              "Antigravity CLI callback delivery conflicts with its persisted dispatch binding");
}

bool record_callback_handoff_started(const std::filesystem::path& operation_directory,
                                     const std::string& dispatch_token,
                                     const std::string& callback_message_id,
                                     const FactFields& fields, std::string* error) {
  if (error) error->clear();
  const std::string token = trim_ascii(dispatch_token);
  const std::string message_id = trim_ascii(callback_message_id);
  if (token.empty() || message_id.empty()) {
    return fail(error, "Antigravity CLI callback handoff requires its exact dispatch binding");
  }
  FactFields merged;
  if (!merge_exact_fact_fields(fields,
                               {{"dispatch_token", token}, {"callback_message_id", message_id}},
                               merged, error)) {
    return false;
  }
  LoadedJournal loaded;
  if (!load(operation_directory, loaded, error)) return false;
  if (!check_dispatch_binding(loaded.state, token, message_id, error)) return false;
  // Kept apart from the caller's pointer, which may be null, because its being empty decides which
  // message is given below.
  std::string check_error;
  if (!claim_is_current(loaded, operation_directory, &check_error)) {
    return fail(error, check_error.empty() ? "Antigravity CLI callback handoff has no active claim"
                                           : check_error);
  }
  // A terminal counts as well: the reply is already over, so a late handoff is confirmed and not
  // written. The caller's fields are dropped on this path.
  if (loaded.state.handoff_started || loaded.state.terminal) return true;
  return append_operation_fact_line(loaded.facts_path, loaded.journal,
                                    "response_delivery_handoff_started", merged, error);
}

// Ends a bound reply. A handoff is not required first, so a dispatch that fails early can go from
// binding straight to response_failed.
bool record_operation_terminal_response(const std::filesystem::path& operation_directory,
                                        const std::string& dispatch_token,
                                        const std::string& callback_message_id,
                                        const std::string& fact, const FactFields& fields,
                                        std::string* error) {
  if (error) error->clear();
  // The name is written to the journal as given, so it is limited to the two terminal facts and is
  // not trimmed.
  if (fact != "response_received" && fact != "response_failed") {
    return fail(error, "terminal response fact must be response_received or response_failed");
  }
  const std::string token = trim_ascii(dispatch_token);
  const std::string message_id = trim_ascii(callback_message_id);
  if (token.empty() || message_id.empty()) {
    return fail(error,
                "Antigravity CLI callback terminal response requires its exact dispatch binding");
  }
  FactFields merged;
  if (!merge_exact_fact_fields(fields,
                               {{"dispatch_token", token}, {"callback_message_id", message_id}},
                               merged, error)) {
    return false;
  }
  LoadedJournal loaded;
  if (!load(operation_directory, loaded, error)) return false;
  if (!check_dispatch_binding(loaded.state, token, message_id, error)) return false;
  std::string check_error;
  if (!claim_is_current(loaded, operation_directory, &check_error)) {
    return fail(error, check_error.empty()
                           ? "Antigravity CLI callback terminal response has no active claim"
                           : check_error);
  }
  if (loaded.state.terminal) {
    // Only the fact name is compared. A repeat with other fields still returns true and the first
    // record stands, while response_failed after response_received is refused.
    if (loaded.state.terminal->fact == fact) return true;
    return fail(error, "Antigravity CLI operation has a conflicting terminal response fact");
  }
  return append_operation_fact_line(loaded.facts_path, loaded.journal, fact, merged, error);
}

// Withdraws an unbound claim so that another can be made. Only ownership of the claim is checked
// here, not its folder or conversation.
bool reject_response_callback(const std::filesystem::path& operation_directory,
                              const std::string& dispatch_token, const FactFields& fields,
                              std::string* error) {
  if (error) error->clear();
  const std::string token = trim_ascii(dispatch_token);
  if (token.empty())
    return fail(error, "Antigravity CLI response callback rejection requires its dispatch token");
  FactFields merged;
  if (!merge_exact_fact_fields(fields, {{"dispatch_token", token}}, merged, error)) return false;
  LoadedJournal loaded;
  if (!load(operation_directory, loaded, error)) return false;
  const OperationJournalState& state = loaded.state;
  if (!state.claim || state.claim->dispatch_token != token) {
    return fail(error, "Antigravity CLI response callback rejection does not own the active claim");
  }
  // Once bound, the claim cannot be withdrawn, even by its owner; the fold would also treat a
  // rejection after a binding as an invalid journal.
  if (state.binding || state.handoff_started || state.terminal) {
    return fail(error, "Antigravity CLI response callback dispatch has already started");
  }
  return append_operation_fact_line(loaded.facts_path, loaded.journal, "response_callback_rejected",
                                    merged, error);
}

}  // namespace tamrel
