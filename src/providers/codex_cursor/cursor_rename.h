// Renaming a Cursor agent chat through the bridge, verified against Cursor's composer headers.
#pragma once

#include <chrono>

#include "providers/codex_cursor/cursor_bridge_command.h"
#include "providers/create_rename_records.h"

namespace tamrel {

inline constexpr int kCursorRenameVerifyAttempts = 15;
inline constexpr std::chrono::milliseconds kCursorRenameVerifyInterval{1000};

struct CursorRenameOptions {
  CursorBridgeCommandOptions bridge;
  int verify_attempts = kCursorRenameVerifyAttempts;
  std::chrono::milliseconds verify_interval = kCursorRenameVerifyInterval;
};

RenameResult rename_cursor_provider(const RenameRequest& request);
RenameResult rename_cursor_provider(const RenameRequest& request,
                                    const CursorRenameOptions& options);

}  // namespace tamrel
