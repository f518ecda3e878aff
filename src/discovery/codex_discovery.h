// Codex desktop and Codex CLI threads as discovery rows, with their enrollment basis. The stores
// are read in codex_desktop_state.h; titles are judged in codex_titles.h.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "discovery/codex_ipc_probe.h"
#include "discovery/discovery_report.h"
#include "providers/provider_folders.h"

namespace tamrel {

struct CodexDiscoveryOptions {
  CodexIpcProbeOptions probe;
};

std::vector<std::filesystem::path> codex_state_database_candidates();

DiscoveryReport discover_codex_threads(const std::string& target,
                                       const CodexDiscoveryOptions& options = {});
DiscoveryReport discover_codex_cli_threads(const std::string& target);

}  // namespace tamrel
