#include "a2a/tasks/task_store.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "a2a/server/authentication.h"
#include "a2a/tasks/json_members.h"
#include "a2a/tasks/jsonl_file.h"
#include "foundation/directory_tree.h"
#include "foundation/file_publish.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "platform/chunked_read.h"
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
};

struct TaskEntry {
  LineSpot spot;
  TaskSummary summary;
  // The line's last answer form and what it was rendered for: listings ask the same pages again.
  std::string rendered_for;
  std::shared_ptr<const std::string> rendered;
};

using TimeKey = std::pair<std::string, std::uint64_t>;
using TimeOrder = std::map<TimeKey, const std::pair<const std::string, TaskEntry>*>;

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
  std::map<std::uint64_t, std::string> ids_by_order;
  // (status time stamp, order) to the task: backwards it is ListTasks' order, newest first.
  // Elements of by_id keep their addresses until the index is rebuilt.
  TimeOrder by_time;
  // The same per requester group (requester_group): a principal sees one or two of them.
  std::unordered_map<std::string, TimeOrder> by_requester;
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
std::optional<std::string> value_text_of(std::string_view value) {
  // Most are strings of plain ASCII, whose text is what stands between the quotes.
  if (value.size() >= 2 && value.front() == '"') {
    const std::string_view body = value.substr(1, value.size() - 2);
    if (std::all_of(body.begin(), body.end(),
                    [](char c) { return c >= 0x20 && c < 0x7f && c != '\\' && c != '"'; }))
      return std::string(body);
  }
  std::optional<nlohmann::json> parsed = parse_untrusted_json(value);
  if (!parsed) return std::nullopt;
  return parsed->is_string() ? parsed->get<std::string>() : parsed->dump();
}

// The members `names` of a task's status or metadata as the task readers take them: an object
// as it stands, a string holding an object's JSON decoded first (one that holds none has no
// members), anything else no members. False when the line cannot be JSON.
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
  std::array<std::string, N> read;
  for (std::size_t i = 0; i < N; ++i) {
    if (raw[i].empty()) continue;
    std::optional<std::string> text = value_text_of(raw[i]);
    if (!text) return holds_json;
    read[i] = std::move(*text);
  }
  out = std::move(read);
  return true;
}

constexpr std::array<std::string_view, 2> kStatusMembers = {"state", "timestamp"};
constexpr std::array<std::string_view, 4> kMetadataMembers = {
    "tamrelRequesterClientId", "tamrelRequesterAgent", "tamrelRequesterNode", "tamrelMessageId"};

// The id, summary and message id of one line, the same answers as the full readers give
// (task_json_requester, parse_a2a_task_record), reading only the members the index keeps: the
// rest of a task (its history, its artifacts) is stepped over, not parsed. A blank id or a line
// that is not an object gives an empty id.
std::string summarize_task_line(std::string_view line, TaskSummary& summary,
                                std::string& message_id) {
  std::string_view id_value, context_value, status_value, metadata_value;
  const bool object = for_each_json_member(line, [&](std::string_view key, std::string_view at) {
    if (key == "id") {
      id_value = at;
    } else if (key == "contextId") {
      context_value = at;
    } else if (key == "status") {
      status_value = at;
    } else if (key == "metadata") {
      metadata_value = at;
    }
  });
  if (!object || id_value.empty()) return std::string();
  std::optional<std::string> id = value_text_of(id_value);
  if (!id || trimmed_view(*id).empty()) return std::string();
  std::optional<std::string> context_id =
      context_value.empty() ? std::string() : value_text_of(context_value);
  std::array<std::string, 2> status;
  std::array<std::string, 4> metadata;
  if (!context_id || !read_object_members(status_value, kStatusMembers, status) ||
      !read_object_members(metadata_value, kMetadataMembers, metadata))
    return std::string();
  summary.context_id = std::move(*context_id);
  summary.state = normalize_task_state_filter(status[0]);
  summary.timestamp = std::move(status[1]);
  summary.requester = {std::move(metadata[0]), std::move(metadata[1]), std::move(metadata[2])};
  message_id = std::move(metadata[3]);
  return std::move(*id);
}

std::string message_id_of(std::string_view line) {
  const std::optional<A2aTaskRecord> record = parse_a2a_task_record(line);
  return record ? record->message_id : std::string();
}

// `line` is one line of the log without its line feed, starting at `offset`.
void index_line(TaskLogIndex& index, std::uint64_t offset, std::string_view line) {
  std::size_t begin = 0;
  while (begin < line.size() && is_ascii_space(line[begin])) ++begin;
  const std::string_view trimmed = trimmed_view(line);
  if (trimmed.empty()) return;
  const LineSpot spot{offset + begin, trimmed.size(), index.next_order++};
  TaskSummary summary;
  std::string message_id;
  if (std::string id = summarize_task_line(trimmed, summary, message_id); !id.empty()) {
    auto [entry, added] = index.by_id.try_emplace(id);
    if (!added) {
      const TimeKey old_key{entry->second.summary.timestamp, entry->second.spot.order};
      index.ids_by_order.erase(entry->second.spot.order);
      index.by_time.erase(old_key);
      const auto group = index.by_requester.find(requester_group(entry->second.summary.requester));
      if (group != index.by_requester.end()) {
        group->second.erase(old_key);
        if (group->second.empty()) index.by_requester.erase(group);
      }
    }
    const TimeKey key{summary.timestamp, spot.order};
    // A log is mostly in time order: the end is the usual place, and a hint there saves each
    // insertion its walk down the tree.
    index.by_time.emplace_hint(index.by_time.end(), key, &*entry);
    TimeOrder& group = index.by_requester[requester_group(summary.requester)];
    group.emplace_hint(group.end(), key, &*entry);
    entry->second = TaskEntry{spot, std::move(summary), {}, {}};
    index.ids_by_order.emplace_hint(index.ids_by_order.end(), spot.order, std::move(id));
  }
  if (!message_id.empty()) index.by_message_id[std::move(message_id)] = spot;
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
  std::string pending;  // bytes after the last line feed seen so far
  std::uint64_t pending_offset = index.indexed;
  std::uint64_t at = index.indexed;
  std::string chunk;
  while (at < size) {
    if (reader.read_at(
            at, static_cast<std::size_t>(std::min<std::uint64_t>(kIndexReadChunk, size - at)),
            chunk) ||
        chunk.empty()) {
      break;
    }
    std::size_t start = 0;
    for (std::size_t feed = chunk.find('\n'); feed != std::string::npos;
         feed = chunk.find('\n', start)) {
      if (pending.empty()) {
        index_line(index, at + start, std::string_view(chunk).substr(start, feed - start));
      } else {
        pending.append(chunk, start, feed - start);
        index_line(index, pending_offset, pending);
        pending.clear();
      }
      start = feed + 1;
      pending_offset = at + start;
      index.indexed = pending_offset;
    }
    pending.append(chunk, start, std::string::npos);
    // A fresh build sizes its tables from the first chunk's lines, so a long log does not
    // rehash them again and again.
    if (at == 0 && chunk.size() < size) {
      const double scale = static_cast<double>(size) / static_cast<double>(chunk.size());
      const auto expected = static_cast<std::size_t>(static_cast<double>(index.next_order) * scale);
      index.by_id.reserve(expected);
      index.by_message_id.reserve(expected);
    }
    at += chunk.size();
  }
  return std::string(trimmed_view(pending));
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
  if (path.has_parent_path()) create_directory_tree_checked(path.parent_path());
  const std::string line = a2a_task_to_json_for_version(record, "1.0");
  append_line_or_throw(path, line, "could not write A2A task log");
}

std::vector<std::string> read_task_log_lines(const std::filesystem::path& path) {
  return read_jsonl_lines(path);
}

std::optional<std::string> find_a2a_task(const std::filesystem::path& path,
                                         std::string_view task_id) {
  const std::string wanted = trim_ascii(std::string(task_id));
  if (wanted.empty()) return std::nullopt;
  std::optional<platform::RegularFileReader> reader;
  FoundLine found = with_task_index(
      path, reader, [&wanted](const TaskLogIndex& index, const std::string& tail) -> FoundLine {
        if (!tail.empty() && task_id_of(tail) == wanted) return {tail, std::nullopt};
        const auto at = index.by_id.find(wanted);
        if (at == index.by_id.end()) return {};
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
        found.spots.reserve(index.ids_by_order.size());
        for (const auto& [order, id] : index.ids_by_order) {
          if (id != tail_id) found.spots.push_back(index.by_id.at(id).spot);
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

std::pair<std::string, std::string> list_tasks_response_json(std::vector<std::string> tasks,
                                                             const A2aListTasksQuery& query,
                                                             std::string_view protocol_version) {
  std::reverse(tasks.begin(), tasks.end());
  std::vector<std::pair<std::string, std::string>> kept;  // (status time stamp, task)
  for (std::string& task : tasks) {
    if (!passes_filters(task, query)) continue;
    std::string timestamp = status_member(task, "timestamp");
    kept.emplace_back(std::move(timestamp), std::move(task));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  const std::size_t total = kept.size();
  std::size_t start = 0;
  if (!query.pageToken.empty()) {
    const auto found = std::find_if(kept.begin(), kept.end(), [&query](const auto& entry) {
      return json_string_field(entry.second, "id") == query.pageToken;
    });
    if (found == kept.end()) return {"", "pageToken is invalid or no longer visible."};
    start = static_cast<std::size_t>(found - kept.begin()) + 1;
  }
  const std::size_t page = query.pageSize > 0 ? static_cast<std::size_t>(query.pageSize) : 0;
  const std::size_t end = std::min(start + page, total);
  std::string next_token;
  if (end < total && end > start) next_token = json_string_field(kept[end - 1].second, "id");

  std::vector<std::string> page_tasks;
  for (std::size_t i = start; i < end; ++i) {
    page_tasks.push_back(a2a_task_response_json(kept[i].second, query.historyLength,
                                                query.includeArtifacts, protocol_version));
  }
  return {list_page_json(std::vector<std::string_view>(page_tasks.begin(), page_tasks.end()),
                         next_token, total, query),
          ""};
}

std::pair<std::string, std::string> list_visible_tasks_response_json(
    const std::filesystem::path& path, const A2aPrincipal& principal,
    const A2aListTasksQuery& query, std::string_view protocol_version) {
  // One task of the page: its answer form when the index kept one for this query's form, else
  // where its line lies.
  struct Listed {
    const std::string* id = nullptr;  // valid only under the lock
    std::string id_text;
    LineSpot spot;
    std::shared_ptr<const std::string> rendered;
  };
  struct Page {
    bool whole_log = false;  // the index could not answer: list from every latest line
    bool token_found = false;
    std::size_t total = 0;
    std::vector<Listed> tasks;
    std::string next_token;
    std::uint64_t generation = 0;
  };
  const std::string state_filter =
      query.status.empty() ? std::string() : normalize_task_state_filter(query.status);
  const bool filtered =
      !query.contextId.empty() || !query.status.empty() || !query.statusTimestampAfter.empty();
  const std::size_t limit = query.pageSize > 0 ? static_cast<std::size_t>(query.pageSize) : 0;
  const std::string render_key =
      std::string(protocol_version) + (query.includeArtifacts ? "\n1\n" : "\n0\n") +
      (query.historyLength ? std::to_string(*query.historyLength) : std::string("-"));
  std::optional<platform::RegularFileReader> reader;
  Page page =
      with_task_index(path, reader, [&](const TaskLogIndex& index, const std::string& tail) {
        Page found;
        found.generation = index.generation;
        if (!tail.empty()) {
          found.whole_log = true;
          return found;
        }
        // The orders the principal sees: every task, or its one or two requester groups.
        std::vector<const TimeOrder*> orders;
        if (principal_sees_every_task(principal)) {
          orders.push_back(&index.by_time);
        } else {
          for (const std::string& group : principal_groups(principal)) {
            const auto at = index.by_requester.find(group);
            if (at != index.by_requester.end()) orders.push_back(&at->second);
          }
        }
        const auto passes = [&](const TaskSummary& task) {
          if (!query.contextId.empty() && task.context_id != query.contextId) return false;
          if (!query.status.empty() && task.state != state_filter) return false;
          return query.statusTimestampAfter.empty() ||
                 (!task.timestamp.empty() && task.timestamp >= query.statusTimestampAfter);
        };
        // Without filters the total is the orders' sizes and the page starts just after the token,
        // found by its key: only the page is walked.
        std::optional<TimeKey> after;
        if (!filtered) {
          for (const TimeOrder* order : orders) found.total += order->size();
          if (!query.pageToken.empty()) {
            const auto token = index.by_id.find(query.pageToken);
            if (token == index.by_id.end()) return found;
            const TimeKey key{token->second.summary.timestamp, token->second.spot.order};
            if (std::none_of(orders.begin(), orders.end(),
                             [&key](const TimeOrder* order) { return order->contains(key); }))
              return found;
            found.token_found = true;
            after = key;
          }
        }
        using Cursor = TimeOrder::const_reverse_iterator;
        std::vector<std::pair<Cursor, Cursor>> cursors;
        for (const TimeOrder* order : orders) {
          cursors.emplace_back(after ? Cursor(order->lower_bound(*after)) : order->rbegin(),
                               order->rend());
        }
        // Newest first across the orders: the cursor whose next key is the greatest.
        const auto next = [&cursors]() -> const TimeOrder::value_type* {
          std::pair<Cursor, Cursor>* best = nullptr;
          for (auto& cursor : cursors) {
            if (cursor.first != cursor.second &&
                (!best || cursor.first->first > best->first->first))
              best = &cursor;
          }
          return best ? &*best->first++ : nullptr;
        };
        bool started = filtered ? query.pageToken.empty() : true;
        std::size_t start = 0;
        std::size_t walked = 0;
        for (const TimeOrder::value_type* at = next(); at; at = next()) {
          const std::string& id = at->second->first;
          const TaskEntry& entry = at->second->second;
          if (filtered) {
            if (!passes(entry.summary)) continue;
            ++found.total;
            if (!started) {
              if (id == query.pageToken) {
                started = found.token_found = true;
                start = found.total;
              }
              continue;
            }
            if (found.tasks.size() >= limit) continue;
          } else {
            // Past the page, one more task says whether a next page exists.
            if (found.tasks.size() >= limit) {
              ++walked;
              break;
            }
          }
          found.tasks.push_back(
              {&id, {}, entry.spot, entry.rendered_for == render_key ? entry.rendered : nullptr});
        }
        const bool more = filtered ? start + found.tasks.size() < found.total : walked > 0;
        if (!found.tasks.empty() && more) found.next_token = *found.tasks.back().id;
        for (Listed& listed : found.tasks) {
          listed.id_text = *listed.id;
          listed.id = nullptr;
        }
        return found;
      });
  if (page.whole_log) {
    return list_tasks_response_json(
        filter_tasks_visible_to_principal(list_a2a_tasks(path), principal), query,
        protocol_version);
  }
  if (!query.pageToken.empty() && !page.token_found) {
    return {"", "pageToken is invalid or no longer visible."};
  }
  // The lines not rendered yet for this form are read and rendered outside the lock.
  bool rendered_here = false;
  for (Listed& listed : page.tasks) {
    if (listed.rendered) continue;
    std::optional<std::string> line = read_spot(reader, listed.spot);
    if (!line) {
      return list_tasks_response_json(
          filter_tasks_visible_to_principal(list_a2a_tasks(path), principal), query,
          protocol_version);
    }
    listed.rendered = std::make_shared<const std::string>(a2a_task_response_json(
        *line, query.historyLength, query.includeArtifacts, protocol_version));
    rendered_here = true;
  }
  if (rendered_here) {
    const std::lock_guard<std::mutex> lock(index_mutex());
    TaskLogIndex& index = indexes()[path.string()];
    // Kept only while the same lines are the tasks' latest.
    if (index.generation == page.generation) {
      for (const Listed& listed : page.tasks) {
        const auto at = index.by_id.find(listed.id_text);
        if (at == index.by_id.end() || at->second.spot.offset != listed.spot.offset) continue;
        at->second.rendered_for = render_key;
        at->second.rendered = listed.rendered;
      }
    }
  }
  std::vector<std::string_view> bodies;
  bodies.reserve(page.tasks.size());
  for (const Listed& listed : page.tasks) bodies.emplace_back(*listed.rendered);
  return {list_page_json(bodies, page.next_token, page.total, query), ""};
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
