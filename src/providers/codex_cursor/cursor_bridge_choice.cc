/*
 * Selects the Cursor bridge that should carry out a command. choose_cursor_bridge reads the
 * registered records, keeps the eligible ones whose host process still runs, prefers those showing
 * the target's composer and settles the rest by the latest registration. A record can outlive its
 * host and the pid can pass to another process, so the start time is compared as well. A reason
 * text goes with each outcome, whether a bridge was chosen or not.
 */
#include "providers/codex_cursor/cursor_bridge_choice.h"

#include <algorithm>
#include <limits>

#include "foundation/text.h"
#include "platform/process.h"

namespace tamrel {

namespace {

constexpr const char* kComposerPrefix = "cursor:composer:";
// Must equal the length of kComposerPrefix, as it is used both to compare the prefix and to cut it
// off.
constexpr std::size_t kComposerPrefixBytes = 16;
constexpr uint64_t kLargestProcessId = 4294967295ull;

// A record without the surface name still counts when it has no workspace URI and carries the
// empty window's exact name. handled_result in cursor_bridge_command.cc applies the same rule to
// answers.
bool is_eligible(const CursorBridgeRecord& bridge) {
  return bridge.surface == "cursor_agent_window" ||
         (bridge.workspace_uri.empty() && bridge.workspace_name == "Cursor Empty Window");
}

}  // namespace

std::string composer_id_from_session_id(const std::string& provider_session_id) {
  std::string trimmed = trim_ascii(provider_session_id);
  if (trimmed.compare(0, kComposerPrefixBytes, kComposerPrefix) != 0) return {};
  return trimmed.substr(kComposerPrefixBytes);
}

std::string cursor_session_id_from_composer(const std::string& composer_id) {
  // Expects the bare id: a value that already has the prefix would get it twice, and an empty one
  // gives the prefix alone.
  return kComposerPrefix + trim_ascii(composer_id);
}

bool cursor_bridge_host_is_live(const CursorBridgeRecord& bridge) {
  const uint64_t pid = bridge.extension_host_process_id;
  // A zero pid or start time cannot be checked against a process, so such a record counts as not
  // live.
  if (pid == 0 || pid > kLargestProcessId || bridge.extension_host_started_at_unix_ms == 0) {
    return false;
  }
  // pid_t is signed 32-bit here; ids above its range name no process.
  if (pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  platform::PidHandle handle = platform::PidHandle::open(static_cast<pid_t>(pid));
  if (!handle.valid() || !handle.running()) return false;
  std::optional<uint64_t> started =
      platform::process_creation_time_unix_ms(static_cast<pid_t>(pid));
  if (!started) return false;
  const uint64_t registered = bridge.extension_host_started_at_unix_ms;
  // The smaller value is taken from the larger because unsigned subtraction would wrap. A
  // difference of 10000 ms still passes; 10001 does not.
  const uint64_t difference = *started > registered ? *started - registered : registered - *started;
  return difference <= kCursorBridgeStartToleranceMs;
}

bool cursor_bridge_supports_queued_watch(const CursorBridgeRecord& bridge) {
  return bridge.command_watcher_active &&
         bridge.capabilities.find("\"queued_command_watch_v1\"") != std::string::npos &&
         cursor_bridge_host_is_live(bridge);
}

bool cursor_bridge_shows_composer(const CursorBridgeRecord& bridge,
                                  const std::string& composer_id) {
  const std::string id = trim_ascii(composer_id);
  // An empty id would be found in any list of selected ids, so every bridge would seem to show it.
  if (id.empty()) return false;
  return bridge.active_composer_id == id ||
         bridge.selected_composer_ids.find(id) != std::string::npos;
}

CursorBridgeRecord newest_cursor_bridge(const std::vector<CursorBridgeRecord>& bridges) {
  return *std::max_element(bridges.begin(), bridges.end(),
                           [](const CursorBridgeRecord& a, const CursorBridgeRecord& b) {
                             // Compares as text, which follows time only while all records write
                             // it in one sortable format. Among equals the first in the list wins.
                             return a.registered_at < b.registered_at;
                           });
}

CursorBridgeChoice choose_cursor_bridge(const std::string& operation, const AgentRecord& target) {
  const std::vector<CursorBridgeRecord> bridges = read_cursor_bridges();
  if (bridges.empty()) return {std::nullopt, "no_cursor_bridge_registered"};
  std::vector<CursorBridgeRecord> live;
  std::size_t stale = 0;
  for (const CursorBridgeRecord& bridge : bridges) {
    if (!is_eligible(bridge)) continue;
    if (cursor_bridge_host_is_live(bridge)) {
      live.push_back(bridge);
    } else {
      // Counts only eligible records, so the reason below can tell windows whose host is gone from
      // having no agent window registered at all.
      ++stale;
    }
  }
  if (live.empty()) {
    if (stale > 0) {
      return {std::nullopt, "no_live_cursor_agent_window_bridge_registered stale_or_unverifiable=" +
                                std::to_string(stale)};
    }
    return {std::nullopt, "no_cursor_agent_window_bridge_registered"};
  }
  const std::string composer = composer_id_from_session_id(target.provider_session_id);
  // A target without a composer id, such as one still to be created, skips this preference.
  if (!composer.empty()) {
    std::vector<CursorBridgeRecord> showing;
    for (const CursorBridgeRecord& bridge : live) {
      if (cursor_bridge_shows_composer(bridge, composer)) showing.push_back(bridge);
    }
    if (!showing.empty()) {
      return {newest_cursor_bridge(showing),
              "selected_agent_window_bridge_with_active_or_selected_composer"};
    }
  }
  // The only live bridge is taken even when it does not show the composer.
  if (live.size() == 1) return {live.front(), "selected_only_agent_window_bridge"};
  // The operation changes only the reason text; the bridge picked is the same.
  return {newest_cursor_bridge(live), operation == "create_cursor_composer"
                                          ? "selected_newest_agent_window_bridge_for_create"
                                          : "selected_newest_agent_window_bridge_without_"
                                            "active_composer_match"};
}

}  // namespace tamrel
