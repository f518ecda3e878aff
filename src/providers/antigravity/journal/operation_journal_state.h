// What an operation journal means for the exact reply callback: the fold of
// its facts into one state, the rules that make a journal invalid, and the
// writer that appends a fact only when the journal stays valid.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "providers/antigravity/journal/operation_facts_file.h"

namespace tamrel {

struct CallbackClaim {
  std::string dispatch_token;
  std::string operation_id;
  std::string conversation_id;
  std::string mcp_request_id;
  std::string to;
  std::string source_context;
};

struct CallbackDispatchBinding {
  std::string dispatch_token;
  std::string callback_message_id;
  std::string operation_id;
  std::string conversation_id;
  std::string mcp_request_id;
  std::string to;
  std::string source_context;
};

struct TerminalResponse {
  std::string fact;
  // Both empty when the response belongs to no callback.
  std::string dispatch_token;
  std::string callback_message_id;
};

struct OperationJournalState {
  std::optional<CallbackClaim> claim;
  std::optional<CallbackDispatchBinding> binding;
  bool handoff_started = false;
  std::optional<TerminalResponse> terminal;
  // The first rule the journal breaks; every other member is then empty.
  std::string error;
};

OperationJournalState fold_operation_journal(const OperationJournal& journal);
bool validate_operation_journal(const OperationJournal& journal, std::string* error);
// The caller holds the facts lock.
bool load_operation_journal(const std::filesystem::path& facts_path, OperationJournal& journal,
                            std::string* error);
// Appends one fact with the next sequence; on success `journal` holds it too.
bool append_operation_fact_line(const std::filesystem::path& facts_path, OperationJournal& journal,
                                const std::string& fact, const FactFields& fields,
                                std::string* error);

}  // namespace tamrel
