#include "mcp/server.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "a2a/server/jsonrpc.h"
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

namespace {

struct McpInput {
  std::string text;
  bool framed = false;
  std::string id;  // JSON text; "null" for a message without one
};

// What the reading thread hands the handling one.
struct McpInbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<McpInput> messages;
  bool ended = false;
  std::string input_error;  // set with `ended` when the input broke
  // The id (JSON text) of the request being handled, while one is, and a count of the requests
  // taken, which tells one running request from the next.
  std::optional<std::string> running;
  std::uint64_t generation = 0;
  std::condition_variable finished;
};

// The id of a request as its answer repeats it; empty without one.
std::string request_id_text(const nlohmann::json& document, std::string_view text,
                            const char* member = "id") {
  const auto found = document.find(member);
  return found == document.end() ? std::string() : jsonrpc_exact_id_json(&*found, text);
}

// The id of a queued message, for noting which request runs; "null" for one without an id, so
// that a cancellation naming nothing matches nothing.
std::string running_id_of(const std::string& text) {
  const std::optional<nlohmann::json> document = parse_untrusted_json(text);
  if (!document || !document->is_object()) return "null";
  const std::string id = request_id_text(*document, text);
  return id.empty() ? "null" : id;
}

// A cancellation withholds the running request's answer, or drops the request if it still waits.
void cancel_request(const nlohmann::json& document, std::string_view text, McpInbox& inbox,
                    const McpHostConfig& config) {
  const auto params = document.find("params");
  if (params == document.end() || !params->is_object()) return;
  const std::string cancelled = request_id_text(*params, text, "requestId");
  if (cancelled.empty() || cancelled == "null") return;
  std::string found = "none";
  if (inbox.running == cancelled) {
    cancel_mcp_reply(cancelled);
    found = "running";
  }
  for (auto it = inbox.messages.begin(); it != inbox.messages.end();) {
    if (it->id != cancelled) {
      ++it;
      continue;
    }
    it = inbox.messages.erase(it);
    found = "waiting";
  }
  append_mcp_server_log("request_cancelled", &config, "", cancelled, "found=" + found);
}

// A ping read while a request runs longer than `ping_wait` is answered beside it: a host that
// pings for liveness would otherwise end the server behind a slow tool call. One that runs
// shorter is waited for, so that answers keep the order of their requests.
void answer_ping_beside(const McpInput& input, McpInbox& inbox, const McpHostConfig& config) {
  set_current_request_framed(input.framed);
  append_mcp_server_log("message_received", &config, "", "",
                        "bytes=" + std::to_string(input.text.size()) +
                            " framed=" + (input.framed ? "true" : "false") +
                            " answered_beside=" + *inbox.running);
  try {
    handle_mcp_request(input.text, config);
  } catch (const std::exception& e) {
    append_mcp_server_log("request_failed", &config, "ping", "", e.what());
  }
}

void read_mcp_input(std::istream& in, McpInbox& inbox, const McpHostConfig& config,
                    std::chrono::milliseconds ping_wait) {
  McpInput input;
  for (;;) {
    std::string error;
    bool more = false;
    try {
      more = read_mcp_message(in, input.text, input.framed);
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::unique_lock lock(inbox.mutex);
    if (!more) {
      inbox.ended = true;
      inbox.input_error = std::move(error);
      inbox.arrived.notify_one();
      return;
    }
    if (inbox.running) {
      const std::optional<nlohmann::json> document = parse_untrusted_json(input.text);
      const std::string method =
          document && document->is_object() ? json_member_text(*document, "method") : "";
      if (method == "notifications/cancelled") {
        cancel_request(*document, input.text, inbox, config);
        continue;
      }
      const std::string id = method == "ping" ? request_id_text(*document, input.text) : "";
      if (!id.empty() && is_valid_jsonrpc_id_text(id)) {
        const std::uint64_t running = inbox.generation;
        const bool still = !inbox.finished.wait_for(lock, ping_wait, [&inbox, running] {
          return !inbox.running || inbox.generation != running;
        });
        if (still) {
          answer_ping_beside(input, inbox, config);
          continue;
        }
      }
    }
    input.id = running_id_of(input.text);
    inbox.messages.push_back(std::move(input));
    input = McpInput();
    inbox.arrived.notify_one();
  }
}

}  // namespace

int serve_mcp_input(std::istream& in, const McpHostConfig& config,
                    const std::function<void(const std::string&)>& handle,
                    std::chrono::milliseconds ping_wait) {
  McpInbox inbox;
  std::jthread reader(
      [&in, &inbox, &config, ping_wait] { read_mcp_input(in, inbox, config, ping_wait); });
  for (;;) {
    McpInput input;
    {
      std::unique_lock lock(inbox.mutex);
      inbox.arrived.wait(lock, [&inbox] { return inbox.ended || !inbox.messages.empty(); });
      if (inbox.messages.empty()) {
        if (!inbox.input_error.empty()) {
          append_mcp_server_log("input_error", &config, "", "", inbox.input_error);
          std::cerr << "Tamrel MCP input error: " << inbox.input_error << '\n';
          return 1;
        }
        append_mcp_server_log("stdin_closed", &config);
        append_mcp_server_log("process_exit", &config, "", "", "exit_code=0");
        return 0;
      }
      input = std::move(inbox.messages.front());
      inbox.messages.pop_front();
      // Taken and marked running at once, so that a ping read now is answered beside it.
      if (!trim_ascii(input.text).empty()) {
        inbox.running = input.id;
        ++inbox.generation;
      }
    }
    const std::string& text = input.text;
    if (trim_ascii(text).empty()) {
      append_mcp_server_log("empty_message_skipped", &config);
      continue;
    }
    set_current_request_framed(input.framed);
    append_mcp_server_log(
        "message_received", &config, "", "",
        "bytes=" + std::to_string(text.size()) + " framed=" + (input.framed ? "true" : "false"));
    try {
      handle(text);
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
    const std::lock_guard lock(inbox.mutex);
    inbox.running.reset();
    cancel_mcp_reply({});
    inbox.finished.notify_all();
  }
}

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

  // The streams' own buffers, taken now: a tool command run in-process redirects std::cin and
  // std::cout to its own while the reading thread goes on reading and answering.
  std::istream input(std::cin.rdbuf());
  set_mcp_output(std::cout.rdbuf());
  struct OutputReset {
    ~OutputReset() { set_mcp_output(nullptr); }
  } reset;
  return serve_mcp_input(input, config,
                         [&config](const std::string& text) { handle_mcp_request(text, config); });
}

}  // namespace tamrel
