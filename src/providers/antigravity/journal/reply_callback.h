// The exact reply callback of an Antigravity CLI operation: a reply is
// claimed, bound to one dispatch, handed off and ended by one terminal fact.
// Each operation locks the journal, decides, and appends at most one fact.
#pragma once

#include <filesystem>
#include <string>

#include "providers/antigravity/journal/operation_facts_file.h"
#include "providers/antigravity/journal/operation_journal_state.h"

namespace tamrel {

inline constexpr const char* kOperationSourceContextPrefix = "tamrel-operation:";

bool claim_response_callback(const std::filesystem::path& operation_directory,
                             const FactFields& fields, std::string* error = nullptr);
// `to` is the target the delivery carries; it must equal the claimed "to".
bool bind_callback_dispatch(const std::filesystem::path& operation_directory,
                            const std::string& dispatch_token,
                            const std::string& callback_message_id, const std::string& to,
                            const std::string& source_context, std::string* error = nullptr);
bool record_callback_handoff_started(const std::filesystem::path& operation_directory,
                                     const std::string& dispatch_token,
                                     const std::string& callback_message_id,
                                     const FactFields& fields, std::string* error = nullptr);
bool record_operation_terminal_response(const std::filesystem::path& operation_directory,
                                        const std::string& dispatch_token,
                                        const std::string& callback_message_id,
                                        const std::string& fact, const FactFields& fields,
                                        std::string* error = nullptr);
bool reject_response_callback(const std::filesystem::path& operation_directory,
                              const std::string& dispatch_token, const FactFields& fields,
                              std::string* error = nullptr);

// The caller's fields with the exact pairs added; a caller field of the same
// name must carry the same trimmed value.
bool merge_exact_fact_fields(const FactFields& fields, const FactFields& exact, FactFields& merged,
                             std::string* error);
bool check_claim_matches_operation(const OperationJournal& journal,
                                   const std::filesystem::path& operation_directory,
                                   const CallbackClaim& claim, std::string* error);
bool check_dispatch_binding(const OperationJournalState& state, const std::string& dispatch_token,
                            const std::string& callback_message_id, std::string* error);

}  // namespace tamrel
