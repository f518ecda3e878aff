// The agent rows of the registry file last loaded, shared by every later load of the same text.
// A file last changed well before it was read is trusted by its device, inode, size and times
// alone. One changed more recently is compared with the kept text again at each load, since a
// rewrite within the same time stamp changes none of those, unless a watch the process took
// on it shows no change since the last comparison; its rows are parsed again only when its
// bytes differ from the kept snapshot's.
#pragma once

#include <chrono>
#include <vector>

#include "foundation/shared_snapshot.h"
#include "registry/agent_record.h"
#include "registry/registry_transaction.h"

namespace tamrel {

// File systems keep modification times in ticks of up to two seconds.
inline constexpr std::chrono::seconds kRegistrySettledAge{2};

using AgentRows = SharedSnapshot<std::vector<AgentRecord>>;

// Every reader of a registry file counts its open here (see registry_file_reads).
void count_registry_file_read();

// load_agents without the copy; throws as it does. The same rows object for as long as the
// file holds the same bytes.
AgentRows load_agents_shared(const Registry& registry);

}  // namespace tamrel
