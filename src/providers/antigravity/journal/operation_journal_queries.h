// Plain journal operations of an Antigravity CLI operation: record a
// non-protocol fact, ask about facts and the reply's progress, record a reply
// that no callback owns, and bind a create to the conversation it made.
// Every operation takes the facts lock for its whole load, check and append.
#pragma once

#include <filesystem>
#include <string>

#include "providers/antigravity/journal/operation_facts_file.h"

namespace tamrel {

// Records a fact that is not part of the reply protocol; creates the folder.
bool append_operation_fact(const std::filesystem::path& operation_directory,
                           const std::string& fact, const FactFields& fields,
                           std::string* error = nullptr);
bool operation_has_fact(const std::filesystem::path& operation_directory, const std::string& fact);
// The stored value of a field of the first fact of that name; empty when any
// part is missing or the journal is invalid.
std::string read_operation_fact_field(const std::filesystem::path& operation_directory,
                                      const std::string& fact, const std::string& field);
// "none", "pending", "received", "failed" or "invalid".
std::string operation_response_state(const std::filesystem::path& operation_directory);
bool record_terminal_response_without_binding(const std::filesystem::path& operation_directory,
                                              const std::string& fact, const FactFields& fields,
                                              std::string* error = nullptr);
bool bind_create_conversation(const std::filesystem::path& operation_directory,
                              const std::string& conversation_id,
                              const std::string& correlation_state, std::string* error = nullptr);

std::filesystem::path antigravity_cli_conversation_database_path(
    const std::string& conversation_id);

}  // namespace tamrel
