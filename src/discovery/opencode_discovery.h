// Discovery of OpenCode CLI sessions by asking the tool for its session list.
#pragma once

#include <cstdint>
#include <string>

#include "discovery/discovery_report.h"

namespace tamrel {

inline constexpr std::int64_t kOpenCodeListTimeoutMs = 15000;

DiscoveryReport discover_opencode_cli_sessions(const std::string& target);

}  // namespace tamrel
