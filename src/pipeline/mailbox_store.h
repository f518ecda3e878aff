// The built-in mailbox: one JSON file per message, entered whole by rename.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/files.h"

namespace tamrel {

struct MailboxMessage {
  std::int32_t schema_version = 1;
  std::string message_id;
  std::string test_id;
  std::string received_at;
  std::string target_display_name;
  std::string provider;
  std::string provider_session_id;
  bool sender_resolved = false;
  std::string sender_name;
  std::string sender_node;
  std::string sender_source;
  std::string final_visible_body;
  std::uint64_t body_bytes = 0;
  std::string delivery_method;
  // In memory only.
  std::filesystem::path source_path;
  bool invalid = false;
  std::string read_error;
  // A link in the folder: listed with the reason, never followed.
  bool skipped = false;
};

struct MailboxStoreResult {
  bool committed = false;
  bool idempotent = false;
  std::filesystem::path committed_path;
  std::uint64_t stored_bytes = 0;
  std::string error;
};

inline constexpr std::size_t kMailboxMaxBodyBytes = 1048576;
inline constexpr std::uintmax_t kMailboxMaxFileBytes = 2097152;

struct MailboxStoreOptions {
  std::chrono::milliseconds lock_wait{5000};
  std::chrono::milliseconds lock_poll{10};
  // A lock older than this was left by a process that died while storing.
  std::chrono::seconds stale_lock_age{60};
};

// A held per-message lock directory; removed when it goes out of scope.
class MailboxMessageLock {
 public:
  explicit MailboxMessageLock(std::filesystem::path path) : path_(std::move(path)) {}
  MailboxMessageLock(const MailboxMessageLock&) = delete;
  MailboxMessageLock& operator=(const MailboxMessageLock&) = delete;
  ~MailboxMessageLock();
  const std::filesystem::path& path() const { return path_; }
  bool held() const { return held_; }
  void set_held(bool held) { held_ = held; }

 private:
  std::filesystem::path path_;
  bool held_ = false;
};

bool acquire_mailbox_message_lock(MailboxMessageLock& lock, std::string& error,
                                  const MailboxStoreOptions& options = {});
void release_mailbox_message_lock(MailboxMessageLock& lock);

MailboxStoreResult store_mailbox_message(const std::filesystem::path& messages_dir,
                                         MailboxMessage message,
                                         const MailboxStoreOptions& options = {});
// Every message file of the folder, invalid ones and skipped links included, newest first.
std::vector<MailboxMessage> read_mailbox_messages(const std::filesystem::path& messages_dir);

// Each message file's identity when it was last read, by path.
using MailboxFileStamps = std::unordered_map<std::string, platform::FileIdentity>;

// Brings `messages` and `stamps`, as the last refresh left them (or both empty), up to date with
// the folder: only files that are new or whose identity differs from their stamp are read, the
// other records are kept; newest first. True when anything was read or dropped. A folder that
// cannot be listed throws and changes nothing.
bool refresh_mailbox_messages(const std::filesystem::path& messages_dir,
                              std::vector<MailboxMessage>& messages, MailboxFileStamps& stamps);
MailboxMessage parse_mailbox_message(const std::string& text, const std::filesystem::path& path);
std::string render_mailbox_message_json(const MailboxMessage& message);
bool same_mailbox_content(const MailboxMessage& a, const MailboxMessage& b);
std::string read_required_mailbox_field(const std::string& text, const std::string& key,
                                        MailboxMessage& record);
std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

}  // namespace tamrel
