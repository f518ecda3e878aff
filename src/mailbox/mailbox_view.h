// The window's model of the built-in mailbox folder: the records of the last reload, the
// selection that survives reloads by message id, the list rows, the details text, and the clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/mailbox_store.h"

namespace tamrel {

struct MailboxView {
  std::filesystem::path messages_dir;
  // The reader's order: newest first.
  std::vector<MailboxMessage> messages;
  // What each record was read from, so a reload reads only new and changed files.
  MailboxFileStamps file_stamps;
  // Counts the changes of `messages`, so a list is refilled only after one.
  std::uint64_t version = 0;
  std::size_t selected_index = 0;
  bool has_selection = false;
};

struct MailboxReloadResult {
  bool ok = false;
  std::size_t message_count = 0;
  std::size_t malformed_count = 0;
  bool selection_kept = false;
  std::string error;
};

struct MailboxListEntry {
  std::size_t index = 0;
  std::string message_id;
  std::string received;
  std::string sender;
  std::string provider_and_run;
  std::string preview;
  bool malformed = false;
  std::string error;
};

struct MailboxClearResult {
  bool ok = false;
  std::size_t removed_count = 0;
  std::size_t failed_count = 0;
};

inline constexpr std::size_t kMailboxPreviewBytes = 160;

// A failed read keeps the previous records and selection.
MailboxReloadResult reload_mailbox_view(MailboxView& view);
bool select_mailbox_message(MailboxView& view, std::size_t index);
// Empty without a selection or for a malformed record.
std::string selected_message_body(const MailboxView& view);
std::string selected_message_details(const MailboxView& view);
std::vector<MailboxListEntry> build_mailbox_list_entries(const MailboxView& view);

// White-space runs become one space; cut to `max` bytes with a trailing "...".
std::string one_line_preview(std::string_view text, std::size_t max);
// Lines joined with CR LF.
std::string format_message_details(const MailboxMessage& message);

// Removes the folder's ".json" files (folders and other files stay), then reloads.
MailboxClearResult clear_mailbox_messages(MailboxView& view);

// What the window shows for a stored text: valid UTF-8 as it is; otherwise each byte as the
// character of that byte value, re-encoded as UTF-8. A NUL shows as the two characters "\0".
std::string utf8_to_wide(std::string_view text);

}  // namespace tamrel
