// Sending into and renaming a chat of the running Antigravity editor with "agentapi
// send-message". A send counts only when the program echoes the delivered content byte for
// byte; a rename is the chat message "/rename <name>", proven once the request's session list
// shows the new title.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "providers/create_rename_records.h"
#include "providers/delivery_records.h"

namespace tamrel {

inline constexpr std::chrono::milliseconds kAntigravityRenameWait{200000};
inline constexpr std::chrono::milliseconds kAntigravityRenamePollInterval{500};

struct AntigravityRenameOptions {
  std::chrono::milliseconds wait = kAntigravityRenameWait;
  std::chrono::milliseconds poll_interval = kAntigravityRenamePollInterval;
};

DeliveryResult send_antigravity_message(const DeliveryRequest& request);
DeliveryResult send_antigravity_agentapi_message(const DeliveryRequest& request);
RenameResult rename_antigravity_provider(const RenameRequest& request);
RenameResult rename_antigravity_agentapi_conversation(const RenameRequest& request,
                                                      const AntigravityRenameOptions& options = {});

// The editor's id after a "antigravity:cascade:", ":trajectory:" or ":conversation:" prefix,
// else the whole id; trimmed, possibly empty.
std::string antigravity_recipient_id(const std::string& provider_session_id);

// Lists the sessions until the chat shows under a title that matches `expected_name` or the
// time-out passes. `evidence` gets "verified_display_name=<title>", else
// "last_seen_display_name=" with the last title seen or "[missing]".
std::optional<ProviderSession> wait_for_antigravity_title(
    const ProviderSessionLister& sessions, const std::string& provider_session_id,
    const std::string& expected_name, std::chrono::milliseconds timeout, std::string& evidence,
    std::chrono::milliseconds poll_interval = kAntigravityRenamePollInterval);

}  // namespace tamrel
