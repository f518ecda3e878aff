#include "a2a/tasks/task_store.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>

#include "a2a/tasks/jsonl_file.h"
#include "foundation/directory_tree.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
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
  if (platform::append_line(path, line)) {
    throw std::runtime_error("could not write A2A task log: " + path.string());
  }
}

std::vector<std::string> read_task_log_lines(const std::filesystem::path& path) {
  return read_jsonl_lines(path);
}

std::optional<std::string> find_a2a_task(const std::filesystem::path& path,
                                         std::string_view task_id) {
  const std::string wanted = trim_ascii(std::string(task_id));
  if (wanted.empty()) return std::nullopt;
  std::optional<std::string> found;
  for (std::string& line : read_task_log_lines(path)) {
    if (json_string_field(line, "id") == wanted) found = std::move(line);
  }
  return found;
}

std::optional<std::string> find_a2a_task_json_by_message_id(const std::filesystem::path& path,
                                                            std::string_view message_id) {
  const std::string wanted = trim_ascii(std::string(message_id));
  if (wanted.empty()) return std::nullopt;
  std::optional<std::string> found;
  for (std::string& line : read_task_log_lines(path)) {
    const std::optional<A2aTaskRecord> record = parse_a2a_task_record(line);
    if (record && record->message_id == wanted) found = std::move(line);
  }
  return found;
}

std::vector<std::string> list_a2a_tasks(const std::filesystem::path& path) {
  // Position of each id's latest line; ordering by it gives the change order.
  std::map<std::string, std::pair<std::size_t, std::string>> latest;
  std::size_t position = 0;
  for (std::string& line : read_task_log_lines(path)) {
    std::string id = json_string_field(line, "id");
    if (trim_ascii(id).empty()) continue;
    latest[std::move(id)] = {position++, std::move(line)};
  }
  std::vector<std::pair<std::size_t, std::string>> ordered;
  ordered.reserve(latest.size());
  for (auto& [id, entry] : latest) ordered.push_back(std::move(entry));
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> tasks;
  tasks.reserve(ordered.size());
  for (auto& entry : ordered) tasks.push_back(std::move(entry.second));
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

  std::string body = "{\"tasks\":[";
  for (std::size_t i = start; i < end; ++i) {
    if (i > start) body += ",";
    body += a2a_task_response_json(kept[i].second, query.historyLength, query.includeArtifacts,
                                   protocol_version);
  }
  body += "],\"nextPageToken\":\"" + json_escape(next_token) +
          "\",\"pageSize\":" + std::to_string(query.pageSize) +
          ",\"totalSize\":" + std::to_string(total) + "}";
  return {body, ""};
}

std::string normalize_task_state_filter(std::string_view state) {
  std::string word = to_lower_ascii(trim_ascii(std::string(state)));
  constexpr std::string_view kPrefix = "task_state_";
  if (word.starts_with(kPrefix)) word.erase(0, kPrefix.size());
  std::replace(word.begin(), word.end(), '-', '_');
  return word;
}

}  // namespace tamrel
