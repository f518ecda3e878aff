/*
 * Sends a rename through the Cursor bridge, then polls the composer headers until the new title
 * shows there. The bridge's answer fills the delivery fields, and the polling decides
 * verification_state separately, so a rename can be accepted and still end unverified.
 */
#include "providers/codex_cursor/cursor_rename.h"

#include <thread>

#include "foundation/text.h"
#include "providers/codex_cursor/cursor_bridge_choice.h"
#include "providers/codex_cursor/cursor_composer_headers.h"

namespace tamrel {

RenameResult rename_cursor_provider(const RenameRequest& request) {
  return rename_cursor_provider(request, {});
}

RenameResult rename_cursor_provider(const RenameRequest& request,
                                    const CursorRenameOptions& options) {
  const DeliveryResult delivery = run_cursor_bridge_command(
      "rename_cursor_composer", request.target, "", request.new_name, "", "", "", options.bridge);
  RenameResult result;
  result.provider = "cursor";
  result.state = delivery.state;
  result.accepted = delivery.accepted;
  result.method_used = delivery.method_used;
  result.evidence = delivery.evidence;
  result.error = delivery.error;
  result.requested_name = request.new_name;
  // A refused command returns before any polling, with verification_state left empty.
  if (!delivery.accepted) return result;

  const std::string composer = composer_id_from_session_id(request.target.provider_session_id);
  std::string detail;
  for (int attempt = 1; attempt <= options.verify_attempts; ++attempt) {
    // Cleared on each attempt, so an error from an earlier read does not outlive a later good one.
    detail.clear();
    const std::vector<CursorComposerHeader> headers = read_cursor_composer_headers(detail);
    if (detail.empty()) {
      if (auto header = find_composer_header(headers, composer)) {
        result.verified_provider_title = header->title;
        if (header->title == request.new_name) {
          result.verification_state = "verified";
          result.agent = request.target;
          result.agent.display_name = header->title;
          result.agent.provider = "cursor";
          result.agent.provider_session_id = request.target.provider_session_id;
          result.agent.source = "cursor_bridge_rename+cursor_composer_headers";
          result.agent.last_verified_at = utc_timestamp();
          result.evidence += " verified_title=" + header->title;
          return result;
        }
      }
    }
    // The wait follows the last failed attempt too: the default 15 attempts at 1000 ms sleep about
    // 15 seconds in all before the answer is "unverified".
    std::this_thread::sleep_for(options.verify_interval);
  }
  result.verification_state = "unverified";
  // Only the last read's error replaces the bridge's; accepted and state stay as the bridge gave
  // them.
  if (!detail.empty()) result.error = detail;
  return result;
}

}  // namespace tamrel
