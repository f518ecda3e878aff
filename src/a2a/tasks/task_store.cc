#include "a2a/tasks/task_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "a2a/server/authentication.h"
#include "a2a/tasks/json_members.h"
#include "a2a/tasks/jsonl_file.h"
#include "a2a/tasks/list_page_token.h"
#include "foundation/directory_tree.h"
#include "foundation/file_publish.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/strict_json_scan.h"
#include "foundation/text.h"
#include "platform/chunked_read.h"
#include "platform/cpu_affinity.h"
#include "platform/files.h"

namespace tamrel {

namespace {

std::string status_member(std::string_view task, std::string_view name) {
  return json_string_field(json_string_field(task, "status"), name);
}

bool passes_filters(const std::string& task, const A2aListTasksQuery& query) {
  if (!query.contextId.empty() && json_string_field(task, "contextId") != query.contextId) {
    return false;
  }
  if (!query.status.empty() && normalize_task_state_filter(query.status) !=
                                   normalize_task_state_filter(status_member(task, "state"))) {
    return false;
  }
  if (!query.statusTimestampAfter.empty()) {
    const std::string timestamp = status_member(task, "timestamp");
    if (timestamp.empty() || timestamp < query.statusTimestampAfter) return false;
  }
  return true;
}

// Where one trimmed line of the log lies, and its place in the order of latest versions.
struct LineSpot {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  std::uint64_t order = 0;
};

// What ListTasks filters and orders a task's latest line by, read as the filters read it, so a
// listing reads only the lines of its page.
struct TaskSummary {
  std::string context_id;
  std::string state;  // normalized as the state filter compares it
  std::string timestamp;
  A2aTaskRequester requester;
  // Sent to an external A2A agent, whose late answer a listing may ask for.
  bool external_agent = false;
};

struct TaskEntry {
  LineSpot spot;
  TaskSummary summary;
  // The line's last answer form and what it was rendered for: listings ask the same pages again.
  std::string rendered_for;
  std::shared_ptr<const std::string> rendered;
};

using IndexedTask = std::pair<const std::string, TaskEntry>;
// The time stamp is a view of the task's own summary: the key lives exactly as long as the entry's
// line is the task's latest.
using TimeKey = std::pair<std::string_view, std::uint64_t>;
using TimeOrder = std::map<TimeKey, const IndexedTask*>;

// A task's requester is matched by its client id when it has one, else by its agent and node
// (task_requester_is_principal): each task is in exactly one group.
// The agent's length first, so that no agent and node pair can pass for another.
std::string sender_group(std::string_view agent, std::string_view node) {
  return "a" + std::to_string(agent.size()) + ":" + std::string(agent) + std::string(node);
}

std::string requester_group(const A2aTaskRequester& requester) {
  if (!is_blank(requester.client_id)) return "c:" + requester.client_id;
  return sender_group(requester.agent, requester.node);
}

// The groups whose tasks `principal` sees: by client id, and by sender.
std::array<std::string, 2> principal_groups(const A2aPrincipal& principal) {
  return {"c:" + principal.client_id, sender_group(trimmed_view(principal.allowed_sender),
                                                   node_or_local(principal.allowed_node))};
}

// Per process and log file: the latest line of every task id and message id, so a lookup reads
// one line instead of the whole log. It covers the log through its last line feed; a log that
// is no longer the same file (another device or inode, or shorter) is indexed anew.
struct TaskLogIndex {
  bool built = false;
  // Which building this is: answer forms rendered outside the lock are kept only by the same one.
  std::uint64_t generation = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t indexed = 0;
  std::uint64_t next_order = 0;
  std::unordered_map<std::string, TaskEntry> by_id;
  std::unordered_map<std::string, LineSpot> by_message_id;
  // By line order (every non-blank line has one): the task whose latest line it is, else none.
  std::vector<const IndexedTask*> latest_by_order;
  // (status time stamp, order) to the task: backwards it is ListTasks' order, newest first.
  // Elements of by_id keep their addresses until the index is rebuilt.
  TimeOrder by_time;
  // The same per requester group (requester_group): a principal sees one or two of them.
  std::unordered_map<std::string, TimeOrder> by_requester;
  // The group the last indexed line went to: a log's lines mostly share one.
  std::string last_group;
  TimeOrder* last_group_order = nullptr;
};

constexpr std::size_t kIndexReadChunk = 1 << 20;

// Held only around the index itself: its refresh and the look-ups in it. Lines are read and
// answers rendered after it is released, from the file opened under it.
std::mutex& index_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::uint64_t index_generations = 0;  // under index_mutex

std::unordered_map<std::string, TaskLogIndex>& indexes() {
  static auto* all = new std::unordered_map<std::string, TaskLogIndex>();
  return *all;
}

std::string task_id_of(std::string_view line) {
  std::string id = json_string_field(line, "id");
  return trimmed_view(id).empty() ? std::string() : id;
}

// A value as json_member_text gives it: a string decoded, anything else as compact JSON; none
// when the value is not JSON.
// `readable_end` as plain_json_string_body takes it.
std::optional<std::string> value_text_of(std::string_view value,
                                         const char* readable_end = nullptr) {
  // Most are strings of plain ASCII, whose text is what stands between the quotes.
  if (value.size() >= 2 && value.front() == '"') {
    const std::string_view body = value.substr(1, value.size() - 2);
    if (plain_json_string_body(body, readable_end)) return std::string(body);
  }
  std::optional<nlohmann::json> parsed = parse_untrusted_json(value);
  if (!parsed) return std::nullopt;
  return parsed->is_string() ? parsed->get<std::string>() : parsed->dump();
}

// The members `names` of a task's status or metadata as the task readers take them: an object
// as it stands, a string holding an object's JSON decoded first (one that holds none has no
// members), anything else no members. False when the line cannot be JSON.
// The texts of members' raw values (value_text_of's, `readable_end` as it takes it); false, with
// `out` left as it was, when one of them is no JSON.
template <std::size_t N>
bool member_texts(const std::array<std::string_view, N>& raw, std::array<std::string, N>& out,
                  const char* readable_end = nullptr) {
  std::array<std::string, N> read;
  for (std::size_t i = 0; i < N; ++i) {
    if (raw[i].empty()) continue;
    std::optional<std::string> text = value_text_of(raw[i], readable_end);
    if (!text) return false;
    read[i] = std::move(*text);
  }
  out = std::move(read);
  return true;
}

template <std::size_t N>
bool read_object_members(std::string_view value, const std::array<std::string_view, N>& names,
                         std::array<std::string, N>& out) {
  if (value.empty() || (value.front() != '{' && value.front() != '"')) return true;
  const bool holds_json = value.front() == '"';
  std::string decoded;
  if (holds_json) {
    std::optional<std::string> text = value_text_of(value);
    if (!text) return false;
    decoded = std::move(*text);
    value = decoded;
  }
  std::array<std::string_view, N> raw{};
  const bool object = for_each_json_member(value, [&](std::string_view key, std::string_view at) {
    for (std::size_t i = 0; i < N; ++i)
      if (key == names[i]) raw[i] = at;
  });
  if (!object) return holds_json;
  return member_texts(raw, out) || holds_json;
}

constexpr std::array<std::string_view, 2> kStatusMembers = {"state", "timestamp"};
constexpr std::array<std::string_view, 5> kMetadataMembers = {
    "tamrelRequesterClientId", "tamrelRequesterAgent", "tamrelRequesterNode", "tamrelMessageId",
    "tamrelTargetProvider"};

// One of a line's members whose own members the index keeps (status, metadata), read in the
// line's one walk: an object's members are picked up as it is stepped over, not walked again.
template <std::size_t N>
struct KeptMembers {
  const std::array<std::string_view, N>& names;
  std::string_view value;  // the last such member's value as it stands
  bool walked = false;     // `raw` holds that value's members (it is an object that walked clean)
  std::array<std::string_view, N> raw{};
  const char* line_end = nullptr;

  // The offset just past the value at `at` of `line`, npos when it does not end.
  std::size_t read(std::string_view line, std::size_t at) {
    constexpr std::size_t npos = std::string_view::npos;
    line_end = line.data() + line.size();
    std::array<std::string_view, N> found{};
    std::size_t end = npos;
    if (at < line.size() && line[at] == '{') {
      end = walk_json_object(line, at, [&](std::string_view key, std::size_t value_at) {
        // The object is the line's member: its values nest two levels down.
        const std::size_t value_end = strict_json_value_end(line, value_at, kMaxJsonDepth - 2);
        if (value_end == npos) return value_end;
        for (std::size_t i = 0; i < N; ++i)
          if (key == names[i]) found[i] = line.substr(value_at, value_end - value_at);
        return value_end;
      });
    }
    walked = end != npos;
    if (walked) {
      raw = found;
    } else {
      end = strict_json_value_end(line, at, kMaxJsonDepth - 1);
    }
    if (end != npos) value = line.substr(at, end - at);
    return end;
  }

  // read_object_members' answer for `value`.
  bool take(std::array<std::string, N>& out) const {
    return walked ? member_texts(raw, out, line_end) : read_object_members(value, names, out);
  }
};

// The id, summary and message id of one line, the same answers as the full readers give
// (task_json_requester, parse_a2a_task_record), reading only the members the index keeps: the
// rest of a task (its history, its artifacts) is checked as it is stepped over, not parsed. A
// blank id, a line that is not an object, or one the full parse would refuse (a member that is
// no strict JSON) gives an empty id.
std::string summarize_task_line(std::string_view line, TaskSummary& summary,
                                std::string& message_id) {
  constexpr std::size_t npos = std::string_view::npos;
  std::string_view id_value, context_value;
  KeptMembers<2> status{kStatusMembers, {}};
  KeptMembers<5> metadata{kMetadataMembers, {}};
  const std::size_t end =
      walk_json_object(line, skip_json_space(line, 0), [&](std::string_view key, std::size_t at) {
        if (key == "status") return status.read(line, at);
        if (key == "metadata") return metadata.read(line, at);
        // Checked as it is stepped over: a line the full parse refuses is no task here either.
        const std::size_t value_end = strict_json_value_end(line, at, kMaxJsonDepth - 1);
        if (value_end == npos) return value_end;
        if (key == "id") {
          id_value = line.substr(at, value_end - at);
        } else if (key == "contextId") {
          context_value = line.substr(at, value_end - at);
        }
        return value_end;
      });
  if (end == npos || skip_json_space(line, end) != line.size() || id_value.empty())
    return std::string();
  const char* const line_end = line.data() + line.size();
  std::optional<std::string> id = value_text_of(id_value, line_end);
  if (!id || trimmed_view(*id).empty()) return std::string();
  std::optional<std::string> context_id =
      context_value.empty() ? std::string() : value_text_of(context_value, line_end);
  std::array<std::string, 2> status_members;
  std::array<std::string, 5> metadata_members;
  if (!context_id || !status.take(status_members) || !metadata.take(metadata_members))
    return std::string();
  summary.context_id = std::move(*context_id);
  summary.state = normalize_task_state_filter(status_members[0]);
  summary.timestamp = std::move(status_members[1]);
  summary.requester = {std::move(metadata_members[0]), std::move(metadata_members[1]),
                       std::move(metadata_members[2])};
  message_id = std::move(metadata_members[3]);
  summary.external_agent = trimmed_view(metadata_members[4]) == "a2a";
  return std::move(*id);
}

std::string message_id_of(std::string_view line) {
  const std::optional<A2aTaskRecord> record = parse_a2a_task_record(line);
  return record ? record->message_id : std::string();
}

TimeOrder& requester_order(TaskLogIndex& index, const A2aTaskRequester& requester) {
  std::string group = requester_group(requester);
  if (!index.last_group_order || group != index.last_group) {
    index.last_group_order = &index.by_requester[group];
    index.last_group = std::move(group);
  }
  return *index.last_group_order;
}

// Takes the entry's latest line out of the orders, before the entry is given a newer one.
void unlist_task(TaskLogIndex& index, const IndexedTask& task) {
  const TimeKey key{task.second.summary.timestamp, task.second.spot.order};
  index.latest_by_order[task.second.spot.order] = nullptr;
  index.by_time.erase(key);
  const auto group = index.by_requester.find(requester_group(task.second.summary.requester));
  if (group == index.by_requester.end()) return;
  group->second.erase(key);
  if (group->second.empty()) {
    if (index.last_group_order == &group->second) index.last_group_order = nullptr;
    index.by_requester.erase(group);
  }
}

// One line of the log as the index takes it: where it lies and what its summary reads.
struct SummarizedLine {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  std::string id;  // empty when the line holds no task
  TaskSummary summary;
  std::string message_id;
};

// `line` is one line of the log without its line feed, starting at `offset`; false when it is
// blank.
bool summarize_log_line(std::uint64_t offset, std::string_view line, SummarizedLine& out) {
  std::size_t begin = 0;
  while (begin < line.size() && is_ascii_space(line[begin])) ++begin;
  const std::string_view trimmed = trimmed_view(line);
  if (trimmed.empty()) return false;
  out.offset = offset + begin;
  out.length = trimmed.size();
  out.id = summarize_task_line(trimmed, out.summary, out.message_id);
  return true;
}

// Lines go in in the log's order: each takes the next place in it.
void index_summarized(TaskLogIndex& index, SummarizedLine&& line) {
  const LineSpot spot{line.offset, line.length, index.next_order++};
  index.latest_by_order.push_back(nullptr);
  if (!line.id.empty()) {
    auto [entry, added] = index.by_id.try_emplace(std::move(line.id));
    if (!added) unlist_task(index, *entry);
    entry->second = TaskEntry{spot, std::move(line.summary), {}, {}};
    const IndexedTask* task = &*entry;
    const TimeKey key{task->second.summary.timestamp, spot.order};
    // A log is mostly in time order: the end is the usual place, and a hint there saves each
    // insertion its walk down the tree.
    index.by_time.emplace_hint(index.by_time.end(), key, task);
    TimeOrder& group = requester_order(index, task->second.summary.requester);
    group.emplace_hint(group.end(), key, task);
    index.latest_by_order.back() = task;
  }
  if (!line.message_id.empty()) index.by_message_id[std::move(line.message_id)] = spot;
}

// What a pass over a stretch of the log read.
struct LogStretch {
  std::uint64_t through = 0;  // just past its last line feed
  std::string tail;           // the trimmed text after it
  bool read_fault = false;    // it could not be read to its end
};

// Calls `line(offset, text)` for each line of the log from `begin` (a line's start) that ends
// with a line feed before `end`; the file is read into `chunk`, a buffer kept between passes.
template <typename Line>
LogStretch for_each_log_line(const platform::RegularFileReader& reader, std::uint64_t begin,
                             std::uint64_t end, std::string& chunk, Line&& line) {
  LogStretch stretch{begin, {}, false};
  std::string pending;  // bytes after the last line feed seen so far
  std::uint64_t at = begin;
  while (at < end) {
    if (reader.read_at(at,
                       static_cast<std::size_t>(std::min<std::uint64_t>(kIndexReadChunk, end - at)),
                       chunk) ||
        chunk.empty()) {
      stretch.read_fault = true;
      break;
    }
    std::size_t start = 0;
    for (std::size_t feed = chunk.find('\n'); feed != std::string::npos;
         feed = chunk.find('\n', start)) {
      if (pending.empty()) {
        line(at + start, std::string_view(chunk).substr(start, feed - start));
      } else {
        pending.append(chunk, start, feed - start);
        line(stretch.through, std::string_view(pending));
        pending.clear();
      }
      start = feed + 1;
      stretch.through = at + start;
    }
    pending.append(chunk, start, std::string::npos);
    at += chunk.size();
  }
  stretch.tail = std::string(trimmed_view(pending));
  return stretch;
}

// Stretches of at least this much are summarized on every processor the server may use, one part
// at a time, while this thread indexes the parts in order: summarizing costs about as much as
// indexing does.
constexpr std::uint64_t kIndexPartBytes = 1 << 20;
constexpr int kMostIndexThreads = 4;

// `parts` + 1 offsets from `begin` to `end`, each but the last the start of a line, so that each
// part holds whole lines.
std::vector<std::uint64_t> part_bounds(const platform::RegularFileReader& reader,
                                       std::uint64_t begin, std::uint64_t end, std::size_t parts) {
  std::vector<std::uint64_t> bounds{begin};
  std::string window;
  for (std::size_t k = 1; k < parts; ++k) {
    std::uint64_t at = std::max(bounds.back(), begin + (end - begin) * k / parts - 1);
    std::uint64_t bound = end;
    while (at < end && !reader.read_at(at, 64 * 1024, window) && !window.empty()) {
      if (const std::size_t feed = window.find('\n'); feed != std::string::npos) {
        bound = at + feed + 1;
        break;
      }
      at += window.size();
    }
    bounds.push_back(std::max(bound, bounds.back()));
  }
  bounds.push_back(end);
  return bounds;
}

// Sizes a fresh index's tables from the lines seen so far, so a long log does not rehash them
// again and again.
void reserve_for(TaskLogIndex& index, std::uint64_t seen_bytes, std::uint64_t size) {
  if (seen_bytes == 0 || seen_bytes >= size) return;
  const double scale = static_cast<double>(size) / static_cast<double>(seen_bytes);
  const auto expected = static_cast<std::size_t>(static_cast<double>(index.next_order) * scale);
  index.by_id.reserve(expected);
  index.by_message_id.reserve(expected);
  index.latest_by_order.reserve(expected);
}

LogStretch index_in_parts(TaskLogIndex& index, const platform::RegularFileReader& reader,
                          std::uint64_t size, int threads) {
  const bool fresh = index.indexed == 0;
  const std::size_t parts =
      static_cast<std::size_t>((size - index.indexed + kIndexPartBytes - 1) / kIndexPartBytes);
  const std::vector<std::uint64_t> bounds = part_bounds(reader, index.indexed, size, parts);
  struct Part {
    std::vector<SummarizedLine> lines;
    LogStretch stretch;
    std::exception_ptr fault;
    bool done = false;
  };
  std::vector<Part> done(parts);
  std::mutex mutex;
  std::condition_variable ready;
  std::atomic<std::size_t> next{0};
  const auto summarize_parts = [&] {
    std::string chunk;
    for (std::size_t k = next++; k < parts; k = next++) {
      Part part;
      try {
        part.stretch = for_each_log_line(reader, bounds[k], bounds[k + 1], chunk,
                                         [&part](std::uint64_t offset, std::string_view text) {
                                           SummarizedLine line;
                                           if (summarize_log_line(offset, text, line))
                                             part.lines.push_back(std::move(line));
                                         });
      } catch (...) {
        part.fault = std::current_exception();
      }
      part.done = true;
      {
        const std::lock_guard<std::mutex> lock(mutex);
        done[k] = std::move(part);
      }
      ready.notify_all();
    }
  };
  std::vector<std::thread> workers;
  try {
    for (int i = 0; i < threads; ++i) workers.emplace_back(summarize_parts);
  } catch (const std::system_error&) {
    // Fewer threads than asked for (or none: this one then summarizes first).
  }
  if (workers.empty()) summarize_parts();
  LogStretch result{index.indexed, {}, false};
  std::exception_ptr fault;
  try {
    for (std::size_t k = 0; k < parts; ++k) {
      Part part;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return done[k].done; });
        part = std::move(done[k]);
      }
      if (part.fault) std::rethrow_exception(part.fault);
      // An empty part past a last line without its line feed: the part before holds that line.
      if (bounds[k] == bounds[k + 1]) continue;
      for (SummarizedLine& line : part.lines) index_summarized(index, std::move(line));
      index.indexed = part.stretch.through;
      if (fresh && k == 0) reserve_for(index, index.indexed, size);
      result = std::move(part.stretch);
      if (result.read_fault) break;
    }
  } catch (...) {
    fault = std::current_exception();
  }
  // Parts not yet begun are left; those being summarized are finished and dropped.
  next = parts;
  for (std::thread& worker : workers) worker.join();
  if (fault) std::rethrow_exception(fault);
  return result;
}

// Brings the index up to the file `reader` opened; returns the trimmed text after the last line
// feed (a line still being written, or a last line without its line feed).
std::string refresh_index(TaskLogIndex& index, const platform::RegularFileReader& reader) {
  const platform::FileIdentity& file = reader.identity();
  const auto size = static_cast<std::uint64_t>(file.size);
  if (index.built &&
      (index.device != file.device || index.inode != file.inode || size < index.indexed)) {
    index = TaskLogIndex{};
  }
  if (!index.built) {
    index.built = true;
    index.generation = ++index_generations;
    index.device = file.device;
    index.inode = file.inode;
  }
  if (index.indexed >= size) return std::string();
  if (size - index.indexed >= 2 * kIndexPartBytes) {
    const int threads = std::min(platform::usable_processor_count(), kMostIndexThreads);
    if (threads > 1) return index_in_parts(index, reader, size, threads).tail;
  }
  const bool fresh = index.indexed == 0;
  bool reserved = false;
  std::string chunk;
  const LogStretch stretch = for_each_log_line(
      reader, index.indexed, size, chunk, [&](std::uint64_t offset, std::string_view text) {
        if (fresh && !reserved && offset >= kIndexReadChunk) {
          reserve_for(index, offset, size);
          reserved = true;
        }
        SummarizedLine line;
        if (summarize_log_line(offset, text, line)) index_summarized(index, std::move(line));
        index.indexed = offset + text.size() + 1;
      });
  index.indexed = stretch.through;
  return stretch.tail;
}

// Opens the log into `reader` and brings the index up to it, then runs `use` on the index and
// the unindexed tail, all under the index's lock; `use` only looks things up, and the lines it
// finds are read from `reader` once the lock is released. A log that cannot be opened reads as
// empty.
template <typename Use>
auto with_task_index(const std::filesystem::path& path,
                     std::optional<platform::RegularFileReader>& reader, Use use) {
  const std::lock_guard<std::mutex> lock(index_mutex());
  // Opened under the lock, so the sizes the index sees never go back between callers.
  reader.emplace(path);
  TaskLogIndex& index = indexes()[path.string()];
  if (reader->error()) {
    index = TaskLogIndex{};
    return use(index, std::string());
  }
  const std::string tail = refresh_index(index, *reader);
  return use(index, tail);
}

std::optional<std::string> read_spot(const std::optional<platform::RegularFileReader>& reader,
                                     const LineSpot& spot) {
  std::string line;
  if (!reader || reader->error() || reader->read_at(spot.offset, spot.length, line) ||
      line.size() != spot.length) {
    return std::nullopt;
  }
  return line;
}

// What a look-up found: the unindexed tail's text, or where its line lies.
struct FoundLine {
  std::optional<std::string> text;
  std::optional<LineSpot> spot;
};

std::optional<std::string> read_found(const std::optional<platform::RegularFileReader>& reader,
                                      FoundLine found) {
  if (found.text) return std::move(found.text);
  if (found.spot) return read_spot(reader, *found.spot);
  return std::nullopt;
}

// `tasks` in their answer form.
std::string list_page_json(const std::vector<std::string_view>& tasks,
                           const std::string& next_token, std::size_t total,
                           const A2aListTasksQuery& query) {
  std::string body = "{\"tasks\":[";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) body += ",";
    body += tasks[i];
  }
  body += "],\"nextPageToken\":\"" + json_escape(next_token) +
          "\",\"pageSize\":" + std::to_string(query.pageSize) +
          ",\"totalSize\":" + std::to_string(total) + "}";
  return body;
}

}  // namespace

A2aListTasksQuery init_list_tasks_query() {
  return A2aListTasksQuery{};
}

std::filesystem::path a2a_task_log_path(const A2aServerOptions& options) {
  if (!options.tasks_file.empty()) return options.tasks_file;
  return resolve_state_root() / "a2a" / "tasks.jsonl";
}

void append_a2a_task_log(const std::filesystem::path& path, const A2aTaskRecord& record) {
  append_a2a_task_log_line(path, a2a_task_to_json_for_version(record, "1.0"));
}

void append_a2a_task_log_line(const std::filesystem::path& path, std::string_view task_json) {
  if (path.has_parent_path()) create_directory_tree_checked(path.parent_path());
  append_line_or_throw(path, task_json, "could not write A2A task log");
}

std::vector<std::string> read_task_log_lines(const std::filesystem::path& path) {
  return read_jsonl_lines(path);
}

std::optional<std::string> find_a2a_task(const std::filesystem::path& path,
                                         std::string_view task_id) {
  bool may_work_at_external_agent = false;
  return find_a2a_task(path, task_id, may_work_at_external_agent);
}

std::optional<std::string> find_a2a_task(const std::filesystem::path& path,
                                         std::string_view task_id,
                                         bool& may_work_at_external_agent) {
  may_work_at_external_agent = false;
  const std::string wanted = trim_ascii(std::string(task_id));
  if (wanted.empty()) return std::nullopt;
  std::optional<platform::RegularFileReader> reader;
  FoundLine found = with_task_index(
      path, reader, [&](const TaskLogIndex& index, const std::string& tail) -> FoundLine {
        if (!tail.empty() && task_id_of(tail) == wanted) {
          // Not summarized yet: only the task itself can tell.
          may_work_at_external_agent = true;
          return {tail, std::nullopt};
        }
        const auto at = index.by_id.find(wanted);
        if (at == index.by_id.end()) return {};
        const TaskSummary& summary = at->second.summary;
        may_work_at_external_agent = summary.external_agent && summary.state == "working";
        return {std::nullopt, at->second.spot};
      });
  return read_found(reader, std::move(found));
}

std::optional<std::string> find_a2a_task_json_by_message_id(const std::filesystem::path& path,
                                                            std::string_view message_id) {
  const std::string wanted = trim_ascii(std::string(message_id));
  if (wanted.empty()) return std::nullopt;
  std::optional<platform::RegularFileReader> reader;
  FoundLine found = with_task_index(
      path, reader, [&wanted](const TaskLogIndex& index, const std::string& tail) -> FoundLine {
        if (!tail.empty() && message_id_of(tail) == wanted) return {tail, std::nullopt};
        const auto at = index.by_message_id.find(wanted);
        if (at == index.by_message_id.end()) return {};
        return {std::nullopt, at->second};
      });
  return read_found(reader, std::move(found));
}

std::optional<std::string> find_other_a2a_task_json_by_message_id(
    const std::filesystem::path& path, std::string_view message_id,
    std::string_view other_than_task_id) {
  const std::string wanted = trim_ascii(std::string(message_id));
  if (wanted.empty()) return std::nullopt;
  std::optional<std::string> latest = find_a2a_task_json_by_message_id(path, wanted);
  if (!latest || task_id_of(*latest) != other_than_task_id) return latest;
  // The index keeps only the latest line of a message id: the rare second task is looked for
  // line by line, newest first, parsing only lines that hold the id's text.
  const std::vector<std::string> lines = read_task_log_lines(path);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->find(wanted) == std::string::npos) continue;
    const std::optional<A2aTaskRecord> record = parse_a2a_task_record(*line);
    if (record && record->message_id == wanted && record->id != other_than_task_id) return *line;
  }
  return std::nullopt;
}

RecentTaskOfMessage find_recent_task_of_message(const std::filesystem::path& path,
                                                std::string_view message_id,
                                                std::string_view other_than_task_id,
                                                std::size_t window) {
  RecentTaskOfMessage found;
  const std::string wanted = trim_ascii(std::string(message_id));
  if (wanted.empty()) return found;
  const platform::RegularFileReader reader(path);
  if (reader.error()) {
    found.whole_log = reader.error().kind == platform::ErrorKind::not_found;
    return found;
  }
  const std::uint64_t size = reader.identity().size;
  const std::uint64_t from = size > window ? size - window : 0;
  std::string bytes;
  if (reader.read_at(from, static_cast<std::size_t>(size - from), bytes)) return found;
  found.whole_log = from == 0;
  std::string_view text(bytes);
  // A window that starts inside a line begins at the next one.
  if (from > 0) {
    const std::size_t first_end = text.find('\n');
    text = first_end == std::string_view::npos ? std::string_view() : text.substr(first_end + 1);
  }
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimmed_view(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  // Newest first: the first line of the message found is its latest, and the latest version of
  // that line's task is at or after it.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].find(wanted) == std::string_view::npos) continue;
    const std::optional<A2aTaskRecord> record = parse_a2a_task_record(lines[i]);
    if (!record || record->message_id != wanted || record->id == other_than_task_id) continue;
    found.carrier = std::string(lines[i]);
    for (std::size_t j = lines.size(); j-- > i;) {
      if (j == i) {
        found.latest = found.carrier;
        break;
      }
      if (lines[j].find(record->id) == std::string_view::npos) continue;
      const std::optional<A2aTaskRecord> version = parse_a2a_task_record(lines[j]);
      if (version && version->id == record->id) {
        found.latest = std::string(lines[j]);
        break;
      }
    }
    break;
  }
  return found;
}

void build_a2a_task_index(const std::filesystem::path& path) {
  try {
    std::optional<platform::RegularFileReader> reader;
    with_task_index(path, reader, [](const TaskLogIndex&, const std::string&) { return 0; });
  } catch (const std::exception&) {
    // The first lookup meets the same fault and answers for it.
  }
}

std::vector<std::string> list_a2a_tasks(const std::filesystem::path& path) {
  struct Latest {
    std::vector<LineSpot> spots;  // in the order of their lines
    std::string tail;             // the unindexed tail, when it holds a task: the newest
  };
  std::optional<platform::RegularFileReader> reader;
  Latest latest =
      with_task_index(path, reader, [](const TaskLogIndex& index, const std::string& tail) {
        Latest found;
        const std::string tail_id = tail.empty() ? std::string() : task_id_of(tail);
        found.spots.reserve(index.by_id.size());
        for (const IndexedTask* task : index.latest_by_order) {
          if (task && task->first != tail_id) found.spots.push_back(task->second.spot);
        }
        if (!tail_id.empty()) found.tail = tail;
        return found;
      });
  std::vector<std::string> tasks;
  tasks.reserve(latest.spots.size() + 1);
  for (const LineSpot& spot : latest.spots) {
    std::optional<std::string> line = read_spot(reader, spot);
    if (line) tasks.push_back(std::move(*line));
  }
  if (!latest.tail.empty()) tasks.push_back(std::move(latest.tail));
  return tasks;
}

namespace {

constexpr std::string_view kPageTokenInvalid = "pageToken is invalid or no longer visible.";

// The filters a page token belongs to, as the listing compares them.
std::string list_filters_text(const A2aListTasksQuery& query) {
  return json_escape(query.contextId) + "\n" +
         json_escape(normalize_task_state_filter(query.status)) + "\n" +
         json_escape(query.statusTimestampAfter);
}

// Where a page begins: just after `after`, or at the front when there is none.
struct PageStart {
  bool valid = true;
  std::optional<A2aListCursor> after;
};

// A token of this listing gives its cursor; any other text is taken as the earlier form of the
// token, a bare task id, whose task must still be listed here: `find` gives its place.
template <typename Find>
PageStart page_start(const A2aListTasksQuery& query, Find find) {
  if (query.pageToken.empty()) return {};
  if (std::optional<A2aListCursor> cursor =
          decode_list_page_token(query.pageToken, list_filters_text(query))) {
    return {true, std::move(cursor)};
  }
  if (std::optional<A2aListCursor> cursor = find(query.pageToken)) return {true, std::move(cursor)};
  return {false, std::nullopt};
}

std::string page_token_after(const std::string& timestamp, std::uint64_t position,
                             const std::string& id, const A2aListTasksQuery& query) {
  return encode_list_page_token({timestamp, position, id}, list_filters_text(query));
}

std::size_t page_size_of(const A2aListTasksQuery& query) {
  return query.pageSize > 0 ? static_cast<std::size_t>(query.pageSize) : 0;
}

// A task as ListTasks orders it: newest status time stamp first, then the latest line written
// last first.
struct PlacedTask {
  std::string timestamp;
  std::uint64_t position = 0;
  std::string text;
};

std::vector<PlacedTask> placed_tasks_newest_first(std::vector<std::string> tasks,
                                                  const A2aListTasksQuery& query) {
  std::vector<PlacedTask> kept;
  // A task's place in the list stands for its line's place in the log.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!passes_filters(tasks[i], query)) continue;
    std::string timestamp = status_member(tasks[i], "timestamp");
    kept.push_back({std::move(timestamp), i, std::move(tasks[i])});
  }
  std::sort(kept.begin(), kept.end(), [](const PlacedTask& a, const PlacedTask& b) {
    return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.position > b.position;
  });
  return kept;
}

// The latest line of the log when it has no line feed yet and holds a whole task.
struct TailTask {
  std::string id;
  TaskSummary summary;
  std::uint64_t position = 0;
  bool visible = false;
  std::string text;
};

bool principal_sees_requester(const A2aPrincipal& principal, const A2aTaskRequester& requester) {
  if (principal_sees_every_task(principal)) return true;
  const std::string group = requester_group(requester);
  for (const std::string& seen : principal_groups(principal)) {
    if (seen == group) return true;
  }
  return false;
}

// False when the tail holds an id the summary cannot read: the index cannot answer then.
bool read_tail_task(const TaskLogIndex& index, const std::string& text,
                    const A2aPrincipal& principal, std::optional<TailTask>& tail) {
  if (text.empty()) return true;
  TailTask task;
  std::string message_id;
  task.id = summarize_task_line(text, task.summary, message_id);
  if (task.id != task_id_of(text)) return false;
  if (task.id.empty()) return true;
  task.position = index.indexed;
  task.visible = principal_sees_requester(principal, task.summary.requester);
  task.text = text;
  tail = std::move(task);
  return true;
}

// The orders the principal sees: every task, or its one or two requester groups.
std::vector<const TimeOrder*> visible_orders(const TaskLogIndex& index,
                                             const A2aPrincipal& principal) {
  std::vector<const TimeOrder*> orders;
  if (principal_sees_every_task(principal)) {
    orders.push_back(&index.by_time);
    return orders;
  }
  for (const std::string& group : principal_groups(principal)) {
    const auto at = index.by_requester.find(group);
    if (at != index.by_requester.end()) orders.push_back(&at->second);
  }
  return orders;
}

// The filters as passes_filters reads them, over the index's summaries.
struct SummaryFilter {
  const A2aListTasksQuery& query;
  std::string state =
      query.status.empty() ? std::string() : normalize_task_state_filter(query.status);

  bool passes(const TaskSummary& task) const {
    if (!query.contextId.empty() && task.context_id != query.contextId) return false;
    if (!query.status.empty() && task.state != state) return false;
    return query.statusTimestampAfter.empty() ||
           (!task.timestamp.empty() && task.timestamp >= query.statusTimestampAfter);
  }
};

// The place of the task a bare id names, when the caller sees it and it passes the filters.
std::optional<A2aListCursor> indexed_place_of(const TaskLogIndex& index,
                                              const std::vector<const TimeOrder*>& orders,
                                              const std::optional<TailTask>& tail,
                                              const SummaryFilter& filter, const std::string& id) {
  if (tail && tail->id == id) {
    if (!tail->visible || !filter.passes(tail->summary)) return std::nullopt;
    return A2aListCursor{tail->summary.timestamp, tail->position, id};
  }
  const auto at = index.by_id.find(id);
  if (at == index.by_id.end()) return std::nullopt;
  const TaskEntry& entry = at->second;
  const TimeKey key{entry.summary.timestamp, entry.spot.order};
  if (std::none_of(orders.begin(), orders.end(),
                   [&key](const TimeOrder* order) { return order->contains(key); }) ||
      !filter.passes(entry.summary)) {
    return std::nullopt;
  }
  return A2aListCursor{entry.summary.timestamp, entry.spot.offset, id};
}

struct WalkedTask {
  const std::string* id = nullptr;
  const TaskSummary* summary = nullptr;
  std::uint64_t position = 0;        // the line's offset
  const TaskEntry* entry = nullptr;  // none for the tail
};

// The caller's tasks newest first, merged from its orders and the tail, from just after `after`
// when given. An order's line numbers rise with the lines' offsets, so a cursor's offset is a
// place in every order.
class NewestFirst {
 public:
  NewestFirst(const std::vector<const TimeOrder*>& orders, const std::optional<TailTask>& tail,
              const A2aListCursor* after) {
    for (const TimeOrder* order : orders) {
      cursors_.emplace_back(after ? Cursor(first_not_after(*order, *after)) : order->rbegin(),
                            order->rend());
    }
    if (tail) {
      superseded_ = &tail->id;
      if (tail->visible &&
          (!after || comes_after_cursor(tail->summary.timestamp, tail->position, *after)))
        tail_ = &*tail;
    }
  }

  std::optional<WalkedTask> next() {
    for (;;) {
      std::pair<Cursor, Cursor>* best = nullptr;
      for (auto& cursor : cursors_) {
        if (cursor.first != cursor.second && (!best || cursor.first->first > best->first->first))
          best = &cursor;
      }
      // The tail is the log's newest line: first among the tasks of its time stamp.
      if (tail_ && (!best || tail_->summary.timestamp >= best->first->first.first)) {
        const TailTask* tail = std::exchange(tail_, nullptr);
        return WalkedTask{&tail->id, &tail->summary, tail->position, nullptr};
      }
      if (!best) return std::nullopt;
      const auto& task = *(best->first++)->second;
      if (superseded_ && task.first == *superseded_) continue;
      return WalkedTask{&task.first, &task.second.summary, task.second.spot.offset, &task.second};
    }
  }

 private:
  using Cursor = TimeOrder::const_reverse_iterator;

  // In rising order, the first task that is not after the cursor: the reverse walk starts just
  // before it.
  static TimeOrder::const_iterator first_not_after(const TimeOrder& order,
                                                   const A2aListCursor& after) {
    auto at = order.lower_bound(TimeKey{after.timestamp, 0});
    while (at != order.end() && at->first.first == after.timestamp &&
           at->second->second.spot.offset < after.position)
      ++at;
    return at;
  }

  std::vector<std::pair<Cursor, Cursor>> cursors_;
  const TailTask* tail_ = nullptr;
  const std::string* superseded_ = nullptr;
};

// One task of the page: its answer form when the index kept one for this query's form, else
// where its line lies, or its text when it is the tail.
struct Listed {
  std::string id;
  std::string timestamp;
  std::uint64_t position = 0;
  LineSpot spot;
  std::optional<std::string> text;
  std::shared_ptr<const std::string> rendered;
  bool working_at_external_agent = false;
};

struct IndexedPage {
  bool whole_log = false;  // the index could not answer: list from every latest line
  bool token_invalid = false;
  std::size_t total = 0;
  std::vector<Listed> tasks;
  std::string next_token;
  std::uint64_t generation = 0;
};

Listed listed_of(const WalkedTask& task, const std::optional<TailTask>& tail,
                 const std::string& render_key) {
  Listed listed{*task.id, task.summary->timestamp, task.position, {}, std::nullopt, nullptr};
  listed.working_at_external_agent =
      task.summary->external_agent && task.summary->state == "working";
  if (!task.entry) {
    listed.text = tail->text;
  } else {
    listed.spot = task.entry->spot;
    if (task.entry->rendered_for == render_key) listed.rendered = task.entry->rendered;
  }
  return listed;
}

// Under the index's lock: which tasks the page holds and where their lines are. Without filters
// the total is the orders' sizes and only the page is walked; otherwise every task is counted.
IndexedPage collect_indexed_page(const TaskLogIndex& index, const std::string& tail_text,
                                 const A2aPrincipal& principal, const A2aListTasksQuery& query,
                                 const std::string& render_key) {
  IndexedPage page;
  page.generation = index.generation;
  std::optional<TailTask> tail;
  if (!read_tail_task(index, tail_text, principal, tail)) {
    page.whole_log = true;
    return page;
  }
  const std::vector<const TimeOrder*> orders = visible_orders(index, principal);
  const SummaryFilter filter{query};
  const PageStart start = page_start(query, [&](const std::string& id) {
    return indexed_place_of(index, orders, tail, filter, id);
  });
  if (!start.valid) {
    page.token_invalid = true;
    return page;
  }
  const std::size_t limit = page_size_of(query);
  const bool count_every_task = tail || !query.contextId.empty() || !query.status.empty() ||
                                !query.statusTimestampAfter.empty();
  bool more = false;
  if (count_every_task) {
    NewestFirst walk(orders, tail, nullptr);
    while (const std::optional<WalkedTask> task = walk.next()) {
      if (!filter.passes(*task->summary)) continue;
      ++page.total;
      if (start.after &&
          !comes_after_cursor(task->summary->timestamp, task->position, *start.after))
        continue;
      if (page.tasks.size() < limit) {
        page.tasks.push_back(listed_of(*task, tail, render_key));
      } else {
        more = true;
      }
    }
  } else {
    for (const TimeOrder* order : orders) page.total += order->size();
    NewestFirst walk(orders, tail, start.after ? &*start.after : nullptr);
    while (const std::optional<WalkedTask> task = walk.next()) {
      // Past the page, one more task says whether a next page exists.
      if (page.tasks.size() >= limit) {
        more = true;
        break;
      }
      page.tasks.push_back(listed_of(*task, tail, render_key));
    }
  }
  if (more && !page.tasks.empty()) {
    const Listed& last = page.tasks.back();
    page.next_token = page_token_after(last.timestamp, last.position, last.id, query);
  }
  return page;
}

// Outside the lock: the answer form of every task the index kept none for. False when a line
// cannot be read back.
bool render_listed_tasks(const std::optional<platform::RegularFileReader>& reader,
                         IndexedPage& page, const A2aListTasksQuery& query,
                         std::string_view protocol_version, bool& rendered_here) {
  for (Listed& listed : page.tasks) {
    if (listed.rendered) continue;
    std::optional<std::string> line = listed.text ? listed.text : read_spot(reader, listed.spot);
    if (!line) return false;
    listed.rendered = std::make_shared<const std::string>(a2a_task_response_json(
        *line, query.historyLength, query.includeArtifacts, protocol_version));
    rendered_here = rendered_here || !listed.text;
  }
  return true;
}

// Kept only while the same lines are the tasks' latest.
void keep_rendered_tasks(const std::filesystem::path& path, const IndexedPage& page,
                         const std::string& render_key) {
  const std::lock_guard<std::mutex> lock(index_mutex());
  TaskLogIndex& index = indexes()[path.string()];
  if (index.generation != page.generation) return;
  for (const Listed& listed : page.tasks) {
    if (listed.text) continue;
    const auto at = index.by_id.find(listed.id);
    if (at == index.by_id.end() || at->second.spot.offset != listed.spot.offset) continue;
    at->second.rendered_for = render_key;
    at->second.rendered = listed.rendered;
  }
}

}  // namespace

std::pair<std::string, std::string> list_tasks_response_json(
    std::vector<std::string> tasks, const A2aListTasksQuery& query,
    std::string_view protocol_version, std::vector<std::string>* working_at_external_agents) {
  const std::vector<PlacedTask> kept = placed_tasks_newest_first(std::move(tasks), query);
  const PageStart start = page_start(query, [&kept](const std::string& id) {
    std::optional<A2aListCursor> place;
    const auto found = std::find_if(kept.begin(), kept.end(), [&id](const PlacedTask& task) {
      return json_string_field(task.text, "id") == id;
    });
    if (found != kept.end()) place = A2aListCursor{found->timestamp, found->position, id};
    return place;
  });
  if (!start.valid) return {"", std::string(kPageTokenInvalid)};

  const std::size_t total = kept.size();
  const std::size_t first =
      start.after ? static_cast<std::size_t>(
                        std::partition_point(kept.begin(), kept.end(),
                                             [&start](const PlacedTask& task) {
                                               return !comes_after_cursor(
                                                   task.timestamp, task.position, *start.after);
                                             }) -
                        kept.begin())
                  : 0;
  const std::size_t end = std::min(first + page_size_of(query), total);
  std::string next_token;
  if (end < total && end > first) {
    const PlacedTask& last = kept[end - 1];
    next_token =
        page_token_after(last.timestamp, last.position, json_string_field(last.text, "id"), query);
  }
  std::vector<std::string> page_tasks;
  for (std::size_t i = first; i < end; ++i) {
    page_tasks.push_back(a2a_task_response_json(kept[i].text, query.historyLength,
                                                query.includeArtifacts, protocol_version));
    if (working_at_external_agents &&
        normalize_task_state_filter(status_member(kept[i].text, "state")) == "working" &&
        trim_ascii(json_string_field(json_string_field(kept[i].text, "metadata"),
                                     "tamrelTargetProvider")) == "a2a") {
      working_at_external_agents->push_back(json_string_field(kept[i].text, "id"));
    }
  }
  return {list_page_json(std::vector<std::string_view>(page_tasks.begin(), page_tasks.end()),
                         next_token, total, query),
          ""};
}

std::pair<std::string, std::string> list_visible_tasks_response_json(
    const std::filesystem::path& path, const A2aPrincipal& principal,
    const A2aListTasksQuery& query, std::string_view protocol_version,
    std::vector<std::string>* working_at_external_agents) {
  const std::string render_key =
      std::string(protocol_version) + (query.includeArtifacts ? "\n1\n" : "\n0\n") +
      (query.historyLength ? std::to_string(*query.historyLength) : std::string("-"));
  // A line that cannot be read back means the log changed under the listing: once more through
  // the index, then from every latest line.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<platform::RegularFileReader> reader;
    IndexedPage page =
        with_task_index(path, reader, [&](const TaskLogIndex& index, const std::string& tail) {
          return collect_indexed_page(index, tail, principal, query, render_key);
        });
    if (page.whole_log) break;
    if (page.token_invalid) return {"", std::string(kPageTokenInvalid)};
    bool rendered_here = false;
    if (!render_listed_tasks(reader, page, query, protocol_version, rendered_here)) continue;
    if (rendered_here) keep_rendered_tasks(path, page, render_key);
    std::vector<std::string_view> bodies;
    bodies.reserve(page.tasks.size());
    for (const Listed& listed : page.tasks) {
      bodies.emplace_back(*listed.rendered);
      if (working_at_external_agents && listed.working_at_external_agent)
        working_at_external_agents->push_back(listed.id);
    }
    return {list_page_json(bodies, page.next_token, page.total, query), ""};
  }
  return list_tasks_response_json(
      filter_tasks_visible_to_principal(list_a2a_tasks(path), principal), query, protocol_version,
      working_at_external_agents);
}

namespace {

struct TaskTurns {
  std::mutex mutex;
  std::condition_variable freed;
  std::set<std::string> held;  // path, line feed, task id
};

TaskTurns& task_turns() {
  static auto* turns = new TaskTurns();
  return *turns;
}

}  // namespace

A2aTaskTurn::A2aTaskTurn(const std::filesystem::path& path, std::string_view task_id) {
  const std::string_view id = trimmed_view(task_id);
  if (id.empty()) return;
  std::string key = path.string() + "\n" + std::string(id);
  TaskTurns& turns = task_turns();
  std::unique_lock lock(turns.mutex);
  turns.freed.wait(lock, [&] { return !turns.held.contains(key); });
  turns.held.insert(key);
  key_ = std::move(key);
}

A2aTaskTurn::~A2aTaskTurn() {
  if (key_.empty()) return;
  TaskTurns& turns = task_turns();
  {
    const std::lock_guard lock(turns.mutex);
    turns.held.erase(key_);
  }
  turns.freed.notify_all();
}

std::string normalize_task_state_filter(std::string_view state) {
  std::string word = to_lower_ascii(trim_ascii(std::string(state)));
  constexpr std::string_view kPrefix = "task_state_";
  if (word.starts_with(kPrefix)) word.erase(0, kPrefix.size());
  std::replace(word.begin(), word.end(), '-', '_');
  return word;
}

}  // namespace tamrel
