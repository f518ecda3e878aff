// Creating a Cursor agent chat through the bridge: a warm-up message carrying a six-digit code,
// then enrolment only under the composer UUID that Cursor's own persisted transcript proves.
// The real initial message follows later as an ordinary send.
#pragma once

#include <chrono>
#include <string>

#include "providers/codex_cursor/cursor_bridge_command.h"
#include "providers/codex_cursor/cursor_transcript_inventory.h"
#include "providers/create_rename_records.h"

namespace tamrel {

inline constexpr std::chrono::milliseconds kCursorWarmupTimeout{120000};
inline constexpr std::chrono::milliseconds kCursorWarmupPollInterval{750};

struct CursorCreateOptions {
  CursorBridgeCommandOptions bridge;
  std::chrono::milliseconds warmup_timeout = kCursorWarmupTimeout;
  std::chrono::milliseconds poll_interval = kCursorWarmupPollInterval;
};

CreateResult create_cursor_provider(const CreateRequest& request);
CreateResult create_cursor_provider(const CreateRequest& request,
                                    const CursorCreateOptions& options);
// Six digits from FNV-1a of the request id (else the initial message, else a random id).
std::string make_cursor_warmup_code(const CreateRequest& request);
std::string make_cursor_warmup_message(const std::string& code);
// Inventory passes until the identity is settled or the time-out passes; the last pass with
// " attempts=" and " timeout_ms=" added to its detail.
CursorWarmupInventory wait_for_warmup_persistence(const std::string& marker, FileTime start,
                                                  const std::string& live_composer_id,
                                                  const CursorCreateOptions& options = {});

}  // namespace tamrel
