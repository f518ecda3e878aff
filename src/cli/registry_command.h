// "tamrel registry": manual writes of the agent and node registries, and the upserts that other
// commands share.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments.h"
#include "registry/agent_record.h"
#include "registry/node_registry.h"

namespace tamrel {

// How long a command waits for a registry lock before it gives up.
inline constexpr std::chrono::seconds kRegistryCommandLockWait{30};

int run_registry(const Arguments& args);
// Inserts the row or merges it into the row of the same provider session; prints the report.
// Returns 0 or 1.
int upsert_agent_record(const AgentRecord& record, const std::string& verb, bool promote_name);
void merge_agent_record(AgentRecord& stored, const AgentRecord& incoming, bool promote_name);
// Replaces the node of the same id whole, or appends it; prints the report. Returns 0.
int upsert_node_record(const NodeRecord& record, const std::string& verb);

// Runs one nodes transaction under the lock; a failed one throws with the registry's message.
void mutate_nodes_or_throw(const std::filesystem::path& path, const NodesMutation& callback);

// The node row of "registry add-node" and "node add" before its checks; `ssh_user` is the
// caller's reading of its user options.
// `secret_error` is the refusal text when the access token file cannot be read.
NodeRecord node_record_from_arguments(const Arguments& args, const std::string& ssh_user,
                                      std::string& secret_error);
// The options node_record_from_arguments reads, for the commands' option checks.
std::vector<std::string_view> node_record_options();
// The "Node not added: " line for a row that may not be stored; empty when it may.
std::string node_add_refusal(const NodeRecord& record);

}  // namespace tamrel
