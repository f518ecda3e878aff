// Import of an external A2A agent: its parsed Agent Card becomes one registry row of provider
// "a2a" whose aliases carry the card's A2A settings, and each import leaves one line in
// "external-agent-cards.jsonl".
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "registry/agent_record.h"
#include "registry/registry_transaction.h"
#include "remote/agent_card.h"

namespace tamrel {

struct A2aExternalImportResult {
  bool imported = false;
  // Set as soon as an existing row is found, so it can be true while the import failed.
  bool updated = false;
  AgentRecord agent;
  A2aExternalAgentCard card;
  std::string error;
};

// How long an import waits for the registry lock.
inline constexpr std::chrono::milliseconds kA2aImportRegistryWait{30000};
inline constexpr std::uintmax_t kExternalAgentCardLogMaxBytes = 10485760;

// Throws only the log folder's filesystem_error; every other failure is in the result.
// `display_name` may be blank: the card's name is used.
A2aExternalImportResult import_a2a_external_agent_card(
    const Registry& registry, const A2aExternalAgentCard& card,
    const std::filesystem::path& log_path, const std::string& display_name,
    std::chrono::milliseconds registry_wait = kA2aImportRegistryWait);

// Lower-case ASCII letters, digits, "-", "." and "_"; every other run becomes one "-";
// "agent" when nothing is left.
std::string a2a_agent_slug(const std::string& text);
// One line of the import log; an empty path writes nothing, a failed open or write is ignored.
void append_external_agent_card_event(const std::filesystem::path& log_path,
                                      const A2aExternalAgentCard& card, const AgentRecord& row);

}  // namespace tamrel
