/*
 * Connects to the desktop app, initializes the session and requests the thread's history, each
 * step only if the previous one succeeded; a blank id answers false without connecting, and error
 * texts are discarded.
 */
#include "discovery/codex_ipc_probe.h"

#include "foundation/text.h"

namespace tamrel {

bool probe_codex_desktop_ipc(const std::string& thread_id, const CodexIpcProbeOptions& options) {
  const std::string id = trim_ascii(thread_id);
  if (id.empty()) return false;
  CodexDesktopIpcOptions ipc;
  ipc.socket_path = options.socket_path;
  ipc.connect_window = options.connect_window;
  ipc.busy_retry = options.busy_retry;
  ipc.client_type = "tamrel-discovery";
  std::string error;
  CodexDesktopIpcClient client = connect_codex_desktop_ipc(ipc, error);
  return client.connected && initialize_codex_desktop_ipc(client, options.response_wait, error) &&
         load_complete_history(client, id, options.response_wait, error);
}

}  // namespace tamrel
