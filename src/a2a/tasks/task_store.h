// The task log "tasks.jsonl": every version of every A2A task as one appended line of its 1.0
// JSON text, the latest line of an id being the task; the lookups over it and ListTasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "a2a/server/client_registry.h"
#include "a2a/server/server_options.h"
#include "a2a/tasks/task_model.h"

namespace tamrel {

struct A2aListTasksQuery {
  std::string contextId;
  std::string status;
  int32_t pageSize = 50;
  // Where the previous page ended (list_page_token.h), or the id of its last task.
  std::string pageToken;
  std::optional<int32_t> historyLength;
  std::string statusTimestampAfter;
  bool includeArtifacts = false;
};

A2aListTasksQuery init_list_tasks_query();

// The options' tasks_file when set, else <state root>/a2a/tasks.jsonl.
std::filesystem::path a2a_task_log_path(const A2aServerOptions& options);
// One whole line per version, written in one append so concurrent writers never mix lines.
// Throws the folder's filesystem_error, the rendering's error, or
// "could not write A2A task log: <path>".
void append_a2a_task_log(const std::filesystem::path& path, const A2aTaskRecord& record);
// The same for a version already rendered in the 1.0 form (a2a_task_to_json).
void append_a2a_task_log_line(const std::filesystem::path& path, std::string_view task_json);
// Trimmed non-empty lines in file order; a missing file gives none.
std::vector<std::string> read_task_log_lines(const std::filesystem::path& path);
std::optional<std::string> find_a2a_task(const std::filesystem::path& path,
                                         std::string_view task_id);
// The same, and whether that version may still be working at an external A2A agent, as the
// log's index keeps it: a read need not parse the task to know that it is not.
std::optional<std::string> find_a2a_task(const std::filesystem::path& path,
                                         std::string_view task_id,
                                         bool& may_work_at_external_agent);
// The latest line that carries this message id, whatever its task.
std::optional<std::string> find_a2a_task_json_by_message_id(const std::filesystem::path& path,
                                                            std::string_view message_id);
// The same among the lines of other tasks than `other_than_task_id`: an outbound send's own task
// carries the message id of the task it was sent for.
std::optional<std::string> find_other_a2a_task_json_by_message_id(
    const std::filesystem::path& path, std::string_view message_id,
    std::string_view other_than_task_id);
// How far back from the log's end a delivery process looks for the task of a message it was
// handed moments ago, before it indexes the whole log.
inline constexpr std::size_t kRecentTaskLogWindow = 256 * 1024;
struct RecentTaskOfMessage {
  std::optional<std::string> carrier;  // the latest line of another task carrying the message id
  std::optional<std::string> latest;   // the latest line of the carrier's task
  bool whole_log = false;              // the window held the whole log: a miss is the answer
};
// find_other_a2a_task_json_by_message_id, and the carrier's latest version, within the last
// `window` bytes of the log alone: a process that looks once or twice for a task written moments
// ago reads that much, not the whole log. Lines the full parse refuses are no task here either.
RecentTaskOfMessage find_recent_task_of_message(const std::filesystem::path& path,
                                                std::string_view message_id,
                                                std::string_view other_than_task_id,
                                                std::size_t window = kRecentTaskLogWindow);
// Brings this process's index of the log up to date now (a server at its start), so that the
// first lookup does not wait for it; never throws.
void build_a2a_task_index(const std::filesystem::path& path);
// The latest line of every id, the task changed longest ago first.
std::vector<std::string> list_a2a_tasks(const std::filesystem::path& path);

// Filters, newest status time stamp first, one page. Exactly one of (body, error) is
// non-empty; the error is "pageToken is invalid or no longer visible.". A task's place in
// `tasks` stands for its line's place in the log, so this form's tokens hold for the same list.
// `working_at_external_agents`, when given, gets the ids of the page's tasks that are still
// working at an external A2A agent.
std::pair<std::string, std::string> list_tasks_response_json(
    std::vector<std::string> tasks, const A2aListTasksQuery& query,
    std::string_view protocol_version,
    std::vector<std::string>* working_at_external_agents = nullptr);
// The same answer over the tasks `principal` may see, from the index: only the page's lines
// are read. The next page starts where this one ended, whatever has changed since.
std::pair<std::string, std::string> list_visible_tasks_response_json(
    const std::filesystem::path& path, const A2aPrincipal& principal,
    const A2aListTasksQuery& query, std::string_view protocol_version,
    std::vector<std::string>* working_at_external_agents = nullptr);
// This process changes one task at a time: a turn is held from the read of the task's latest
// version (or the check that its id is new) to the append of its next one, so two requests of
// this process never both build on the same version. Other task ids never wait; a blank id
// takes no turn.
class A2aTaskTurn {
 public:
  A2aTaskTurn(const std::filesystem::path& path, std::string_view task_id);
  ~A2aTaskTurn();
  A2aTaskTurn(const A2aTaskTurn&) = delete;
  A2aTaskTurn& operator=(const A2aTaskTurn&) = delete;

 private:
  std::string key_;
};

// Trimmed, lower-cased, one leading "task_state_" removed, "-" as "_".
std::string normalize_task_state_filter(std::string_view state);

}  // namespace tamrel
