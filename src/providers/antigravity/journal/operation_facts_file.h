// Storage of an Antigravity CLI operation's append-only facts journal: the
// operation folder, the cross-process facts lock, the strict line reader and
// the raw append. Meaning of the facts lives in operation_journal_state.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/locks.h"

namespace tamrel {

// Caller-ordered (name, value) pairs of one fact.
using FactFields = std::vector<std::pair<std::string, std::string>>;

struct OperationFact {
  std::uint64_t sequence = 0;
  std::string fact;
  std::map<std::string, std::string> fields;
};

struct OperationJournal {
  std::vector<OperationFact> facts;
  // Set when the file could not be read or a line broke a rule; such a journal
  // is never used for decisions.
  std::string error;
};

inline constexpr std::chrono::milliseconds kOperationFactsLockTimeout{30000};

// Holds one of the Antigravity CLI named locks (the facts lock of an operation folder, or the
// ownership of a conversation or workspace) for its lifetime.
struct OperationFactsLock {
  platform::NamedMutex mutex;
  bool owned = false;
  // Why the lock is not owned; empty when it is.
  std::string error;
};

inline constexpr const char* kOperationFactsFileName = "facts.jsonl";

// Folder name of an operation id: bytes outside [A-Za-z0-9_-] become "-".
std::string operation_directory_name(const std::string& operation_id);
// <state root>/operations/antigravity_cli/<folder name>; creates nothing.
std::filesystem::path antigravity_cli_operation_directory(const std::string& operation_id);
// Comparison key that is equal for different spellings of one path.
std::string operation_path_key(const std::filesystem::path& path);
// Name of the facts lock of one operation folder.
std::string operation_facts_lock_name(const std::filesystem::path& operation_directory);
// `prefix` and the 64-bit FNV-1a of `key` in lower-case hexadecimal without leading zeros.
std::string antigravity_cli_lock_name(std::string_view prefix, std::string_view key);
// Waits up to `timeout` for the named lock; on time-out the error is `subject` and
// " timed out after <ms> ms".
OperationFactsLock acquire_antigravity_cli_lock(const std::string& name,
                                                std::chrono::milliseconds timeout,
                                                std::string_view subject);

OperationFactsLock lock_operation_facts(
    const std::filesystem::path& operation_directory,
    std::chrono::milliseconds timeout = kOperationFactsLockTimeout);

// The caller holds the facts lock of the folder that contains the file.
OperationJournal read_operation_journal_unlocked(const std::filesystem::path& facts_path);
// Appends complete lines and makes them durable before returning true.
bool append_operation_facts_text(const std::filesystem::path& facts_path, const std::string& text,
                                 std::string* error = nullptr);

bool validate_operation_fact(const std::string& fact, const FactFields& fields, std::string* error);
// The first fact of that name when every other one has the same fields.
std::optional<OperationFact> find_unique_operation_fact(const OperationJournal& journal,
                                                        const std::string& fact,
                                                        std::string* error);
std::optional<OperationFact> find_persisted_request(const OperationJournal& journal,
                                                    std::string* error);
std::string operation_fact_field(const OperationFact& fact, const std::string& name);
std::string trimmed_fact_field(const FactFields& fields, const std::string& name);

// Formats one journal line exactly as it is written.
std::string format_operation_fact_line(std::uint64_t sequence, const std::string& fact,
                                       const FactFields& fields);

}  // namespace tamrel
