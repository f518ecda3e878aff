#include "discovery/discovery_entries.h"

namespace tamrel {

const std::vector<DiscoveryEntry>& local_discovery_entries() {
  static const std::vector<DiscoveryEntry> entries;
  return entries;
}

const DiscoveryEntry* find_discovery_entry(const std::string& provider) {
  for (const DiscoveryEntry& entry : local_discovery_entries()) {
    if (provider == entry.provider) return &entry;
  }
  return nullptr;
}

}  // namespace tamrel
