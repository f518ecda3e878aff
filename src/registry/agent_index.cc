#include "registry/agent_index.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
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
#include "platform/errors.h"
#include "platform/files.h"
#include "registry/agents_tsv.h"
#include "registry/builtin_mailbox.h"
#include "registry/text_view.h"

namespace tamrel {
namespace {

using Outcome = RegistryMutationOutcome;

// Short hashes keep the table small; a collision only adds a row that the caller then rejects.
std::uint32_t key_hash(std::string_view key) {
  return fnv1a_32(key);
}

// A process that looks up only a few agents (a send does a handful) finds their rows by a
// search of the raw text and parses only those lines; the key table over every row is built
// once a process has looked up more than this, or when a key needs too many rows.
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

struct FoldedHash {
  std::size_t operator()(char c) const { return static_cast<unsigned char>(fold_ascii(c)); }
};

struct FoldedEqual {
  bool operator()(char a, char b) const { return fold_ascii(a) == fold_ascii(b); }
};

// One registry text. Rows are parsed into the key table on demand only: a process that just
// checks for the mailbox row never pays for it.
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
    if (!indexed_.load() && lookups_.fetch_add(1) < kSearchedLookups) {
      if (const std::optional<std::vector<std::size_t>> starts = searched_lines(keys)) {
        AgentRecord row;
        for (const std::size_t start : *starts) {
          const std::string_view line = line_at(start);
          if (parse_agent_tsv_row_into(line, row)) visit(row);
        }
        if (mailbox_row_absent_) visit(build_builtin_mailbox_record());
        return;
      }
    }
    std::call_once(built_, [this] { build(); });
    indexed_.store(true);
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
  // The session id is the fifth cell; a line that only looks like it is parsed to make sure.
  static bool holds_mailbox_session(std::string_view line) {
    std::size_t start = 0;
    for (int cell = 0; cell < 4; ++cell) {
      start = line.find('\t', start);
      if (start == std::string_view::npos) return false;
      ++start;
    }
    if (line.substr(start, line.find('\t', start) - start) != kBuiltinMailboxSessionId) {
      return false;
    }
    const auto row = parse_agent_tsv_row(line);
    return row && row->provider_session_id == kBuiltinMailboxSessionId;
  }

  std::size_t line_start(std::size_t at) const {
    const std::size_t newline = std::string_view(text_).rfind('\n', at);
    return newline == std::string_view::npos ? 0 : newline + 1;
  }

  std::string_view line_at(std::size_t start) const {
    const std::string_view all = text_;
    const std::size_t end = all.find('\n', start);
    return all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  }

  // The lines, in file order, whose first five cells hold one of `keys` in any ASCII case as a
  // whole key (see bounds_a_key), or that are not valid UTF-8. Every key a parsed row is indexed
  // under is such a piece of its line (trimmed cells, a session id's tail, a display name lowered
  // and shortened), unless the parse repaired the line's UTF-8. Nothing when a key is empty or
  // needs too many rows.
  std::optional<std::vector<std::size_t>> searched_lines(
      std::initializer_list<std::string_view> keys) const {
    std::call_once(scanned_, [this] { find_unrepaired_lines(); });
    std::vector<std::size_t> starts = invalid_utf8_lines_;
    const std::string_view all = text_;
    for (const std::string_view key : keys) {
      if (key.empty()) return std::nullopt;
      const std::boyer_moore_horspool_searcher searcher(key.begin(), key.end(), FoldedHash(),
                                                        FoldedEqual());
      for (auto from = all.begin();;) {
        const auto hit = searcher(from, all.end()).first;
        if (hit == all.end()) break;
        const std::size_t at = static_cast<std::size_t>(hit - all.begin());
        const std::size_t start = line_start(at);
        // Keys live in the first five cells; the later ones repeat words like "normalized".
        const bool in_key_cells =
            std::count(all.begin() + static_cast<std::ptrdiff_t>(start), hit, '\t') < 5;
        if (in_key_cells && !bounds_a_key(all, at, key.size())) {
          from = hit + 1;
          continue;
        }
        if (in_key_cells) {
          starts.push_back(start);
          if (starts.size() > kMaxSearchedRows) return std::nullopt;
        }
        const std::size_t end = all.find('\n', at);
        if (end == std::string_view::npos) break;
        from = all.begin() + static_cast<std::ptrdiff_t>(end) + 1;
      }
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    // The header and blank lines are no rows, as for_each_agents_tsv_line skips them.
    std::erase_if(starts, [&](std::size_t start) {
      const std::string_view line = line_at(start);
      return (start == 0 && line.size() > 8 && line.starts_with("agent_id\t")) ||
             line.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
    });
    return starts;
  }

  void find_unrepaired_lines() const {
    const std::string_view all = text_;
    for (std::size_t at = 0; at < all.size(); ++at) {
      if (static_cast<unsigned char>(all[at]) < 0x80) continue;
      const std::size_t start = line_start(at);
      const std::string_view line = line_at(start);
      if (!utf8_is_valid(line)) invalid_utf8_lines_.push_back(start);
      at = start + line.size();
    }
  }

  void build() const;

  std::string text_;
  bool mailbox_row_absent_ = true;
  mutable std::atomic<std::size_t> lookups_{0};
  mutable std::atomic<bool> indexed_{false};
  mutable std::once_flag scanned_;
  mutable std::vector<std::size_t> invalid_utf8_lines_;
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
    auto add = [&](std::string_view key) { keys_.emplace_back(key_hash(key), n); };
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
  });
  std::sort(keys_.begin(), keys_.end());
}

bool same_file(const platform::FileIdentity& a, const platform::FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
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
  {
    const std::lock_guard lock(cache_mutex);
    for (const CachedIndex& entry : cache) {
      if (entry.path != key || !same_file(entry.identity, *seen)) continue;
      if (entry.trusted) return entry.index;
      candidate = entry.index;
    }
  }
  // Parsed and compared outside the lock: one reader never waits for another's read.
  const auto read_at = std::chrono::system_clock::now();
  std::string text;
  platform::FileIdentity read;
  if (const platform::SysError error =
          platform::read_regular_file(path, std::numeric_limits<std::size_t>::max(), text, &read)) {
    if (is_missing(error)) return missing_file_index();
    throw std::runtime_error("could not read registry: " + key);
  }
  std::shared_ptr<const AgentIndex> index =
      candidate && candidate->text() == text ? candidate
                                             : std::make_shared<const AgentIndex>(std::move(text));
  const std::lock_guard lock(cache_mutex);
  std::erase_if(cache, [&](const CachedIndex& entry) { return entry.path == key; });
  cache.insert(cache.begin(), {key, read, settled(read, read_at), index});
  if (cache.size() > kCachedRegistries) cache.pop_back();
  return index;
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
  load_index(registry)->visit_with_key(keys, visit);
}

bool registry_lacks_mailbox_row(const Registry& registry) {
  return load_index(registry)->mailbox_row_absent();
}

std::size_t registry_index_builds() {
  return builds.load();
}

void set_registry_recheck_window_for_testing(std::chrono::milliseconds window) {
  recheck_window_ms.store(window.count());
}

}  // namespace tamrel
