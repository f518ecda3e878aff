// The result of one provider discovery: the chats found, where the discovery looked,
// what went wrong, and the counts that discovery and the registry merge add to.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tamrel {

// One provider chat as a discovery saw it.
struct DiscoveredAgent {
  std::string display_name;
  // The title the provider's own files give the chat; empty when it has none of its own (the
  // display name is then Tamrel's) or the discovery cannot tell.
  std::string provider_title;
  std::string provider;
  std::string provider_session_id;
  std::string node_id;
  std::string status;
  bool sendable = false;
  bool has_enrollment_proof = false;
  std::string source;
  std::vector<std::string> evidence;
  std::string last_seen_at;
  std::string last_error;
};

struct DiscoveryReport {
  DiscoveryReport() = default;
  DiscoveryReport(std::string provider_key, std::string node) noexcept
      : provider(std::move(provider_key)), node_id(std::move(node)) {}

  std::string provider;
  std::string node_id;
  std::string target;
  std::vector<std::string> searched_locations;
  std::vector<DiscoveredAgent> rows;
  std::vector<std::string> issues;
  std::int32_t evidence_only_matches = 0;
  std::int32_t enrolled = 0;
  std::int32_t updated = 0;
  std::int32_t skipped = 0;
  // Set when a scan stopped early (file limit, failed enumeration); the merge then
  // removes no stale rows, since the missing chats may simply not have been seen.
  bool scan_incomplete = false;
};

}  // namespace tamrel
