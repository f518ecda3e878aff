// The "antigravity_cli" provider edges: a send that resumes one `agy` conversation and reads
// the reply's outcome from the operation journal, a create that a detached worker finishes, and
// a rename that rewrites `agy`'s annotation file and the registry row together.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/process_run.h"
#include "platform/locks.h"
#include "providers/create_rename_records.h"
#include "providers/delivery_records.h"

namespace tamrel {

inline constexpr std::chrono::seconds kAntigravityCliRegistryDeadline{30};

// The bounds and the program identity of the edges; tests shorten the waits and name the
// program that in-process tests stand for.
struct AntigravityCliOptions {
  std::chrono::milliseconds ownership_wait = platform::kNamedMutexWait;
  std::chrono::milliseconds registry_deadline = kAntigravityCliRegistryDeadline;
  // The running program: the MCP entry must launch it, and the create start runs it as the
  // worker. Unset, the program's own executable.
  std::optional<std::filesystem::path> own_program;
};

std::filesystem::path antigravity_cli_own_program(const AntigravityCliOptions& options);
// What every `agy` run adds to its environment, so that the MCP server it starts attributes
// its calls to the operation.
EnvironmentOverrides antigravity_cli_run_environment(const std::string& operation_id);

DeliveryResult send_antigravity_cli_message(const DeliveryRequest& request);
DeliveryResult send_antigravity_cli_message(const DeliveryRequest& request,
                                            const AntigravityCliOptions& options);
CreateResult create_antigravity_cli_agent(const CreateRequest& request);
CreateResult create_antigravity_cli_agent(const CreateRequest& request,
                                          const AntigravityCliOptions& options);
RenameResult rename_antigravity_cli_provider(const RenameRequest& request);
RenameResult rename_antigravity_cli_provider(const RenameRequest& request,
                                             const AntigravityCliOptions& options);

// The "antigravity-cli-create-worker" command; `args` are the words after the command word.
// Exit codes: 0 done or reply pending, 1 bad request or set-up, 2 no conversation identified,
// 3 workspace not recorded, 4 title not verified, 5 not enrolled, 6 partly failed.
int run_antigravity_cli_create_worker(const std::vector<std::string>& args);
int run_antigravity_cli_create_worker(const std::vector<std::string>& args,
                                      const AntigravityCliOptions& options);
// The UUID-named ".db" files in `agy`'s conversations folder now.
std::set<std::string> collect_antigravity_cli_conversation_baseline();

}  // namespace tamrel
