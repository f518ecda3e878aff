#include "registry/agent_index.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "platform/chunked_read.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "registry/agents_tsv.h"
#include "registry/builtin_mailbox.h"
#include "registry/loaded_agents.h"
#include "registry/text_view.h"
#include "registry/unsettled_file_watch.h"

namespace tamrel {
namespace {

using Outcome = RegistryMutationOutcome;

// Short hashes keep the table small; a collision only adds a row that the caller then rejects.
std::uint32_t key_hash(std::string_view key) {
  return fnv1a_32(key);
}

// Every key a lookup finds a row by: its trimmed id and session id, the session id's tail, and
// the trimmed text and display-name key of its name and aliases.
template <typename Add>
void for_each_row_key(const AgentRecord& row, Add add) {
  add(trimmed_view(row.agent_id));
  add(trimmed_view(row.provider_session_id));
  if (row.provider_session_id.find(':') != std::string::npos) {
    add(session_id_tail(row.provider_session_id));
  }
  add(display_name_key(row.display_name));
  for (const std::string& alias : row.aliases) {
    add(trimmed_view(alias));
    add(display_name_key(alias));
  }
}

// A process that looks up only a few agents (a send does a handful) streams the file, keeping
// and parsing only the lines that may hold a key: no buffer of the file's size, no parse of
// every row. The whole text and a key table over every row are kept once a process has looked
// the same file up more than this, or when a key needs too many rows.
constexpr std::size_t kSearchedLookups = 8;
constexpr std::size_t kMaxSearchedRows = 64;

char fold_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Blanks inside a cell; a tab or a line feed ends the cell.
bool is_cell_blank(char c) {
  return c == ' ' || c == '\v' || c == '\f' || c == '\r';
}

// True when the piece at `at` can be a whole key of its cell: blanks and then the cell's start,
// an alias separator or a colon (a session id's tail) before it; blanks and then the cell's end
// or an alias separator after it, or blanks, "agent" and the end (a display name's key).
bool bounds_a_key(std::string_view all, std::size_t at, std::size_t length) {
  std::size_t before = at;
  while (before > 0 && is_cell_blank(all[before - 1])) --before;
  if (before > 0 && all[before - 1] != '\t' && all[before - 1] != '\n' && all[before - 1] != '|' &&
      all[before - 1] != ':') {
    return false;
  }
  auto ends_cell = [&](std::size_t from) {
    while (from < all.size() && is_cell_blank(all[from])) ++from;
    return from == all.size() || all[from] == '\t' || all[from] == '\n' || all[from] == '|';
  };
  std::size_t after = at + length;
  if (ends_cell(after)) return true;
  const std::size_t blank_from = after;
  while (after < all.size() && is_cell_blank(all[after])) ++after;
  constexpr std::string_view kAgent = "agent";
  if (after == blank_from || all.size() - after < kAgent.size()) return false;
  for (std::size_t i = 0; i < kAgent.size(); ++i) {
    if (fold_ascii(all[after + i]) != kAgent[i]) return false;
  }
  return ends_cell(after + kAgent.size());
}

unsigned char byte(char c) {
  return static_cast<unsigned char>(c);
}

// Eight bytes at a time: most lines are ASCII.
bool has_byte_above_ascii(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    if (word & kHighBits) return true;
  }
  for (; at < text.size(); ++at) {
    if (byte(text[at]) >= 0x80) return true;
  }
  return false;
}

// One key, compared in any ASCII case.
class FoldedKey {
 public:
  explicit FoldedKey(std::string_view key) {
    folded_.reserve(key.size());
    for (const char c : key) folded_ += fold_ascii(c);
  }

  std::size_t size() const { return folded_.size(); }
  bool operator==(const FoldedKey&) const = default;

  bool stands_at(std::string_view text, std::size_t at) const {
    if (at + folded_.size() > text.size()) return false;
    for (std::size_t i = 0; i < folded_.size(); ++i) {
      if (fold_ascii(text[at + i]) != folded_[i]) return false;
    }
    return true;
  }

 private:
  std::string folded_;
};

// The searched keys, and which bytes one of them can start with.
class FoldedKeys {
 public:
  void add(std::string_view key) {
    FoldedKey folded(key);
    // "Ada" and "ada" are one search.
    if (std::find(keys_.begin(), keys_.end(), folded) != keys_.end()) return;
    keys_.push_back(std::move(folded));
    if (key.empty()) {
      starts_.fill(true);
    } else {
      starts_[byte(fold_ascii(key[0]))] = true;
    }
  }

  // True when a key stands at `at` of `cells` and bounds_a_key lets it be whole in `line`.
  bool found_at(std::string_view line, std::string_view cells, std::size_t at) const {
    if (at < cells.size() && !starts_[byte(fold_ascii(cells[at]))]) return false;
    for (const FoldedKey& key : keys_) {
      if (key.stands_at(cells, at) && bounds_a_key(line, at, key.size())) return true;
    }
    return false;
  }

 private:
  std::vector<FoldedKey> keys_;
  // Indexed by folded byte; an empty key starts anywhere.
  std::array<bool, 256> starts_{};
};

// Where a line's first five cells end: at their tab, or at the line's end for the last one
// there is. Found once for the mailbox check and the key search.
struct LeadingCells {
  std::array<std::size_t, 5> ends{};
  int count = 0;

  explicit LeadingCells(std::string_view line) {
    for (std::size_t start = 0; count < 5;) {
      const std::size_t tab = line.find('\t', start);
      ends[count++] = tab == std::string_view::npos ? line.size() : tab;
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
  }
};

// The session id is the fifth cell; a line that only looks like it is parsed to make sure.
bool holds_mailbox_session(std::string_view line, const LeadingCells& cells) {
  if (cells.count < 5) return false;
  const std::size_t start = cells.ends[3] + 1;
  if (line.substr(start, cells.ends[4] - start) != kBuiltinMailboxSessionId) return false;
  const auto row = parse_agent_tsv_row(line);
  return row && row->provider_session_id == kBuiltinMailboxSessionId;
}

bool holds_mailbox_session(std::string_view line) {
  return holds_mailbox_session(line, LeadingCells(line));
}

// True when the line's first five cells hold one of the keys whole (see bounds_a_key) in any
// ASCII case, or are not valid UTF-8. Every key a parsed row is indexed under is such a piece of
// its line (trimmed cells, a session id's tail, a display name lowered and shortened), unless
// the parse repaired the line's UTF-8.
bool may_hold_key(std::string_view line, const LeadingCells& leading, const FoldedKeys& keys) {
  const std::string_view cells = line.substr(0, leading.ends[leading.count - 1]);
  // A key can start only where bounds_a_key lets it: at a cell's start, after an alias separator
  // or a colon, or after blanks that follow one. Only those places are compared.
  const auto key_from = [&](std::size_t at) {
    for (;; ++at) {
      if (keys.found_at(line, cells, at)) return true;
      if (at >= cells.size() || !is_cell_blank(cells[at])) return false;
    }
  };
  if (key_from(0)) return true;
  for (int cell = 0; cell + 1 < leading.count; ++cell) {
    if (key_from(leading.ends[cell] + 1)) return true;
  }
  for (const char boundary : {'|', ':'}) {
    for (std::size_t at = cells.find(boundary); at != std::string_view::npos;
         at = cells.find(boundary, at + 1)) {
      if (key_from(at + 1)) return true;
    }
  }
  return has_byte_above_ascii(cells) && !utf8_is_valid(cells);
}

// Splits the pieces of a file into the lines for_each_agents_tsv_line would visit.
template <typename VisitLine>
class LineSplitter {
 public:
  explicit LineSplitter(VisitLine visit) : visit_(std::move(visit)) {}

  void feed(std::string_view piece) {
    for (std::size_t start = 0;;) {
      const std::size_t end = piece.find('\n', start);
      if (end == std::string_view::npos) {
        partial_.append(piece.substr(start));
        return;
      }
      if (partial_.empty()) {
        line(piece.substr(start, end - start));
      } else {
        partial_.append(piece.substr(start, end - start));
        line(partial_);
        partial_.clear();
      }
      start = end + 1;
    }
  }

  void finish() {
    if (!partial_.empty()) line(partial_);
    partial_.clear();
  }

 private:
  void line(std::string_view text) {
    const bool header = first_ && text.size() > 8 && text.starts_with("agent_id\t");
    first_ = false;
    if (header || text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos) return;
    visit_(text);
  }

  VisitLine visit_;
  std::string partial_;
  bool first_ = true;
};

// One registry text, kept by a process that looks up many agents. Rows are parsed into the key
// table on the first lookup.
class AgentIndex {
 public:
  explicit AgentIndex(std::string text) : text_(std::move(text)) {
    for_each_agents_tsv_line(text_, [&](std::string_view line) {
      if (mailbox_row_absent_ && holds_mailbox_session(line)) mailbox_row_absent_ = false;
    });
  }

  const std::string& text() const { return text_; }
  // From the raw cells, checked by a parse: the same answer as the parsed rows give.
  bool mailbox_row_absent() const { return mailbox_row_absent_; }

  template <typename Visit>
  void visit_with_key(std::initializer_list<std::string_view> keys, Visit visit) const {
    std::call_once(built_, [this] { build(); });
    std::vector<std::uint32_t> rows;
    for (const std::string_view key : keys) {
      const std::uint32_t hash = key_hash(key);
      auto at = std::lower_bound(keys_.begin(), keys_.end(), std::pair(hash, std::uint32_t{0}));
      for (; at != keys_.end() && at->first == hash; ++at) rows.push_back(at->second);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    AgentRecord row;
    for (const std::uint32_t n : rows) {
      const auto [offset, length] = lines_[n];
      if (parse_agent_tsv_row_into(std::string_view(text_).substr(offset, length), row)) visit(row);
    }
    if (!parsed_mailbox_row_) visit(build_builtin_mailbox_record());
  }

 private:
  void build() const;

  std::string text_;
  bool mailbox_row_absent_ = true;
  mutable std::once_flag built_;
  mutable bool parsed_mailbox_row_ = false;
  // Offset and length of each row's line, in file order.
  mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> lines_;
  // (hash of a key, row), sorted.
  mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> keys_;
};

std::atomic<std::size_t> builds{0};

void AgentIndex::build() const {
  ++builds;
  const std::string_view all = text_;
  AgentRecord row;
  for_each_agents_tsv_line(all, [&](std::string_view line) {
    if (!parse_agent_tsv_row_into(line, row)) return;
    const auto n = static_cast<std::uint32_t>(lines_.size());
    lines_.emplace_back(static_cast<std::uint32_t>(line.data() - all.data()),
                        static_cast<std::uint32_t>(line.size()));
    parsed_mailbox_row_ =
        parsed_mailbox_row_ || row.provider_session_id == kBuiltinMailboxSessionId;
    for_each_row_key(row, [&](std::string_view key) { keys_.emplace_back(key_hash(key), n); });
  });
  std::sort(keys_.begin(), keys_.end());
}

std::atomic<std::int64_t> recheck_window_ms{kRegistryRecheckWindow.count()};

std::int64_t wall_clock_ns(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// True when no change within the file's last time-stamp tick can have come after the read
// that started at `read_at`.
bool settled(const platform::FileIdentity& identity,
             std::chrono::system_clock::time_point read_at) {
  const std::int64_t newest = std::max(identity.modified_ns, identity.changed_ns);
  return newest < wall_clock_ns(read_at - std::chrono::milliseconds(recheck_window_ms.load()));
}

struct CachedIndex {
  std::string path;
  platform::FileIdentity identity;
  // The identity alone vouches for the text.
  bool trusted = false;
  std::shared_ptr<const AgentIndex> index;
};

// Most recently used first; a few, since tests and tools open several registries.
constexpr std::size_t kCachedRegistries = 4;
std::mutex cache_mutex;
std::vector<CachedIndex> cache;
// The watch of the registry last read again before it settled, and its path.
UnsettledFileWatch index_watch;
std::string index_watch_path;

std::shared_ptr<const AgentIndex> missing_file_index() {
  static const auto empty = std::make_shared<const AgentIndex>(std::string());
  return empty;
}

bool is_missing(const platform::SysError& error) {
  return error.kind == platform::ErrorKind::not_found || error.code == ENOTDIR;
}

std::shared_ptr<const AgentIndex> current_index(const Registry& registry) {
  const std::filesystem::path& path = registry.path();
  const std::string key = path.string();
  platform::SysError failed;
  const auto seen = platform::followed_file_identity(path, &failed);
  if (!seen) {
    if (is_missing(failed)) return missing_file_index();
    throw std::runtime_error("could not inspect registry: " +
                             platform::system_message(failed.code));
  }
  std::shared_ptr<const AgentIndex> candidate;
  std::uint64_t watch_epoch = 0;
  {
    const std::lock_guard lock(cache_mutex);
    CachedIndex* kept = nullptr;
    for (CachedIndex& entry : cache) {
      if (entry.path != key || !entry.identity.same_version(*seen)) continue;
      if (entry.trusted) return entry.index;
      kept = &entry;
      candidate = entry.index;
    }
    // Read again before it settled: watched from this read on.
    if (kept && index_watch_path != key) {
      index_watch.drop();
      index_watch_path = key;
    }
    if (index_watch_path == key &&
        index_watch.vouches_before_read(path, seen, kept != nullptr, true, watch_epoch)) {
      // The file holds the kept text now; once it has settled its identity vouches instead.
      if (settled(*seen, std::chrono::system_clock::now())) {
        kept->trusted = true;
        index_watch.after_read(*seen, watch_epoch, true);
      }
      return candidate;
    }
  }
  // Parsed and compared outside the lock: one reader never waits for another's read.
  const auto read_at = std::chrono::system_clock::now();
  std::string text;
  platform::FileIdentity read;
  count_registry_file_read();
  if (const platform::SysError error =
          platform::read_regular_file(path, std::numeric_limits<std::size_t>::max(), text, &read)) {
    if (is_missing(error)) return missing_file_index();
    throw std::runtime_error("could not read registry: " + key);
  }
  std::shared_ptr<const AgentIndex> index =
      candidate && candidate->text() == text ? candidate
                                             : std::make_shared<const AgentIndex>(std::move(text));
  const bool trusted = settled(read, read_at);
  const std::lock_guard lock(cache_mutex);
  std::erase_if(cache, [&](const CachedIndex& entry) { return entry.path == key; });
  cache.insert(cache.begin(), {key, read, trusted, index});
  if (cache.size() > kCachedRegistries) cache.pop_back();
  if (index_watch_path == key) index_watch.after_read(read, watch_epoch, trusted);
  return index;
}

// How many lookups a process made by streaming one file (path and identity); a few files.
struct StreamedFile {
  std::string path;
  platform::FileIdentity identity;
  std::size_t lookups = 0;
};
std::vector<StreamedFile> streamed;

constexpr std::size_t kReadPieceBytes = 64 * 1024;

// The file's identity when it exists, nullopt when it does not; throws on other failures.
std::optional<platform::FileIdentity> registry_identity(const Registry& registry) {
  platform::SysError failed;
  auto seen = platform::followed_file_identity(registry.path(), &failed);
  if (!seen && !is_missing(failed)) {
    throw registry_outcome_error(
        "registry load", Outcome::io_error,
        "could not inspect registry: " + platform::system_message(failed.code));
  }
  return seen;
}

// True when this process keeps the whole text of the file as it is now, or has streamed it
// often enough that keeping it pays; else counts one more streamed lookup of it.
bool keeps_index_for(const Registry& registry, const platform::FileIdentity& identity,
                     bool counts_as_lookup) {
  const std::string key = registry.path().string();
  const std::lock_guard lock(cache_mutex);
  for (const CachedIndex& entry : cache) {
    if (entry.path == key && entry.identity.same_version(identity)) return true;
  }
  if (!counts_as_lookup) return false;
  auto at = std::find_if(streamed.begin(), streamed.end(), [&](const StreamedFile& file) {
    return file.path == key && file.identity.same_version(identity);
  });
  if (at == streamed.end()) {
    std::erase_if(streamed, [&](const StreamedFile& file) { return file.path == key; });
    streamed.insert(streamed.begin(), {key, identity, 0});
    if (streamed.size() > kCachedRegistries) streamed.pop_back();
    at = streamed.begin();
  }
  return ++at->lookups > kSearchedLookups;
}

std::atomic<std::size_t> streamed_reads{0};
std::atomic<std::size_t> key_index_reads{0};

struct StreamedRows {
  std::vector<std::string> lines;
  bool mailbox_row = false;
};

// The key index beside agents.tsv: a header naming the file it describes, a table of buckets
// (first entry, count, digest of the bucket and its entries), and (key hash, row offset, row
// length) entries grouped by bucket. The digests let a damaged index be told from a good one. A
// cache of the file's rows, written where the file is written; used only while it names the very
// file (same device, inode, size and times) and its own size is what its header says.
constexpr char kKeyIndexMagic[8] = {'t', 'm', 'r', 'k', 'e', 'y', 's', '1'};

struct KeyIndexHeader {
  char magic[8];
  std::uint64_t device;
  std::uint64_t inode;
  std::int64_t size;
  std::int64_t modified_ns;
  std::int64_t changed_ns;
  std::uint32_t buckets;  // a power of two
  std::uint32_t entries;
  std::uint32_t mailbox_row;
  std::uint32_t digest;  // of the bytes before it
};
static_assert(sizeof(KeyIndexHeader) == 64);

struct KeyIndexEntry {
  std::uint32_t hash;
  std::uint32_t offset;
  std::uint32_t length;
};
static_assert(sizeof(KeyIndexEntry) == 12);

struct KeyIndexBucket {
  std::uint32_t first;
  std::uint32_t count;
  std::uint32_t digest;
};
static_assert(sizeof(KeyIndexBucket) == 12);

std::uint64_t key_index_size(std::uint64_t buckets, std::uint64_t entries) {
  return sizeof(KeyIndexHeader) + sizeof(KeyIndexBucket) * buckets +
         sizeof(KeyIndexEntry) * entries;
}

std::uint32_t header_digest(const KeyIndexHeader& header) {
  return fnv1a_32(
      std::string_view(reinterpret_cast<const char*>(&header), offsetof(KeyIndexHeader, digest)));
}

std::uint32_t bucket_digest(std::uint32_t bucket, std::uint32_t first, std::string_view entries) {
  std::uint32_t digest = fnv1a_32(std::string_view(reinterpret_cast<const char*>(&bucket), 4));
  digest = fnv1a_32(std::string_view(reinterpret_cast<const char*>(&first), 4), digest);
  return fnv1a_32(entries, digest);
}

bool describes(const KeyIndexHeader& header, const platform::FileIdentity& file) {
  return std::memcmp(header.magic, kKeyIndexMagic, sizeof kKeyIndexMagic) == 0 &&
         header.device == static_cast<std::uint64_t>(file.device) &&
         header.inode == static_cast<std::uint64_t>(file.inode) && header.size == file.size &&
         header.modified_ns == file.modified_ns && header.changed_ns == file.changed_ns &&
         header.buckets != 0 && (header.buckets & (header.buckets - 1)) == 0 &&
         header.digest == header_digest(header);
}

template <typename T>
bool read_value(const platform::RegularFileReader& file, std::uint64_t offset, std::string& bytes,
                T& value) {
  if (file.read_at(offset, sizeof(T), bytes) || bytes.size() != sizeof(T)) return false;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return true;
}

// The lines of the rows with one of `keys` and the mailbox answer, from the key index and
// `file`, when the index describes that very file; nothing otherwise.
std::optional<StreamedRows> indexed_rows(const Registry& registry,
                                         const platform::RegularFileReader& file,
                                         const std::vector<std::string>& keys) {
  const platform::RegularFileReader index(registry_key_index_path(registry));
  if (index.error()) return std::nullopt;
  std::string bytes;
  KeyIndexHeader header;
  if (!read_value(index, 0, bytes, header) || !describes(header, file.identity()) ||
      static_cast<std::uint64_t>(index.identity().size) !=
          key_index_size(header.buckets, header.entries)) {
    return std::nullopt;
  }
  const std::uint64_t entries_at = key_index_size(header.buckets, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  for (const std::string& key : keys) {
    const std::uint32_t hash = key_hash(key);
    const std::uint32_t b = hash & (header.buckets - 1);
    KeyIndexBucket bucket;
    if (!read_value(index, sizeof header + sizeof bucket * std::uint64_t{b}, bytes, bucket) ||
        std::uint64_t{bucket.first} + bucket.count > header.entries) {
      return std::nullopt;
    }
    const std::size_t count = bucket.count;
    if (index.read_at(entries_at + sizeof(KeyIndexEntry) * std::uint64_t{bucket.first},
                      sizeof(KeyIndexEntry) * count, bytes) ||
        bytes.size() != sizeof(KeyIndexEntry) * count ||
        bucket.digest != bucket_digest(b, bucket.first, bytes)) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < count; ++i) {
      KeyIndexEntry entry;
      std::memcpy(&entry, bytes.data() + i * sizeof entry, sizeof entry);
      if (std::uint64_t{entry.offset} + entry.length > static_cast<std::uint64_t>(header.size))
        return std::nullopt;
      if (entry.hash == hash) spans.emplace_back(entry.offset, entry.length);
    }
  }
  // In file order, each row once.
  std::sort(spans.begin(), spans.end());
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  StreamedRows found;
  found.mailbox_row = header.mailbox_row != 0;
  for (const auto& [offset, length] : spans) {
    std::string line;
    if (file.read_at(offset, length, line) || line.size() != length) return std::nullopt;
    found.lines.push_back(std::move(line));
  }
  ++key_index_reads;
  return found;
}

// The key index of `text`, the content of the file `file` names.
std::string build_key_index(std::string_view text, const platform::FileIdentity& file) {
  std::vector<KeyIndexEntry> found;
  bool mailbox_row = false;
  AgentRecord row;
  for_each_agents_tsv_line(text, [&](std::string_view line) {
    if (!mailbox_row && holds_mailbox_session(line)) mailbox_row = true;
    if (!parse_agent_tsv_row_into(line, row)) return;
    const auto offset = static_cast<std::uint32_t>(line.data() - text.data());
    const auto length = static_cast<std::uint32_t>(line.size());
    const std::size_t row_first = found.size();
    for_each_row_key(row, [&](std::string_view key) {
      const std::uint32_t hash = key_hash(key);
      // A row's keys often hash alike (its id and its name's key): each hash once per row.
      for (std::size_t i = row_first; i < found.size(); ++i)
        if (found[i].hash == hash) return;
      found.push_back({hash, offset, length});
    });
  });
  std::uint32_t buckets = 16;
  while (buckets < found.size() / 4) buckets *= 2;
  const auto bucket_of = [&](const KeyIndexEntry& e) { return e.hash & (buckets - 1); };
  // Placed by bucket, each in the order of its rows: no sort.
  std::vector<KeyIndexBucket> table(buckets, KeyIndexBucket{0, 0, 0});
  for (const KeyIndexEntry& e : found) ++table[bucket_of(e)].count;
  for (std::uint32_t b = 0, first = 0; b < buckets; first += table[b++].count)
    table[b].first = first;
  std::vector<KeyIndexEntry> entries(found.size());
  {
    std::vector<std::uint32_t> fill(buckets);
    for (std::uint32_t b = 0; b < buckets; ++b) fill[b] = table[b].first;
    for (const KeyIndexEntry& e : found) entries[fill[bucket_of(e)]++] = e;
  }
  const auto* entry_bytes = reinterpret_cast<const char*>(entries.data());
  for (std::uint32_t b = 0; b < buckets; ++b) {
    table[b].digest =
        bucket_digest(b, table[b].first,
                      std::string_view(entry_bytes + sizeof(KeyIndexEntry) * table[b].first,
                                       sizeof(KeyIndexEntry) * table[b].count));
  }

  KeyIndexHeader header{};
  std::memcpy(header.magic, kKeyIndexMagic, sizeof kKeyIndexMagic);
  header.device = static_cast<std::uint64_t>(file.device);
  header.inode = static_cast<std::uint64_t>(file.inode);
  header.size = file.size;
  header.modified_ns = file.modified_ns;
  header.changed_ns = file.changed_ns;
  header.buckets = buckets;
  header.entries = static_cast<std::uint32_t>(entries.size());
  header.mailbox_row = mailbox_row ? 1 : 0;
  header.digest = header_digest(header);
  std::string bytes(key_index_size(buckets, entries.size()), '\0');
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + sizeof header, table.data(), sizeof(KeyIndexBucket) * buckets);
  std::memcpy(bytes.data() + key_index_size(buckets, 0), entries.data(),
              sizeof(KeyIndexEntry) * entries.size());
  return bytes;
}

// Feeds the opened file to `lines` piece by piece, then ends its last line.
template <typename Lines>
void stream_lines(const Registry& registry, const platform::RegularFileReader& file, Lines& lines) {
  std::string piece;
  for (std::uint64_t at = 0;; at += piece.size()) {
    if (file.read_at(at, kReadPieceBytes, piece)) {
      throw registry_outcome_error("registry load", Outcome::io_error,
                                   "could not read registry: " + registry.path().string());
    }
    if (piece.empty()) break;
    lines.feed(piece);
  }
  lines.finish();
}

// Opens agents.tsv once: answers from the key index when it describes the opened file, else
// streams that file for the lines that may hold one of `keys` (none: only the mailbox answer).
// Nothing when too many lines may hold one.
std::optional<StreamedRows> rows_with_keys(const Registry& registry,
                                           const std::vector<std::string>& keys) {
  count_registry_file_read();
  const platform::RegularFileReader file(registry.path());
  if (file.error()) {
    if (is_missing(file.error())) return StreamedRows{};
    throw registry_outcome_error("registry load", Outcome::io_error,
                                 "could not read registry: " + registry.path().string());
  }
  if (std::optional<StreamedRows> found = indexed_rows(registry, file, keys)) return found;

  ++streamed_reads;
  FoldedKeys searches;
  for (const std::string& key : keys) searches.add(key);
  StreamedRows found;
  bool too_many = false;
  LineSplitter lines([&](std::string_view line) {
    const LeadingCells cells(line);
    if (!found.mailbox_row && holds_mailbox_session(line, cells)) found.mailbox_row = true;
    if (keys.empty() || too_many || !may_hold_key(line, cells, searches)) return;
    if (found.lines.size() == kMaxSearchedRows) {
      too_many = true;
      return;
    }
    found.lines.emplace_back(line);
  });
  stream_lines(registry, file, lines);
  if (too_many) return std::nullopt;
  return found;
}

// The same for `keys`; nothing when a key is empty.
std::optional<StreamedRows> stream_rows_with_key(const Registry& registry,
                                                 std::initializer_list<std::string_view> keys) {
  std::vector<std::string> searched;
  for (const std::string_view key : keys) {
    if (key.empty()) return std::nullopt;
    searched.emplace_back(key);
  }
  return rows_with_keys(registry, searched);
}

// One streamed pass for the lookups a command announced: the lines that may hold any of their
// keys and the mailbox answer, kept while the file stays the same file.
struct PlannedPass {
  std::string path;
  std::vector<std::string> keys;
  std::optional<platform::FileIdentity> identity;
  std::optional<StreamedRows> rows;
};
std::mutex planned_mutex;
PlannedPass planned;

bool covers(const std::vector<std::string>& planned_keys,
            std::initializer_list<std::string_view> keys) {
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) {
    return std::find(planned_keys.begin(), planned_keys.end(), key) != planned_keys.end();
  });
}

// The planned pass's rows when they answer lookups of `keys` (all keys when the list is empty)
// in this file as it is now, streaming the file for them unless this file was streamed so.
std::optional<StreamedRows> planned_rows(const Registry& registry,
                                         const platform::FileIdentity& identity,
                                         std::initializer_list<std::string_view> keys) {
  std::vector<std::string> planned_keys;
  {
    const std::lock_guard lock(planned_mutex);
    if (planned.path != registry.path().string() || !covers(planned.keys, keys))
      return std::nullopt;
    if (planned.identity && planned.identity->same_version(identity)) return planned.rows;
    planned_keys = planned.keys;
  }
  // Too many rows for the keys: the lookups go their own way, as without a plan.
  const std::optional<StreamedRows> result = rows_with_keys(registry, planned_keys);
  // Kept even for a file changed within its last tick, which may be rewritten in place unseen:
  // the plan is one send's, whose lookups are answered from the one read as if made at once.
  // The next send plans, and reads, afresh.
  const std::optional<platform::FileIdentity> after = registry_identity(registry);
  if (after && after->same_version(identity)) {
    const std::lock_guard lock(planned_mutex);
    if (planned.path == registry.path().string() && planned.keys == planned_keys) {
      planned.identity = identity;
      planned.rows = result;
    }
  }
  return result;
}

std::shared_ptr<const AgentIndex> load_index(const Registry& registry) {
  try {
    return current_index(registry);
  } catch (const std::exception& e) {
    throw registry_outcome_error("registry load", Outcome::io_error, e.what());
  }
}

}  // namespace

void for_each_agent_with_key(const Registry& registry, std::initializer_list<std::string_view> keys,
                             const std::function<void(const AgentRecord&)>& visit) {
  const std::optional<platform::FileIdentity> identity = registry_identity(registry);
  if (identity && !keeps_index_for(registry, *identity, false)) {
    if (const std::optional<StreamedRows> found = planned_rows(registry, *identity, keys)) {
      AgentRecord row;
      for (const std::string& line : found->lines) {
        if (parse_agent_tsv_row_into(line, row)) visit(row);
      }
      if (!found->mailbox_row) visit(build_builtin_mailbox_record());
      return;
    }
  }
  if (identity && !keeps_index_for(registry, *identity, true)) {
    if (const std::optional<StreamedRows> found = stream_rows_with_key(registry, keys)) {
      AgentRecord row;
      for (const std::string& line : found->lines) {
        if (parse_agent_tsv_row_into(line, row)) visit(row);
      }
      if (!found->mailbox_row) visit(build_builtin_mailbox_record());
      return;
    }
  }
  load_index(registry)->visit_with_key(keys, visit);
}

bool registry_lacks_mailbox_row(const Registry& registry) {
  const std::optional<platform::FileIdentity> identity = registry_identity(registry);
  if (!identity) return true;
  if (keeps_index_for(registry, *identity, false))
    return load_index(registry)->mailbox_row_absent();
  if (const std::optional<StreamedRows> found = planned_rows(registry, *identity, {}))
    return !found->mailbox_row;
  return !rows_with_keys(registry, {})->mailbox_row;
}

void for_each_agent_of_provider(const Registry& registry, std::string_view provider,
                                const std::function<void(const AgentRecord&)>& visit) {
  const std::string wanted = to_lower_ascii(trim_ascii(std::string(provider)));
  count_registry_file_read();
  const platform::RegularFileReader file(registry.path());
  if (file.error()) {
    if (is_missing(file.error())) return;
    throw registry_outcome_error("registry load", Outcome::io_error,
                                 "could not read registry: " + registry.path().string());
  }
  AgentRecord row;
  LineSplitter lines([&](std::string_view line) {
    // The provider is the fourth cell: only a line whose cell may name it is parsed.
    const LeadingCells cells(line);
    if (cells.count < 4) return;
    const std::size_t start = cells.ends[2] + 1;
    const std::string_view cell = line.substr(start, cells.ends[3] - start);
    if (cell.size() < wanted.size() || to_lower_ascii(trim_ascii(std::string(cell))) != wanted)
      return;
    if (parse_agent_tsv_row_into(line, row) && to_lower_ascii(trim_ascii(row.provider)) == wanted)
      visit(row);
  });
  stream_lines(registry, file, lines);
}

void plan_registry_key_pass(const Registry& registry, std::vector<std::string> keys) {
  const std::lock_guard lock(planned_mutex);
  planned = PlannedPass{};
  if (std::any_of(keys.begin(), keys.end(), [](const std::string& key) { return key.empty(); }))
    return;
  planned.path = registry.path().string();
  planned.keys = std::move(keys);
}

std::size_t registry_streamed_reads() {
  return streamed_reads.load();
}

std::size_t registry_key_index_reads() {
  return key_index_reads.load();
}

std::filesystem::path registry_key_index_path(const Registry& registry) {
  return registry.path().parent_path() / (registry.path().filename().string() + ".keys");
}

void write_registry_key_index(const Registry& registry, std::string_view text,
                              const platform::FileIdentity& published) {
  // Offsets are 32 bits; a larger file, or one another writer replaced, goes without.
  if (published.inode == 0 || text.size() > std::numeric_limits<std::uint32_t>::max() ||
      published.size != static_cast<off_t>(text.size())) {
    return;
  }
  try {
    platform::PublishOptions options;
    // A cache: a lost or stale index only costs a streamed read.
    options.durable = false;
    (void)platform::publish_file(registry_key_index_path(registry),
                                 build_key_index(text, published), options);
  } catch (const std::exception&) {
  }
}

std::size_t registry_index_builds() {
  return builds.load();
}

void set_registry_recheck_window_for_testing(std::chrono::milliseconds window) {
  recheck_window_ms.store(window.count());
}

}  // namespace tamrel
