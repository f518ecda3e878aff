// Where the Antigravity command-line program `agy` and its data folder live, the conversation
// ids it accepts, the ownership lock that keeps two operations off one conversation or
// workspace, and small helpers its adapter and discovery share.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locks.h"
#include "providers/antigravity/journal/operation_facts_file.h"

namespace tamrel {

// The fixed per-user candidate, then `agy` on PATH; empty when none runs.
std::filesystem::path find_antigravity_cli_executable();
// PATH candidates for `base_name`, in PATH order; not tested for existence.
std::vector<std::filesystem::path> executable_path_candidates(const std::string& base_name);
// The home folder's ".gemini/antigravity-cli"; it need not exist.
std::filesystem::path antigravity_cli_data_directory();
// "\n", "\r", "\t" decoded, any other escaped byte stands for itself; a final lone "\" stays.
std::string unescape_backslash_sequences(const std::string& text);

inline constexpr const char* kAntigravityCliMissingExecutable =
    "Antigravity CLI executable was not found";
inline constexpr const char* kAntigravityCliCheckedLocations =
    "checked=~/.local/share/agy/bin/agy and PATH";

// The conversation id of a provider session id: one known prefix removed, trimmed. Not yet
// checked to be a UUID.
std::string antigravity_cli_conversation_id(const std::string& provider_session_id);

// Absolute (links not resolved), lexically normal and lower-cased: equal for two spellings of
// one place.
std::string path_identity_key(const std::filesystem::path& path);

// The ownership of one conversation ("conversation:<id>") or workspace ("create:<path key>");
// the same held-lock record as the facts lock. Destroying it releases the lock.
using AntigravityCliOwnership = OperationFactsLock;

std::string antigravity_cli_ownership_name(std::string_view key);
AntigravityCliOwnership acquire_antigravity_cli_ownership(
    std::string_view key, std::chrono::milliseconds wait = platform::kNamedMutexWait);
void release_antigravity_cli_ownership(AntigravityCliOwnership& ownership);

// Appends a fact and drops any failure: for facts nothing depends on.
void record_operation_fact(const std::filesystem::path& operation_directory,
                           const std::string& fact, const FactFields& fields);

}  // namespace tamrel
