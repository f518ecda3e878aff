/*
 * Turns an ordered list of facts into the state of a reply and guards what may be added to the
 * list. The fold walks the facts once and accepts only legal steps: a claim, then its rejection or
 * a matching binding, an optional handoff, and one terminal fact. Loading and appending both go
 * through validate_operation_journal, which adds the uniqueness check for create facts to the
 * fold. None of the code here takes the facts lock, so a caller must hold it from load to append.
 */
#include "providers/antigravity/journal/operation_journal_state.h"

#include <limits>

#include "foundation/text.h"

namespace tamrel {

namespace {

bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// Trimming here means that a blank value counts as missing and that blanks around identifiers
// cannot cause a mismatch.
std::string field(const OperationFact& fact, const char* name) {
  return trim_ascii(operation_fact_field(fact, name));
}

// Starts from a fresh state, so a claim or binding gathered before the fault is not passed on; a
// caller must look at error before it reads an empty state as no progress.
OperationJournalState broken(const char* message) {
  OperationJournalState state;
  state.error = message;
  return state;
}

// Facts that may not conflict within a journal. The baseline conversations are left out, since
// there may be several.
const char* const kCreateFacts[] = {"request_persisted", "create_baseline_complete",
                                    "conversation_identified", "conversation_db_confirmed"};

}  // namespace

// The order of facts matters, and names that are not handled are passed over. For example, a claim
// with token a, its rejection and a claim with token b are accepted, while two claims in a row are
// not.
OperationJournalState fold_operation_journal(const OperationJournal& journal) {
  OperationJournalState state;
  for (const OperationFact& fact : journal.facts) {
    if (fact.fact == "response_callback_received") {
      if (state.claim || state.binding || state.handoff_started || state.terminal) {
        return broken("operation facts journal contains conflicting callback claims");
      }
      CallbackClaim claim{field(fact, "dispatch_token"),
                          field(fact, "operation_id"),
                          field(fact, "conversation_id"),
                          field(fact, "mcp_request_id"),
                          field(fact, "to"),
                          field(fact, "source_context")};
      if (claim.dispatch_token.empty() || claim.operation_id.empty() ||
          claim.conversation_id.empty() || claim.mcp_request_id.empty() || claim.to.empty() ||
          claim.source_context.empty()) {
        return broken("operation facts journal contains an incomplete callback claim");
      }
      state.claim = std::move(claim);
    } else if (fact.fact == "response_callback_rejected") {
      const std::string token = field(fact, "dispatch_token");
      // A rejection without a token concerns no claim, so it is allowed at any stage and changes
      // nothing.
      if (token.empty()) continue;
      if (!state.claim || state.binding || state.handoff_started || state.terminal ||
          state.claim->dispatch_token != token) {
        return broken("operation facts journal contains a conflicting callback rejection");
      }
      // Clearing the claim opens the way for a new claim or for a terminal fact without a
      // callback.
      state.claim.reset();
    } else if (fact.fact == "response_callback_dispatch_bound") {
      if (!state.claim || state.binding || state.handoff_started || state.terminal) {
        return broken("operation facts journal contains a conflicting callback dispatch binding");
      }
      CallbackDispatchBinding binding{
          field(fact, "dispatch_token"), field(fact, "callback_message_id"),
          field(fact, "operation_id"),   field(fact, "conversation_id"),
          field(fact, "mcp_request_id"), field(fact, "to"),
          field(fact, "source_context")};
      const CallbackClaim& claim = *state.claim;
      // The binding repeats the six values of the claim and adds the message id; one blank or
      // different value breaks the journal.
      if (binding.dispatch_token.empty() || binding.callback_message_id.empty() ||
          binding.operation_id.empty() || binding.conversation_id.empty() ||
          binding.mcp_request_id.empty() || binding.to.empty() || binding.source_context.empty() ||
          binding.dispatch_token != claim.dispatch_token ||
          binding.operation_id != claim.operation_id ||
          binding.conversation_id != claim.conversation_id ||
          binding.mcp_request_id != claim.mcp_request_id || binding.to != claim.to ||
          binding.source_context != claim.source_context) {
        return broken("operation facts journal callback binding does not match its claim");
      }
      state.binding = std::move(binding);
    } else if (fact.fact == "response_delivery_handoff_started") {
      if (!state.binding || state.handoff_started ||
          field(fact, "dispatch_token") != state.binding->dispatch_token ||
          field(fact, "callback_message_id") != state.binding->callback_message_id) {
        return broken("operation facts journal contains a conflicting callback handoff");
      }
      state.handoff_started = true;
    } else if (fact.fact == "response_received" || fact.fact == "response_failed") {
      if (state.terminal)
        return broken("operation facts journal contains conflicting terminal response facts");
      TerminalResponse terminal{fact.fact, field(fact, "dispatch_token"),
                                field(fact, "callback_message_id")};
      if (state.claim && !state.binding) {
        return broken(
            "operation facts journal terminal response conflicts with an active callback claim");
      }
      // Without a binding both identifiers must be absent; with one, both must equal the bound
      // values.
      if (!state.binding) {
        if (!terminal.dispatch_token.empty() || !terminal.callback_message_id.empty()) {
          return broken("operation facts journal terminal response has no callback binding");
        }
      } else if (terminal.dispatch_token != state.binding->dispatch_token ||
                 terminal.callback_message_id != state.binding->callback_message_id) {
        return broken(
            "operation facts journal terminal response has a conflicting callback binding");
      }
      state.terminal = std::move(terminal);
    }
  }
  return state;
}

bool validate_operation_journal(const OperationJournal& journal, std::string* error) {
  for (const char* fact : kCreateFacts) {
    std::string conflict;
    find_unique_operation_fact(journal, fact, &conflict);
    if (!conflict.empty()) return fail(error, conflict);
  }
  OperationJournalState state = fold_operation_journal(journal);
  if (!state.error.empty()) return fail(error, state.error);
  return true;
}

// The journal is filled before it is checked, so its content may be used only when the result is
// true.
bool load_operation_journal(const std::filesystem::path& facts_path, OperationJournal& journal,
                            std::string* error) {
  journal = read_operation_journal_unlocked(facts_path);
  if (!journal.error.empty())
    return fail(error, "invalid operation facts journal: " + journal.error);
  return validate_operation_journal(journal, error);
}

bool append_operation_fact_line(const std::filesystem::path& facts_path, OperationJournal& journal,
                                const std::string& fact, const FactFields& fields,
                                std::string* error) {
  if (!validate_operation_fact(fact, fields, error)) return false;
  // Keeps size plus one from wrapping round to zero.
  if (journal.facts.size() >= std::numeric_limits<std::uint64_t>::max()) {
    return fail(error, "operation facts journal sequence is exhausted");
  }
  OperationFact added;
  added.sequence = journal.facts.size() + 1;
  added.fact = fact;
  for (const auto& [name, value] : fields) added.fields.emplace(name, value);

  // The new fact is tried on a copy, so a refusal leaves both the file and the caller's journal as
  // they were. With three facts loaded, the candidate holds a fourth with sequence 4.
  OperationJournal candidate = journal;
  candidate.facts.push_back(added);
  if (!validate_operation_journal(candidate, error)) return false;
  if (!append_operation_facts_text(
          facts_path, format_operation_fact_line(added.sequence, fact, fields), error)) {
    return false;
  }
  // Memory follows the file only after a successful write, so a caller can append again with the
  // same journal and get the next number.
  journal.facts.push_back(std::move(added));
  return true;
}

}  // namespace tamrel
