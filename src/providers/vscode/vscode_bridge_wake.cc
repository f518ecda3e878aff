#include "providers/vscode/vscode_bridge_wake.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <thread>

#include "foundation/arguments.h"
#include "foundation/detached_start.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/folder_watch.h"

namespace tamrel {

namespace {

constexpr const char* kNativeWakeUri =
    "vscode://tamrel.tamrel-vscode-native-bridge/execute?command_id=";
constexpr const char* kCopilotWakeUri =
    "vscode://tamrel.tamrel-vscode-copilot-bridge/execute?command_id=";

// Opens the wake URI; false when the opener failed.
bool open_wake_uri(const char* prefix, std::string& diagnostic) {
  // A new random id goes into each URI, so repeated wakes do not carry the same command_id.
  const std::string uri =
      prefix + percent_encode_uri_component("__tamrel_register_bridge_" + random_hex_id());
  BoundedProcessResult opened = shell_open(uri);
  // Appended before the exit code is judged, so a failed open leaves its output in the diagnostic
  // too.
  diagnostic += " bridge_wake_uri=" + uri +
                " bridge_wake_exit_code=" + std::to_string(opened.exit_code) +
                " bridge_wake_output=" + opened.output;
  return opened.exit_code == 0;
}

}  // namespace

// Unset, non-numeric or out-of-range text for int64_t gives the default. Otherwise the leading
// number counts: "+2500" gives 2500, "-5" becomes 0 and "900000" becomes 300000.
int64_t vscode_bridge_wake_timeout_ms() {
  const std::string text = getenv_trimmed("TAMREL_VSCODE_BRIDGE_WAKE_TIMEOUT_MS");
  const char* begin = text.data();
  // std::from_chars does not accept a leading plus sign, so it is stepped over here.
  if (!text.empty() && text[0] == '+') ++begin;
  int64_t value = 0;
  auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end == begin)
    return kVsCodeBridgeWakeDefaultTimeoutMs;
  return std::clamp<int64_t>(value, 0, kVsCodeBridgeWakeDefaultTimeoutMs);
}

bool vscode_bridge_wake_disabled() {
  const std::string value = to_lower_ascii(getenv_trimmed("TAMREL_DISABLE_VSCODE_BRIDGE_WAKE"));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

// Sets wait_word on every return path and leaves the latest registry look in preflight, which
// callers use for their report.
bool wait_for_vscode_native_bridge(const std::string& operation,
                                   const std::string& required_bridge_id, int64_t timeout_ms,
                                   VsCodeNativeBridgePreflight& preflight, std::string& wait_word) {
  using Clock = std::chrono::steady_clock;
  preflight = preflight_vscode_native_bridge(operation, required_bridge_id);
  if (preflight.ready) {
    wait_word = "bridge_wake_wait=ready_before_watch";
    return true;
  }
  // A zero timeout ends here, before the folder is created or a watch is opened.
  if (timeout_ms < 1) {
    wait_word = "bridge_wake_wait=disabled";
    return false;
  }
  const std::filesystem::path folder = vscode_native_bridge_dir();
  std::error_code created;
  // The folder may not exist before the first bridge registers, and the watch below is opened on
  // it. An existing folder is not an error.
  std::filesystem::create_directories(folder, created);
  if (created) {
    wait_word = "bridge_wake_wait=directory_create_failed dir=" + folder.string() +
                " error=" + created.message();
    return false;
  }
  platform::SysError error;
  platform::FolderWatch watch = platform::FolderWatch::open(folder, {}, &error);
  if (!watch.valid()) {
    wait_word = "bridge_wake_wait=watch_create_failed dir=" + folder.string() +
                " error=" + std::to_string(error.code);
    return false;
  }
  // A bridge that registered after the first look but before the watch opened would cause no
  // notification, so the registry is read once more now that changes are being watched.
  preflight = preflight_vscode_native_bridge(operation, required_bridge_id);
  if (preflight.ready) {
    wait_word = "bridge_wake_wait=ready_after_watch_registration";
    return true;
  }
  // One fixed deadline covers all waits, so a stream of unrelated folder changes cannot extend the
  // total time.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    platform::FolderWatchResult waited = watch.wait(deadline);
    if (waited.outcome == platform::FolderWatchOutcome::failed) {
      wait_word = "bridge_wake_wait=watch_failed dir=" + folder.string() +
                  " error=" + std::to_string(waited.error);
      return false;
    }
    // An overflow counts as a change: the registry is read again in full, so lost event details do
    // not matter. Other outcomes end the wait.
    if (waited.outcome != platform::FolderWatchOutcome::changed &&
        waited.outcome != platform::FolderWatchOutcome::overflow) {
      break;
    }
    preflight = preflight_vscode_native_bridge(operation, required_bridge_id);
    if (preflight.ready) {
      wait_word = "bridge_wake_wait=registry_change_notification";
      return true;
    }
  }
  // A last look can still find a ready bridge, so the function may return true while wait_word
  // says timeout.
  preflight = preflight_vscode_native_bridge(operation, required_bridge_id);
  wait_word = "bridge_wake_wait=timeout";
  return preflight.ready;
}

bool wake_vscode_native_bridge(const std::string& operation, const std::string& required_bridge_id,
                               std::string& diagnostic) {
  VsCodeNativeBridgePreflight preflight =
      preflight_vscode_native_bridge(operation, required_bridge_id);
  diagnostic = "bridge_preflight=" + preflight.detail;
  if (preflight.ready) {
    diagnostic += " bridge_preflight_ready=true";
    return true;
  }
  if (vscode_bridge_wake_disabled()) {
    diagnostic += " bridge_wake_skipped=disabled_by_env";
    return false;
  }
  if (!open_wake_uri(kNativeWakeUri, diagnostic)) return false;
  std::string wait_word;
  // The wait refreshes preflight, so the detail appended below describes the state after the wake
  // rather than before it.
  const bool ok = wait_for_vscode_native_bridge(
      operation, required_bridge_id, vscode_bridge_wake_timeout_ms(), preflight, wait_word);
  diagnostic +=
      " " + wait_word + " bridge_wake_result=" + (ok ? "ready " : "not_ready ") + preflight.detail;
  return ok;
}

bool wake_vscode_copilot_bridge(const std::string& operation, std::string& diagnostic,
                                std::chrono::milliseconds poll_interval) {
  using Clock = std::chrono::steady_clock;
  VsCodeCopilotBridgePreflight preflight = preflight_vscode_copilot_bridge(operation);
  diagnostic = "bridge_preflight=" + preflight.detail;
  if (preflight.ready) {
    diagnostic += " bridge_preflight_ready=true";
    return true;
  }
  if (vscode_bridge_wake_disabled()) {
    diagnostic += " bridge_wake_skipped=disabled_by_env";
    return false;
  }
  if (!open_wake_uri(kCopilotWakeUri, diagnostic)) return false;
  const int64_t timeout_ms = vscode_bridge_wake_timeout_ms();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The body runs before the deadline is tested, so even a zero timeout gets one look after the
  // URI was opened.
  do {
    preflight = preflight_vscode_copilot_bridge(operation);
    if (preflight.ready) {
      diagnostic += " bridge_wake_result=ready " + preflight.detail;
      return true;
    }
    if (timeout_ms == 0) break;
    // The sleep is not cut to the time left, so the wait can overrun the deadline by up to about
    // one interval.
    std::this_thread::sleep_for(poll_interval);
  } while (Clock::now() < deadline);
  // This last look only supplies the text: a bridge that turned up now missed its wake.
  preflight = preflight_vscode_copilot_bridge(operation);
  diagnostic += " bridge_wake_result=not_ready " + preflight.detail;
  return false;
}

}  // namespace tamrel
