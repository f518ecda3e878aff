// The MCP server's own event log "mcp-server.jsonl" and the readiness marker a host may wait for.
#pragma once

#include <filesystem>
#include <string_view>

#include "mcp/host_config.h"

namespace tamrel {

// Appends one event line; `host` adds the host fields. Never throws: a line that cannot be
// written is lost.
void append_mcp_server_log(std::string_view event, const McpHostConfig* host,
                           std::string_view method = {}, std::string_view id_raw = {},
                           std::string_view detail = {});

std::filesystem::path mcp_server_log_path();

// Rewrites the marker atomically when the configuration names one. Never throws.
bool publish_mcp_readiness_marker(const McpHostConfig& config);

}  // namespace tamrel
