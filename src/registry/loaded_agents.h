// The agent rows of the registry file last loaded, shared by every later load of the same file:
// kept while the file's device, inode, size and modification times stay the same, and only for
// a file last modified well before it was read, so that a rewrite within the same time stamp
// cannot pass for the text that was read.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "registry/agent_record.h"
#include "registry/registry_transaction.h"

namespace tamrel {

// File systems keep modification times in ticks of up to two seconds.
inline constexpr std::chrono::seconds kRegistrySettledAge{2};

// Every reader of a registry file counts its open here (see registry_file_reads).
void count_registry_file_read();

// load_agents without the copy; throws as it does.
std::shared_ptr<const std::vector<AgentRecord>> load_agents_shared(const Registry& registry);

}  // namespace tamrel
