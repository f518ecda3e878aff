/*
 * Reads and extends the facts journal of one operation, from which the progress of a reply is
 * worked out on each call instead of being stored. A call that writes checks its arguments, takes
 * the facts lock, loads and validates the whole journal, judges the request against it and appends
 * through append_operation_fact_line, which validates the extended journal before the file is
 * touched. The two lookups share quiet_load and answer empty on failure. Facts that move the reply
 * protocol are refused by the general append, since they are valid only in a certain order.
 */
#include "providers/antigravity/journal/operation_journal_queries.h"

#include <system_error>

#include "foundation/file_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "platform/files.h"
#include "providers/antigravity/antigravity_cli_locations.h"
#include "providers/antigravity/journal/operation_journal_state.h"

namespace tamrel {

namespace {

// Returns false in each case, so a check can report and leave in one statement; a null target just
// drops the message.
bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// An error while looking counts as no folder, so a path that cannot be examined is treated like an
// operation that does not exist.
bool folder_exists(const std::filesystem::path& folder) {
  std::error_code ec;
  return is_existing_directory_nothrow(folder, ec) && !ec;
}

bool is_terminal_fact(const std::string& fact) {
  return fact == "response_received" || fact == "response_failed";
}

// A rejection is the one fact judged by its fields. With a dispatch_token it withdraws a claim in
// fold_operation_journal, so it is refused; with only a reason it changes no reply state and may
// be appended. The presence of the field decides, whatever its value.
bool is_transactional(const std::string& fact, const FactFields& fields) {
  if (fact == "response_callback_received" || fact == "response_callback_dispatch_bound" ||
      fact == "response_delivery_handoff_started" || is_terminal_fact(fact)) {
    return true;
  }
  if (fact != "response_callback_rejected") return false;
  for (const auto& [name, value] : fields) {
    if (name == "dispatch_token") return true;
  }
  return false;
}

// Locks and loads without reporting why; the queries answer empty instead.
bool quiet_load(const std::filesystem::path& folder, OperationJournal& journal) {
  if (!folder_exists(folder)) return false;
  OperationFactsLock lock = lock_operation_facts(folder);
  if (!lock.owned) return false;
  // The lock covers just this load. The caller then searches its own copy of the journal after the
  // lock has gone out of scope.
  return load_operation_journal(folder / kOperationFactsFileName, journal, nullptr);
}

}  // namespace

bool append_operation_fact(const std::filesystem::path& operation_directory,
                           const std::string& fact, const FactFields& fields, std::string* error) {
  if (error) error->clear();
  // This check and the next come before the folder is created, so a refused fact leaves nothing on
  // disk.
  if (!validate_operation_fact(fact, fields, error)) return false;
  if (is_transactional(fact, fields)) {
    return fail(error, "transactional response facts must use their exact operation journal API");
  }
  if (const platform::SysError made = platform::create_private_directories(operation_directory)) {
    return fail(error,
                "could not create operation directory: " + platform::system_message(made.code));
  }

  OperationFactsLock lock = lock_operation_facts(operation_directory);
  if (!lock.owned) return fail(error, lock.error);
  const std::filesystem::path facts = operation_directory / kOperationFactsFileName;
  OperationJournal journal;
  // A journal that does not validate stops the append, so no fact is added behind a damaged
  // record.
  if (!load_operation_journal(facts, journal, error)) return false;
  return append_operation_fact_line(facts, journal, fact, fields, error);
}

bool operation_has_fact(const std::filesystem::path& operation_directory, const std::string& fact) {
  OperationJournal journal;
  if (!quiet_load(operation_directory, journal)) return false;
  for (const OperationFact& candidate : journal.facts) {
    if (candidate.fact == fact) return true;
  }
  return false;
}

std::string read_operation_fact_field(const std::filesystem::path& operation_directory,
                                      const std::string& fact, const std::string& field) {
  OperationJournal journal;
  if (!quiet_load(operation_directory, journal)) return {};
  for (const OperationFact& candidate : journal.facts) {
    // The first fact of the name settles the answer, even if it lacks the field and a later one
    // has it. With progress facts holding step first and then second, the result is "first".
    if (candidate.fact == fact) return operation_fact_field(candidate, field);
  }
  return {};
}

// "none" covers a missing folder, a lock that was not obtained and a journal without reply
// progress, including one whose claim was rejected again. "invalid" means that the journal was
// read but failed validation.
std::string operation_response_state(const std::filesystem::path& operation_directory) {
  if (!folder_exists(operation_directory)) return "none";
  OperationFactsLock lock = lock_operation_facts(operation_directory);
  if (!lock.owned) return "none";
  OperationJournal journal;
  if (!load_operation_journal(operation_directory / kOperationFactsFileName, journal, nullptr))
    return "invalid";
  const OperationJournalState state = fold_operation_journal(journal);
  // The terminal fact must be tested first: claim and binding stay set after the reply has ended,
  // so the other order would report a finished reply as pending.
  if (state.terminal) return state.terminal->fact == "response_failed" ? "failed" : "received";
  if (state.claim || state.binding || state.handoff_started) return "pending";
  return "none";
}

// Ends a reply that has no callback. Repeating the same terminal fact succeeds without writing,
// and the fields of the repeat are not compared or stored; the opposite terminal fact is refused.
bool record_terminal_response_without_binding(const std::filesystem::path& operation_directory,
                                              const std::string& fact, const FactFields& fields,
                                              std::string* error) {
  if (error) error->clear();
  if (!is_terminal_fact(fact))
    return fail(error, "terminal response fact must be response_received or response_failed");
  if (!validate_operation_fact(fact, fields, error)) return false;
  if (!folder_exists(operation_directory))
    return fail(error, "Antigravity CLI operation does not exist");

  OperationFactsLock lock = lock_operation_facts(operation_directory);
  if (!lock.owned) return fail(error, lock.error);
  const std::filesystem::path facts = operation_directory / kOperationFactsFileName;
  OperationJournal journal;
  if (!load_operation_journal(facts, journal, error)) return false;
  if (!find_persisted_request(journal, error)) return false;

  const OperationJournalState state = fold_operation_journal(journal);
  if (!state.terminal) {
    // An active claim is enough to refuse, before a dispatch is bound. A claim withdrawn by a
    // rejection no longer counts, because the fold resets it.
    if (state.claim || state.binding || state.handoff_started) {
      return fail(error, "Antigravity CLI response callback already owns the terminal response");
    }
    return append_operation_fact_line(facts, journal, fact, fields, error);
  }
  // Tested before the names are compared, so even the same terminal fact is refused when a
  // callback produced it.
  if (state.binding)
    return fail(error, "Antigravity CLI callback owns the terminal response binding");
  if (state.terminal->fact == fact) return true;
  return fail(error, "Antigravity CLI operation has a conflicting terminal response fact");
}

// Ties a create to its conversation with two facts, first the identity and then the database. Each
// is written only if absent, so a repeat adds nothing, and a call that follows a stop between the
// two appends adds just the confirmation.
bool bind_create_conversation(const std::filesystem::path& operation_directory,
                              const std::string& conversation_id,
                              const std::string& correlation_state, std::string* error) {
  if (error) error->clear();
  const std::string id = trim_ascii(conversation_id);
  const std::string correlation = trim_ascii(correlation_state);
  if (!is_uuid_text(id))
    return fail(error, "Antigravity CLI create conversation binding requires an exact UUID");
  if (correlation.empty())
    return fail(error, "Antigravity CLI create conversation binding requires a correlation state");
  if (!folder_exists(operation_directory))
    return fail(error, "Antigravity CLI operation does not exist");

  OperationFactsLock lock = lock_operation_facts(operation_directory);
  if (!lock.owned) return fail(error, lock.error);
  const std::filesystem::path facts = operation_directory / kOperationFactsFileName;
  OperationJournal journal;
  if (!load_operation_journal(facts, journal, error)) return false;

  // The id has passed the UUID check by now, so it cannot bring path separators into the file
  // name.
  const std::filesystem::path database = antigravity_cli_conversation_database_path(id);
  if (!is_regular_file_nothrow(database)) {
    return fail(error,
                "Antigravity CLI conversation database does not exist: " + database.string());
  }
  const std::optional<OperationFact> request = find_persisted_request(journal, error);
  if (!request) return false;
  if (trim_ascii(operation_fact_field(*request, "operation")) != "create") {
    return fail(error, "Antigravity CLI operation is not a persisted create request");
  }

  std::string conflict;
  // Without a completed baseline, the absence of an id from the baseline facts would not show that
  // the conversation is new.
  if (!find_unique_operation_fact(journal, "create_baseline_complete", &conflict)) {
    return fail(error, conflict.empty()
                           ? "Antigravity CLI create operation has no complete pre-launch baseline"
                           : conflict);
  }
  for (const OperationFact& fact : journal.facts) {
    if (fact.fact == "create_baseline_conversation" &&
        trim_ascii(operation_fact_field(fact, "conversation_id")) == id) {
      return fail(error, "Antigravity CLI create callback identified a pre-existing conversation");
    }
  }

  const std::optional<OperationFact> identified =
      find_unique_operation_fact(journal, "conversation_identified", &conflict);
  if (!conflict.empty()) return fail(error, conflict);
  if (identified) {
    // The worker's bind from the log and the callback's bind of the same conversation are one
    // binding, whichever came first; only another conversation conflicts.
    if (trim_ascii(operation_fact_field(*identified, "conversation_id")) != id) {
      return fail(error,
                  "Antigravity CLI create operation is already bound to a different conversation");
    }
  } else if (!append_operation_fact_line(
                 facts, journal, "conversation_identified",
                 {{"conversation_id", id}, {"correlation_state", correlation}}, error)) {
    return false;
  }

  const std::optional<OperationFact> confirmed =
      find_unique_operation_fact(journal, "conversation_db_confirmed", &conflict);
  if (!conflict.empty()) return fail(error, conflict);
  if (confirmed) {
    // Paths are compared by key and not by text, so another spelling of the same database still
    // counts as the same confirmation.
    if (trim_ascii(operation_fact_field(*confirmed, "conversation_id")) != id ||
        operation_path_key(operation_fact_field(*confirmed, "database")) !=
            operation_path_key(database)) {
      return fail(error,
                  "Antigravity CLI create operation has a conflicting database confirmation");
    }
  } else if (!append_operation_fact_line(facts, journal, "conversation_db_confirmed",
                                         {{"conversation_id", id}, {"database", database.string()}},
                                         error)) {
    return false;
  }
  return true;
}

// Only builds the path; checking the id and the existence of the file is left to the caller.
std::filesystem::path antigravity_cli_conversation_database_path(
    const std::string& conversation_id) {
  return antigravity_cli_data_directory() / "conversations" / (conversation_id + ".db");
}

}  // namespace tamrel
