/*
 * Keeps the records of a mailbox folder in a MailboxView and turns them into the texts a window
 * shows. A reload refreshes the records in place and finds the selected message again by its id;
 * the row builder, the body text and the details text then read that same state. The selection is
 * an index plus a flag, and its readers check both against the current list. Clearing deletes
 * files first and then goes through the same reload, so that the list follows the disk.
 */
#include "mailbox/mailbox_view.h"

#include <system_error>

#include "foundation/text.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// The error text decides, not a separate flag, so a skipped entry that carries a reason counts
// here too.
bool is_malformed(const MailboxMessage& message) {
  return !message.read_error.empty();
}

}  // namespace

MailboxReloadResult reload_mailbox_view(MailboxView& view) {
  std::string remembered;
  if (view.has_selection && view.selected_index < view.messages.size()) {
    // The id is copied before the refresh, which may reorder or replace the records and leave the
    // old index on another message.
    remembered = view.messages[view.selected_index].message_id;
  }
  MailboxReloadResult result;
  try {
    if (refresh_mailbox_messages(view.messages_dir, view.messages, view.file_stamps)) {
      ++view.version;
    }
  } catch (const std::exception& error) {
    result.error = error.what();
    return result;
  }
  // The old index may be stale now, so the flag drops first and returns only on a match. A
  // selected record without an id leaves `remembered` empty and ends up unselected; with duplicate
  // ids the first row wins.
  view.has_selection = false;
  if (!remembered.empty()) {
    for (std::size_t i = 0; i < view.messages.size(); ++i) {
      if (view.messages[i].message_id == remembered) {
        view.selected_index = i;
        view.has_selection = true;
        result.selection_kept = true;
        break;
      }
    }
  }
  result.ok = true;
  result.message_count = view.messages.size();
  for (const MailboxMessage& message : view.messages) {
    if (is_malformed(message)) ++result.malformed_count;
  }
  return result;
}

bool select_mailbox_message(MailboxView& view, std::size_t index) {
  if (index >= view.messages.size()) return false;
  view.selected_index = index;
  view.has_selection = true;
  return true;
}

std::string selected_message_body(const MailboxView& view) {
  if (!view.has_selection || view.selected_index >= view.messages.size()) return "";
  const MailboxMessage& message = view.messages[view.selected_index];
  return is_malformed(message) ? "" : message.final_visible_body;
}

std::string selected_message_details(const MailboxView& view) {
  if (!view.has_selection || view.selected_index >= view.messages.size()) return "";
  return format_message_details(view.messages[view.selected_index]);
}

std::vector<MailboxListEntry> build_mailbox_list_entries(const MailboxView& view) {
  std::vector<MailboxListEntry> entries;
  entries.reserve(view.messages.size());
  for (std::size_t i = 0; i < view.messages.size(); ++i) {
    const MailboxMessage& message = view.messages[i];
    MailboxListEntry entry;
    entry.index = i;
    entry.message_id = message.message_id;
    entry.received = message.received_at;
    entry.malformed = is_malformed(message);
    entry.error = message.read_error;
    // Skipped is tested first, since a skipped entry with a read error would otherwise show as
    // malformed.
    entry.sender = message.skipped   ? "[skipped link]"
                   : entry.malformed ? "[malformed record]"
                                     : message.sender_name;
    entry.provider_and_run = message.provider;
    if (!message.test_id.empty()) entry.provider_and_run += " / " + message.test_id;
    entry.preview = one_line_preview(
        entry.malformed ? message.read_error : message.final_visible_body, kMailboxPreviewBytes);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string one_line_preview(std::string_view text, std::size_t max) {
  std::string line;
  line.reserve(std::min(text.size(), max + 1));
  bool in_run = false;
  for (const char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
      in_run = true;
      continue;
    }
    // The space waits for the next visible byte, so leading and trailing runs vanish.
    if (in_run && !line.empty()) line += ' ';
    in_run = false;
    line += c;
  }
  line = trim_ascii(std::move(line));
  if (line.size() <= max) return line;
  // The dots count towards the limit: with max 8, "abcd efgh" is cut to 5 bytes, trimmed to "abcd"
  // and gives 7 bytes with its dots. At 3 or less no text would fit before them, so the cut is
  // plain.
  if (max > 3) return trim_ascii(line.substr(0, max - 3)) + "...";
  return line.substr(0, max);
}

std::string format_message_details(const MailboxMessage& message) {
  const std::string path = message.source_path.string();
  if (message.skipped) {
    return "Skipped mailbox entry\r\nFile: " + path + "\r\nReason: " + message.read_error;
  }
  if (is_malformed(message)) {
    return "Malformed mailbox record\r\nFile: " + path + "\r\nError: " + message.read_error;
  }
  std::string out;
  const auto line = [&out](std::string_view label, std::string_view value) {
    out += label;
    out += value;
    out += "\r\n";
  };
  line("Received: ", message.received_at);
  line("Sender: ", message.sender_name);
  line("Sender node: ", message.sender_node);
  line("Sender source: ", message.sender_source);
  line("Provider: ", message.provider);
  line("Provider session: ", message.provider_session_id);
  line("Test ID: ", message.test_id);
  line("Message ID: ", message.message_id);
  line("Delivery method: ", message.delivery_method);
  line("Stored body bytes: ", std::to_string(message.body_bytes));
  line("File: ", path);
  out += "\r\n";
  out += message.final_visible_body;
  return out;
}

MailboxClearResult clear_mailbox_messages(MailboxView& view) {
  MailboxClearResult result;
  std::error_code error;
  const fs::file_status status = fs::status(view.messages_dir, error);
  // A folder that does not exist has nothing to clear: the list empties and the result is ok. The
  // version still rises, so that a displayed list is refilled.
  if ((error && error != std::errc::no_such_file_or_directory) || !fs::exists(status) ||
      !fs::is_directory(status)) {
    view.messages.clear();
    view.file_stamps.clear();
    ++view.version;
    view.has_selection = false;
    result.ok = !error || error == std::errc::no_such_file_or_directory;
    return result;
  }
  fs::directory_iterator entries(view.messages_dir, error);
  if (error) return result;
  // Paths are collected before the first removal, because it is unspecified whether a directory
  // iterator still sees entries removed while it runs.
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : entries) {
    std::error_code kind_error;
    if (!entry.is_regular_file(kind_error)) continue;
    if (to_lower_ascii(entry.path().extension().string()) == ".json") files.push_back(entry.path());
  }
  for (const fs::path& file : files) {
    std::error_code remove_error;
    // fs::remove also returns false when the file is already gone, so such a file adds to the
    // failed count.
    if (fs::remove(file, remove_error)) {
      ++result.removed_count;
    } else {
      ++result.failed_count;
    }
  }
  reload_mailbox_view(view);
  result.ok = result.failed_count == 0;
  return result;
}

// One invalid byte switches the whole text to byte-by-byte widening, including sequences that are
// valid in themselves.
std::string utf8_to_wide(std::string_view text) {
  const bool valid = utf8_is_valid(text);
  if (valid && text.find('\0') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) {
      // The widgets end a text at a NUL: shown as an escape, the rest stays visible.
      out += "\\0";
    } else if (valid || byte < 0x80) {
      out += c;
    } else {
      // Bytes from 0x80 up need two UTF-8 bytes: the top two bits go into the first, the low six
      // into the second. 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

}  // namespace tamrel
