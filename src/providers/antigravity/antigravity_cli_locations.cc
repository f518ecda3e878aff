/*
 * Supplies the places, ids and locks that `agy` operations are built on. It finds the program and
 * its data folder, cuts a provider session id down to a conversation id, and folds a path into a
 * key that can be compared. Conversation ids and path keys go into ownership names, so two
 * operations meet on one lock only if both build the key in the same way. The PATH search, the
 * locking and the journal writes are left to shared helpers.
 */
#include "providers/antigravity/antigravity_cli_locations.h"

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "providers/antigravity/journal/operation_journal_queries.h"
#include "providers/program_candidates.h"
#include "providers/provider_folders.h"

namespace tamrel {

namespace fs = std::filesystem;

std::vector<fs::path> executable_path_candidates(const std::string& base_name) {
  // The empty suffix comes last and stands for the bare name, the usual form of a program without
  // an extension.
  return program_candidates_on_path(base_name, {".exe", ".cmd", ".bat", ""});
}

fs::path antigravity_cli_data_directory() {
  return path_below_or_empty(gemini_home_directory(), "antigravity-cli");
}

fs::path find_antigravity_cli_executable() {
  // home\AppData\Local\agy\bin\agy.exe; its agy.cmd sibling has no counterpart here.
  std::vector<fs::path> candidates = {platform::local_app_data(resolve_home_directory()) / "agy" /
                                      "bin" / "agy"};
  for (const fs::path& candidate : executable_path_candidates("agy"))
    candidates.push_back(candidate);
  return first_runnable_program(candidates);
}

std::string unescape_backslash_sequences(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash with nothing after it is copied here, which also keeps the `++i` below inside
    // the text.
    if (text[i] != '\\' || i + 1 == text.size()) {
      result.push_back(text[i]);
      continue;
    }
    // Moving past the escaped byte keeps it from opening another escape: two backslashes and an
    // "n" give one backslash and the letter "n", not a line feed.
    char next = text[++i];
    result.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next);
  }
  return result;
}

namespace {

constexpr const char* kOwnershipPrefix = "Local\\Tamrel-AntigravityCLI-";

}  // namespace

std::string antigravity_cli_conversation_id(const std::string& provider_session_id) {
  static constexpr std::string_view kPrefixes[] = {
      "antigravity_cli:conversation:", "antigravity-cli:conversation:", "antigravity_cli:session:",
      "antigravity-cli:session:"};
  // Leading blanks would hide the prefix from `starts_with`, so the text is trimmed before the
  // search and again after the cut. At most one prefix goes; text without one comes back trimmed.
  const std::string text = trim_ascii(provider_session_id);
  for (std::string_view prefix : kPrefixes) {
    if (text.starts_with(prefix)) return trim_ascii(text.substr(prefix.size()));
  }
  return text;
}

std::string path_identity_key(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  // If no absolute form can be had, the path is keyed as given.
  if (ec) absolute = path;
  std::string key = absolute.lexically_normal().string();
  // "/a/b/" and "/a/b/." name the folder "/a/b".
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return to_lower_ascii(key);
}

std::string antigravity_cli_ownership_name(std::string_view key) {
  return antigravity_cli_lock_name(kOwnershipPrefix, key);
}

AntigravityCliOwnership acquire_antigravity_cli_ownership(std::string_view key,
                                                          std::chrono::milliseconds wait) {
  return acquire_antigravity_cli_lock(antigravity_cli_ownership_name(key), wait,
                                      "Antigravity CLI operation ownership");
}

void release_antigravity_cli_ownership(AntigravityCliOwnership& ownership) {
  // Ends the ownership before the destructor would; `owned` is cleared with it so that the record
  // no longer claims the lock.
  ownership.mutex.release();
  ownership.owned = false;
  ownership.error.clear();
}

void record_operation_fact(const fs::path& operation_directory, const std::string& fact,
                           const FactFields& fields) {
  append_operation_fact(operation_directory, fact, fields);
}

}  // namespace tamrel
