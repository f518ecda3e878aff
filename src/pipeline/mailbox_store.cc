#include "pipeline/mailbox_store.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "pipeline/delivery_checkpoints.h"
#include "pipeline/lock_directory.h"
#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

bool is_safe_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_safe_mailbox_id(const std::string& id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), is_safe_id_byte);
}

std::string sanitize_file_stem(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (!is_safe_id_byte(c)) c = '-';
  }
  return out;
}

std::string quoted(const std::string& text) {
  std::string out(1, '"');
  out += json_escape(text);
  out += '"';
  return out;
}

// Leading decimal digits as an unsigned number; false when none or out of range.
bool parse_unsigned_prefix(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

std::string required_field(const nlohmann::json& doc, const std::string& key,
                           MailboxMessage& record) {
  std::string value = json_member_text(doc, key);
  if (value.empty() && record.read_error.empty()) {
    record.read_error = "missing required mailbox field: " + key;
  }
  return value;
}

// A text that is no strict JSON document (or nests too deep) has no members.
// "\uXXXX" escapes of surrogates without their other half become U+FFFD, as the store writes
// no such text; escaped backslashes are passed over whole.
std::string repair_lone_surrogate_escapes(const std::string& text) {
  const auto escape_at = [&](std::size_t at, unsigned& unit) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const char c = text[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return true;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    unsigned unit = 0;
    if (text[at] != '\\' || at + 1 >= text.size()) {
      out += text[at++];
    } else if (!escape_at(at, unit)) {
      out.append(text, at, 2);
      at += 2;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      unsigned low = 0;
      if (escape_at(at + 6, low) && low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text, at, 12);
        at += 12;
      } else {
        out += "\\ufffd";
        at += 6;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\ufffd";
      at += 6;
    } else {
      out.append(text, at, 6);
      at += 6;
    }
  }
  return out;
}

// A record with invalid UTF-8 or a lone surrogate is read as the store would have written it:
// the bad parts become U+FFFD and the rest of the record stays readable.
nlohmann::json parse_message_text(const std::string& text) {
  if (std::optional<nlohmann::json> parsed = parse_untrusted_json(text)) return *parsed;
  return parse_untrusted_json(repair_lone_surrogate_escapes(utf8_repair(text)))
      .value_or(nlohmann::json());
}

// Reads at most one byte past the limit, so an oversized file is known without reading it all.
bool read_bounded(const fs::path& file, std::string& text) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  char buffer[64 * 1024];
  while (text.size() <= kMailboxMaxFileBytes) {
    in.read(buffer, sizeof buffer);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    text.append(buffer, std::min<std::size_t>(got, kMailboxMaxFileBytes + 1 - text.size()));
  }
  return !in.bad();
}

MailboxMessage invalid_record(const fs::path& file, const char* error) {
  MailboxMessage bad;
  bad.source_path = file;
  bad.invalid = true;
  bad.read_error = error;
  return bad;
}

MailboxMessage read_message_file(const fs::path& file) {
  std::string text;
  if (!read_bounded(file, text)) return invalid_record(file, "could not read mailbox message file");
  if (text.size() > kMailboxMaxFileBytes) {
    return invalid_record(file, "mailbox message file exceeds read limit");
  }
  return parse_mailbox_message(text, file);
}

// Newest first; ties by descending id.
bool listed_before(const MailboxMessage& a, const MailboxMessage& b) {
  if (a.received_at != b.received_at) return a.received_at > b.received_at;
  return a.message_id > b.message_id;
}

struct ListedFile {
  fs::path path;
  platform::FileIdentity identity;
};

// Every ".json" entry (any case) of `dir` that is a regular file or a link, by its own status
// (links, which may point anywhere, are never followed); names are checked before the status is
// read. Throws when the folder cannot be listed; a missing folder holds nothing.
std::vector<ListedFile> list_message_files(const fs::path& dir) {
  std::vector<platform::EntryIdentity> entries;
  const platform::SysError error = platform::list_entry_identities(
      dir,
      [](std::string_view name) {
        return name.size() > 5 &&
               to_lower_ascii(std::string(name.substr(name.size() - 5))) == ".json";
      },
      entries);
  if (error && error.kind != platform::ErrorKind::not_found) {
    throw fs::filesystem_error("list", dir, std::error_code(error.code, std::generic_category()));
  }
  std::vector<ListedFile> files;
  files.reserve(entries.size());
  for (const platform::EntryIdentity& entry : entries) {
    if (entry.identity.is_link || entry.identity.is_regular()) {
      files.push_back({dir / entry.name, entry.identity});
    }
  }
  return files;
}

MailboxMessage read_listed_file(const ListedFile& listed) {
  if (!listed.identity.is_link) return read_message_file(listed.path);
  MailboxMessage link = invalid_record(
      listed.path,
      "skipped: the entry is a link, and links in the mailbox folder are not followed");
  link.skipped = true;
  return link;
}

// The folder of id entries: "<id>" is a symbolic link to "../<message file name>". A lookup
// reads one entry, so a store costs the same whatever the folder holds. Dot names are no ids
// and no message files, so neither a store nor the reader takes them for one.
constexpr const char* kIdIndex = ".ids";

bool has_message_file_name(const fs::path& name, const std::string& id) {
  return name.has_filename() && name == name.filename() &&
         to_lower_ascii(name.extension().string()) == ".json" &&
         name.stem().string().ends_with("_" + id);
}

// Points the entry of `id` at `file_name`, replacing an older entry in one rename.
std::error_code record_stored_id(const fs::path& index, const std::string& id,
                                 const fs::path& file_name) {
  const fs::path temp = index / (id + ".tmp." + random_hex_id());
  std::error_code ec;
  fs::create_symlink(fs::path("..") / file_name, temp, ec);
  if (ec) return ec;
  fs::rename(temp, index / id, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return ec;
}

// A folder written before the entries existed gets them once, from one full listing: for each
// id the record that listing gives first. Every store that finds no entry folder waits here, so
// none writes a message file that the listing might miss.
bool build_id_index(const fs::path& dir, const MailboxStoreOptions& options, std::string& error) {
  const fs::path index = dir / kIdIndex;
  MailboxMessageLock lock(dir / (std::string(kIdIndex) + ".lock"));
  if (!acquire_mailbox_message_lock(lock, error, options)) return false;
  if (is_directory_nothrow(index)) return true;
  const fs::path temp = dir / (std::string(kIdIndex) + ".tmp." + random_hex_id());
  if (const platform::SysError made = platform::create_private_directory(temp)) {
    error = "could not index mailbox message ids: " + platform::system_message(made.code);
    return false;
  }
  std::error_code ec;
  std::set<std::string> seen;
  for (const MailboxMessage& m : read_mailbox_messages(dir)) {
    const fs::path name = m.source_path.filename();
    if (m.invalid || !is_safe_mailbox_id(m.message_id) ||
        !has_message_file_name(name, m.message_id) || !seen.insert(m.message_id).second) {
      continue;
    }
    fs::create_symlink(fs::path("..") / name, temp / m.message_id, ec);
    if (ec) break;
  }
  if (!ec) fs::rename(temp, index, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    error = "could not index mailbox message ids: " + ec.message();
    return false;
  }
  return true;
}

// The earlier store of `id`: the file its entry names, when that still holds a valid record of
// the id. A missing or stale entry means no earlier store.
std::optional<MailboxMessage> find_stored_message(const fs::path& dir, const std::string& id) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(dir / kIdIndex / id, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::invalid_argument) {
      return std::nullopt;
    }
    throw fs::filesystem_error("read_symlink", dir / kIdIndex / id, ec);
  }
  const fs::path name = target.filename();
  if (target != fs::path("..") / name || !has_message_file_name(name, id)) return std::nullopt;
  const fs::path file = dir / name;
  if (!is_regular_file_nothrow(file)) return std::nullopt;
  MailboxMessage m = read_message_file(file);
  if (m.invalid || m.message_id != id) return std::nullopt;
  return m;
}
}  // namespace

MailboxMessageLock::~MailboxMessageLock() {
  release_mailbox_message_lock(*this);
}

bool acquire_mailbox_message_lock(MailboxMessageLock& lock, std::string& error,
                                  const MailboxStoreOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.lock_wait;
  for (;;) {
    const platform::SysError made = platform::create_private_directory(lock.path());
    if (made.ok()) {
      lock.set_held(true);
      return true;
    }
    if (made.kind != platform::ErrorKind::exists) {
      error = "could not create mailbox message lock: " + platform::system_message(made.code);
      return false;
    }
    // A lock left by a process that died mid-store must not block this message for ever.
    if (lock_directory_is_stale(lock.path(), options.stale_lock_age) &&
        take_over_stale_lock_directory(lock.path())) {
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      error = "timed out waiting for mailbox message lock: " + lock.path().string();
      return false;
    }
    std::this_thread::sleep_for(options.lock_poll);
  }
}

void release_mailbox_message_lock(MailboxMessageLock& lock) {
  if (!lock.held()) return;
  lock.set_held(false);
  remove_lock_directory(lock.path());
}

std::error_code rename_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec == std::errc::cross_device_link) {
    ec.clear();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::remove(from, ec);
  }
  return ec;
}

std::string render_mailbox_message_json(const MailboxMessage& m) {
  std::string out = "{\n";
  out += "  \"schema_version\": 1,\n";
  out += "  \"message_id\": " + quoted(m.message_id) + ",\n";
  out += "  \"test_id\": " + quoted(m.test_id) + ",\n";
  out += "  \"received_at\": " + quoted(m.received_at) + ",\n";
  out += "  \"target_display_name\": " + quoted(m.target_display_name) + ",\n";
  out += "  \"provider\": " + quoted(m.provider) + ",\n";
  out += "  \"provider_session_id\": " + quoted(m.provider_session_id) + ",\n";
  out += std::string("  \"sender_resolved\": ") + (m.sender_resolved ? "true" : "false") + ",\n";
  out += "  \"sender_name\": " + quoted(m.sender_name) + ",\n";
  out += "  \"sender_node\": " + quoted(m.sender_node) + ",\n";
  out += "  \"sender_source\": " + quoted(m.sender_source) + ",\n";
  out += "  \"final_visible_body\": " + quoted(m.final_visible_body) + ",\n";
  out += "  \"body_bytes\": " + std::to_string(m.body_bytes) + ",\n";
  out += "  \"delivery_method\": " + quoted(m.delivery_method) + "\n";
  out += "}\n";
  return out;
}

std::string read_required_mailbox_field(const std::string& text, const std::string& key,
                                        MailboxMessage& record) {
  return required_field(parse_message_text(text), key, record);
}

MailboxMessage parse_mailbox_message(const std::string& text, const fs::path& path) {
  // Parsed once: a folder of thousands of messages is read on every listing.
  const nlohmann::json doc = parse_message_text(text);
  MailboxMessage m;
  m.source_path = path;
  if (json_member_text(doc, "schema_version") != "1") {
    m.read_error = "unsupported or missing mailbox schema_version";
  }
  m.message_id = required_field(doc, "message_id", m);
  m.test_id = json_member_text(doc, "test_id");
  m.received_at = required_field(doc, "received_at", m);
  m.target_display_name = required_field(doc, "target_display_name", m);
  m.provider = required_field(doc, "provider", m);
  m.provider_session_id = required_field(doc, "provider_session_id", m);
  m.sender_resolved = json_member_bool(doc, "sender_resolved", false);
  m.sender_name = required_field(doc, "sender_name", m);
  m.sender_node = required_field(doc, "sender_node", m);
  m.sender_source = required_field(doc, "sender_source", m);
  m.final_visible_body = required_field(doc, "final_visible_body", m);
  m.delivery_method = required_field(doc, "delivery_method", m);
  const std::string bytes = json_member_text(doc, "body_bytes");
  if (bytes.empty()) {
    m.body_bytes = m.final_visible_body.size();
  } else if (!parse_unsigned_prefix(bytes, m.body_bytes)) {
    m.body_bytes = 0;
    if (m.read_error.empty()) m.read_error = "invalid mailbox body_bytes field";
  }
  m.invalid = !m.read_error.empty();
  return m;
}

std::vector<MailboxMessage> read_mailbox_messages(const fs::path& dir) {
  std::vector<MailboxMessage> out;
  MailboxFileStamps stamps;
  refresh_mailbox_messages(dir, out, stamps);
  return out;
}

bool refresh_mailbox_messages(const fs::path& dir, std::vector<MailboxMessage>& messages,
                              MailboxFileStamps& stamps) {
  // Listed first: a failed listing throws before anything changes.
  const std::vector<ListedFile> listed = list_message_files(dir);
  if (stamps.size() != messages.size()) {
    // Records that were not all read here: read everything again.
    messages.clear();
    stamps.clear();
  }
  std::vector<std::string> keys;
  keys.reserve(listed.size());
  std::vector<bool> unchanged(listed.size(), false);
  std::size_t unchanged_count = 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    keys.push_back(listed[i].path.string());
    const auto stamp = stamps.find(keys[i]);
    if (stamp != stamps.end() && stamp->second.same_version(listed[i].identity)) {
      unchanged[i] = true;
      ++unchanged_count;
    }
  }
  const bool dropped = unchanged_count != messages.size();
  if (!dropped && unchanged_count == listed.size()) return false;
  if (dropped) {
    std::unordered_set<std::string_view> kept;
    kept.reserve(unchanged_count);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (unchanged[i]) kept.insert(keys[i]);
    }
    std::erase_if(stamps, [&](const auto& entry) { return !kept.contains(entry.first); });
    std::erase_if(messages, [&](const MailboxMessage& message) {
      return !kept.contains(message.source_path.native());
    });
  }
  // The new and changed files are read, sorted and merged into the records, which stay sorted.
  std::vector<MailboxMessage> fresh;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (unchanged[i]) continue;
    fresh.push_back(read_listed_file(listed[i]));
    stamps.insert_or_assign(std::move(keys[i]), listed[i].identity);
  }
  std::sort(fresh.begin(), fresh.end(), listed_before);
  const std::size_t earlier = messages.size();
  messages.insert(messages.end(), std::make_move_iterator(fresh.begin()),
                  std::make_move_iterator(fresh.end()));
  std::inplace_merge(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(earlier),
                     messages.end(), listed_before);
  return true;
}

bool same_mailbox_content(const MailboxMessage& a, const MailboxMessage& b) {
  return a.message_id == b.message_id && a.test_id == b.test_id &&
         a.target_display_name == b.target_display_name && a.provider == b.provider &&
         a.provider_session_id == b.provider_session_id && a.sender_resolved == b.sender_resolved &&
         a.sender_name == b.sender_name && a.sender_node == b.sender_node &&
         a.sender_source == b.sender_source && a.final_visible_body == b.final_visible_body &&
         a.delivery_method == b.delivery_method;
}

MailboxStoreResult store_mailbox_message(const fs::path& dir, MailboxMessage m,
                                         const MailboxStoreOptions& options) {
  MailboxStoreResult result;
  m.message_id = trim_ascii(m.message_id);
  if (!is_safe_mailbox_id(m.message_id)) {
    result.error = "mailbox message_id is empty or contains unsafe filename characters";
    return result;
  }
  if (m.final_visible_body.empty()) {
    result.error = "mailbox final_visible_body is empty";
    return result;
  }
  if (m.final_visible_body.size() > kMailboxMaxBodyBytes) {
    result.error = "mailbox final_visible_body exceeds one MiB limit";
    return result;
  }
  m.received_at = trim_ascii(m.received_at);
  if (m.received_at.empty()) m.received_at = utc_timestamp();
  m.body_bytes = m.final_visible_body.size();

  if (const platform::SysError made = platform::create_private_directories(dir)) {
    result.error = "could not create mailbox directory: " + platform::system_message(made.code);
    return result;
  }
  MailboxMessageLock lock(dir / (m.message_id + ".lock"));
  if (!acquire_mailbox_message_lock(lock, result.error, options)) return result;
  delivery_checkpoint("mailbox_store_locked");

  if (!is_directory_nothrow(dir / kIdIndex) && !build_id_index(dir, options, result.error)) {
    return result;
  }
  if (const std::optional<MailboxMessage> found = find_stored_message(dir, m.message_id)) {
    const MailboxMessage& existing = *found;
    if (!same_mailbox_content(existing, m)) {
      result.error =
          "mailbox message_id conflicts with different existing content: " + m.message_id;
      return result;
    }
    result.committed = true;
    result.idempotent = true;
    result.committed_path = existing.source_path;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(existing.source_path, ec);
    result.stored_bytes = ec ? std::numeric_limits<std::uint64_t>::max() : size;
    return result;
  }

  const fs::path final_path =
      dir / (sanitize_file_stem(m.received_at) + "_" + m.message_id + ".json");
  platform::PublishOptions publish;
  publish.temp_name = final_path.filename().string() + ".tmp." + random_hex_id();
  const std::string text = render_mailbox_message_json(m);
  // The entry goes first: a crash between the two leaves a stale entry, which counts as none,
  // never a file that a repeated delivery cannot find.
  if (const std::error_code ec =
          record_stored_id(dir / kIdIndex, m.message_id, final_path.filename())) {
    result.error = "could not index mailbox message id: " + ec.message();
    return result;
  }
  // Exclusive temporary file, never through a link, flushed, then renamed in: a process
  // killed at any point leaves either no file or the whole file.
  if (const platform::SysError failed = platform::publish_file(final_path, text, publish)) {
    result.error =
        "could not atomically commit mailbox message: " + platform::system_message(failed.code);
    return result;
  }
  delivery_checkpoint("mailbox_store_published");
  result.committed = true;
  result.committed_path = final_path;
  result.stored_bytes = text.size();
  return result;
}

}  // namespace tamrel
