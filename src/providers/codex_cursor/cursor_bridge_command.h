// One operation on a Cursor agent chat through the bridge: checks, bridge choice, the command
// file, the wake (URI or the bridge's own watcher), the bounded result wait, the cancellation of
// an unanswered command and the judgement of the answer. Send is a thin entry on top.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "providers/delivery_records.h"
#include "registry/agent_record.h"

namespace tamrel {

// How long past the command's own time-out the adapter waits for the result file.
inline constexpr int64_t kCursorBridgeResultGraceMs = 5000;

struct CursorBridgeCommandOptions {
  // The extra wait after "timeout_ms" for the result file; tests shorten it.
  int64_t result_grace_ms = kCursorBridgeResultGraceMs;
  // When set, replaces the command's own timeout_ms in the wait only (not in the file).
  std::optional<int64_t> result_wait_ms;
  // The result wait; tests replace it to land a result just after a wait ran out.
  std::function<bool(const std::filesystem::path&, int64_t, std::string&)> wait_for_result;
};

DeliveryResult run_cursor_bridge_command(const std::string& operation, const AgentRecord& target,
                                         const std::string& message,
                                         const std::string& requested_name,
                                         const std::string& requested_delivery_method,
                                         const std::string& message_role,
                                         const std::string& correlation_code,
                                         const CursorBridgeCommandOptions& options = {});

DeliveryResult send_to_cursor_provider(const DeliveryRequest& request);

// The canonical method for a letter, "method-x", "method_x" or canonical name; nullopt else.
std::optional<std::string> parse_cursor_delivery_method(const std::string& text);
std::vector<std::string> default_cursor_delivery_methods();

}  // namespace tamrel
