// The loader appended to Cursor's agent-exec extension: it starts the installed Tamrel Cursor
// bridge extension inside that extension host, after Cursor's own activation.
#pragma once

#include <string_view>

namespace tamrel {

inline constexpr std::string_view kCursorBridgeLoaderMarker =
    "TAMREL_CURSOR_AGENT_EXEC_BRIDGE_LOADER_V1";
inline constexpr std::string_view kCursorBridgeLoaderLabel = "cursor.agentExec.tamrelBridgeLoader";

// Starts with a line feed and ";(()=>{", holds the marker once and ends with a line feed.
std::string_view cursor_bridge_loader_text();

}  // namespace tamrel
