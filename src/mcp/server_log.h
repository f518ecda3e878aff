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

// While held, lines are kept in their order and written together by the release, in one write
// under one lock: the start's lines cost one append instead of one each. Hold only for a short
// stretch that ends before anything a host can see (an answer, the readiness marker).
void hold_mcp_server_log();
void release_mcp_server_log();

// Holds the log for its scope.
struct McpServerLogHold {
  McpServerLogHold() { hold_mcp_server_log(); }
  ~McpServerLogHold() { release_mcp_server_log(); }
  McpServerLogHold(const McpServerLogHold&) = delete;
  McpServerLogHold& operator=(const McpServerLogHold&) = delete;
};

// Rewrites the marker atomically when the configuration names one. Never throws.
bool publish_mcp_readiness_marker(const McpHostConfig& config);

}  // namespace tamrel
