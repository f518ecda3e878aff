// The lookups' view of agents.tsv. A process's first few lookups of a file stream it and parse
// only the lines that may hold a key; a process that looks the file up more keeps its text and a
// key table over every row, parsed once and kept while the file stays the same file (device,
// inode, size and times; every commit publishes a new inode). A file changed less than
// kRegistryRecheckWindow before it was read is compared byte for byte before its view is used
// again, since a rewrite in place within one time-stamp tick changes none of those fields.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "registry/agent_record.h"
#include "registry/registry_transaction.h"

namespace tamrel {

// Wide enough for file systems that keep times in whole seconds (or two).
inline constexpr std::chrono::milliseconds kRegistryRecheckWindow{2500};

// Visits, in file order, every row that has one of `keys` as its trimmed id, trimmed session id,
// session id tail, trimmed alias or display-name key (of its name or an alias); other rows may
// be visited too, so callers match exactly. The built-in mailbox row comes last when the file
// lacks it. Throws like load_agents.
void for_each_agent_with_key(const Registry& registry, std::initializer_list<std::string_view> keys,
                             const std::function<void(const AgentRecord&)>& visit);

// Visits, in file order, every row whose provider (trimmed, ASCII lower-cased) is `provider`,
// parsing no line of another provider: the few rows of one provider in a large registry. No
// row when there is no file. Throws like load_agents.
void for_each_agent_of_provider(const Registry& registry, std::string_view provider,
                                const std::function<void(const AgentRecord&)>& visit);

// True when no row of the file has the built-in mailbox's session id (also when there is no
// file). Throws like load_agents.
bool registry_lacks_mailbox_row(const Registry& registry);

// The keys the process's next lookups of this file will use (a command that knows them from its
// arguments): the first of them, or the mailbox check, streams the file once for all of them,
// and the later ones use what that pass kept while the file stays the same file, also one
// changed within kRegistryRecheckWindow (the plan is one send's: its lookups read the file
// once). Replaces any earlier plan; a plan with an empty key plans nothing.
void plan_registry_key_pass(const Registry& registry, std::vector<std::string> keys);

// How many times this process has streamed a registry file for its lookups.
std::size_t registry_streamed_reads();
// The key index beside agents.tsv: a cache of which rows hold which keys, written by every
// commit for the text it published. Lookups use it only while it names the very file they
// opened (device, inode, size and times); a missing, stale or damaged index is ignored and the
// file is streamed instead, so it never changes an answer.
std::filesystem::path registry_key_index_path(const Registry& registry);
// Writes the key index for `text`, the content of the file `published` names; does nothing
// when the index cannot describe it. Never throws; a failed write leaves an index that no
// longer matches.
void write_registry_key_index(const Registry& registry, std::string_view text,
                              const platform::FileIdentity& published);
// How many times this process has answered a lookup from the key index.
std::size_t registry_key_index_reads();

// How many times this process has parsed every row of a registry text for its lookups.
std::size_t registry_index_builds();
// Replaces kRegistryRecheckWindow; tests shorten it to reach the path that trusts the identity.
void set_registry_recheck_window_for_testing(std::chrono::milliseconds window);

}  // namespace tamrel
