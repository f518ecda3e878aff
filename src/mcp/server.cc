#include "mcp/server.h"

#include <iostream>

#include "foundation/json_text.h"
#include "foundation/jsonrpc_id.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "mcp/framing.h"
#include "mcp/host_config.h"
#include "mcp/request.h"
#include "mcp/server_log.h"
#include "mcp/tools.h"
#include "registry/builtin_mailbox.h"
#include "registry/registry_transaction.h"

namespace tamrel {

int run_mcp_server(const std::vector<std::string>& args) {
  append_mcp_server_log("process_entry", nullptr, "", "", "argc=" + std::to_string(args.size()));
  // Standard streams carry bytes unchanged on this platform: nothing to switch.
  const McpHostConfig config = resolve_mcp_host_config(args);
  append_mcp_server_log("host_config_resolved", &config);
  try {
    ensure_state_directories();
    Registry registry(agents_registry_path());
    ensure_builtin_mailbox_agent(registry);
  } catch (const std::exception& e) {
    append_mcp_server_log("state_directories_failed", &config, "", "", e.what());
    std::cerr << "tamrel error: " << e.what() << "\n";
    return 1;
  }
  append_mcp_server_log("state_directories_ready", &config);

  std::string text;
  bool framed = false;
  while (true) {
    try {
      if (!read_mcp_message(std::cin, text, framed)) {
        append_mcp_server_log("stdin_closed", &config);
        append_mcp_server_log("process_exit", &config, "", "", "exit_code=0");
        return 0;
      }
    } catch (const std::exception& e) {
      append_mcp_server_log("input_error", &config, "", "", e.what());
      std::cerr << "Tamrel MCP input error: " << e.what() << '\n';
      return 1;
    }
    if (trim_ascii(text).empty()) {
      append_mcp_server_log("empty_message_skipped", &config);
      continue;
    }
    set_current_request_framed(framed);
    append_mcp_server_log(
        "message_received", &config, "", "",
        "bytes=" + std::to_string(text.size()) + " framed=" + (framed ? "true" : "false"));
    try {
      handle_mcp_request(text, config);
    } catch (const std::exception& e) {
      std::string id = json_string_member_or_empty(text, "id");
      if (!id.empty()) {
        const std::optional<nlohmann::json> document = parse_untrusted_json(text);
        if (document && document->is_object() && document->contains("id")) {
          id = jsonrpc_exact_id_json(&document->at("id"), text);
        }
      }
      append_mcp_server_log("request_failed", &config, "", id, e.what());
      send_mcp_error(id, -32603, e.what());
    }
  }
}

}  // namespace tamrel
