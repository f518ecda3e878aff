#include "mcp/server.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "a2a/server/jsonrpc.h"
#include "foundation/json_text.h"
#include "foundation/jsonrpc_id.h"
#include "foundation/request_cancellation.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "mcp/framing.h"
#include "mcp/host_config.h"
#include "mcp/request.h"
#include "mcp/server_log.h"
#include "mcp/tools.h"
#include "platform/wait.h"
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
  // The id (JSON text) of the request being handled, while one is, and what stops its work.
  std::optional<std::string> running;
  std::stop_source running_stop;
};

// The id of a request as its answer repeats it; empty without one.
std::string request_id_text(const nlohmann::json& document, std::string_view text,
                            const char* member = "id") {
  const auto found = document.find(member);
  return found == document.end() ? std::string() : jsonrpc_exact_id_json(&*found, text);
}

// The id of a queued message, for noting which request runs; "null" for one without an id, so
// that a cancellation naming nothing matches nothing.
std::string running_id_of(const std::optional<nlohmann::json>& document, std::string_view text) {
  if (!document || !document->is_object()) return "null";
  const std::string id = request_id_text(*document, text);
  return id.empty() ? "null" : id;
}

// A cancellation withholds the running request's answer and stops its work (child processes
// and waits end), or drops the request if it still waits.
void cancel_request(const nlohmann::json& document, std::string_view text, McpInbox& inbox,
                    const McpHostConfig& config) {
  const auto params = document.find("params");
  if (params == document.end() || !params->is_object()) return;
  const std::string cancelled = request_id_text(*params, text, "requestId");
  if (cancelled.empty() || cancelled == "null") return;
  std::string found = "none";
  if (inbox.running == cancelled) {
    cancel_mcp_reply(cancelled);
    inbox.running_stop.request_stop();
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

// A ping is answered as soon as it is read, whatever runs or waits: a host that pings for
// liveness would otherwise end the server behind a slow tool call.
void answer_ping_at_once(const McpInput& input, const McpInbox& inbox,
                         const McpHostConfig& config) {
  set_current_request_framed(input.framed);
  std::string detail =
      "bytes=" + std::to_string(input.text.size()) + " framed=" + (input.framed ? "true" : "false");
  if (inbox.running) detail += " answered_beside=" + *inbox.running;
  if (!inbox.messages.empty()) detail += " ahead_of=" + std::to_string(inbox.messages.size());
  append_mcp_server_log("message_received", &config, "", "", detail);
  try {
    handle_mcp_request(input.text, config);
  } catch (const std::exception& e) {
    append_mcp_server_log("request_failed", &config, "ping", "", e.what());
  }
}

// The next message into `input`; false at the end of input, with `error` set when it broke.
bool read_next_message(std::istream& in, McpInput& input, std::string& error) {
  try {
    return read_mcp_message(in, input.text, input.framed);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

void read_mcp_input(std::istream& in, McpInbox& inbox, const McpHostConfig& config) {
  McpInput input;
  for (;;) {
    std::string error;
    const bool more = read_next_message(in, input, error);
    const std::optional<nlohmann::json> document =
        more ? parse_untrusted_json(input.text) : std::nullopt;
    const std::string method =
        document && document->is_object() ? json_member_text(*document, "method") : "";
    const std::lock_guard lock(inbox.mutex);
    if (!more) {
      inbox.ended = true;
      inbox.input_error = std::move(error);
      inbox.arrived.notify_one();
      return;
    }
    if (method == "notifications/cancelled") {
      cancel_request(*document, input.text, inbox, config);
      continue;
    }
    if (method == "ping") {
      answer_ping_at_once(input, inbox, config);
      continue;
    }
    input.id = running_id_of(document, input.text);
    inbox.messages.push_back(std::move(input));
    input = McpInput();
    inbox.arrived.notify_one();
  }
}

// Without an escape, a tool call's text holds its method's name as it stands; any other text is
// answered without a parse of its own here (the handler parses it).
bool may_be_tool_call(std::string_view text) {
  return text.find("tools/call") != std::string_view::npos ||
         text.find('\\') != std::string_view::npos;
}

// Whether reading `in` goes on at once: its buffer holds bytes, or the standard input it reads
// (when it has no buffer of its own) is ready.
bool message_waiting(std::istream& in) {
  if (in.rdbuf()->in_avail() > 0) return true;
  return in.rdbuf() == std::cin.rdbuf() &&
         platform::wait_fd(0, platform::WaitFor::readable, 0, nullptr).outcome ==
             platform::WaitOutcome::ready;
}

// 0 at the end of input, 1 when it broke.
int end_of_input(const std::string& input_error, const McpHostConfig& config) {
  if (!input_error.empty()) {
    append_mcp_server_log("input_error", &config, "", "", input_error);
    std::cerr << "Tamrel MCP input error: " << input_error << '\n';
    return 1;
  }
  append_mcp_server_log("stdin_closed", &config);
  append_mcp_server_log("process_exit", &config, "", "", "exit_code=0");
  return 0;
}

void handle_message(const McpInput& input, const McpHostConfig& config,
                    const std::function<void(const std::string&)>& handle, std::stop_token stop) {
  const std::string& text = input.text;
  if (trim_ascii(text).empty()) {
    append_mcp_server_log("empty_message_skipped", &config);
    return;
  }
  set_current_request_framed(input.framed);
  append_mcp_server_log(
      "message_received", &config, "", "",
      "bytes=" + std::to_string(text.size()) + " framed=" + (input.framed ? "true" : "false"));
  try {
    const CurrentRequestScope scope(std::move(stop));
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
}

}  // namespace

int serve_mcp_input(std::istream& in, const McpHostConfig& config,
                    const std::function<void(const std::string&)>& handle) {
  McpInbox inbox;
  // Nothing runs long before the first tool call: until then each message is read and answered
  // here, and the reading thread starts with that call, so a start answers initialize and the
  // tools list without making a thread.
  for (;;) {
    McpInput input;
    std::string error;
    // Held log lines wait only for a message that is already there: a host that starts the
    // server and says nothing (or ends it unheard) still finds the start in the log.
    if (!message_waiting(in)) release_mcp_server_log();
    if (!read_next_message(in, input, error)) return end_of_input(error, config);
    const std::optional<nlohmann::json> document =
        may_be_tool_call(input.text) ? parse_untrusted_json(input.text) : std::nullopt;
    if (document && document->is_object() &&
        json_member_text(*document, "method") == "tools/call") {
      input.id = running_id_of(document, input.text);
      inbox.messages.push_back(std::move(input));
      break;
    }
    handle_message(input, config, handle, {});
    // A hold of the start's log lines ends with the first message.
    release_mcp_server_log();
  }
  release_mcp_server_log();
  std::jthread reader([&in, &inbox, &config] { read_mcp_input(in, inbox, config); });
  for (;;) {
    McpInput input;
    std::stop_token stop;
    {
      std::unique_lock lock(inbox.mutex);
      inbox.arrived.wait(lock, [&inbox] { return inbox.ended || !inbox.messages.empty(); });
      if (inbox.messages.empty()) return end_of_input(inbox.input_error, config);
      input = std::move(inbox.messages.front());
      inbox.messages.pop_front();
      // Taken and marked running at once, so that a cancellation read now reaches it.
      if (!trim_ascii(input.text).empty()) {
        inbox.running = input.id;
        inbox.running_stop = std::stop_source();
        stop = inbox.running_stop.get_token();
      }
    }
    handle_message(input, config, handle, std::move(stop));
    const std::lock_guard lock(inbox.mutex);
    inbox.running.reset();
    cancel_mcp_reply({});
  }
}

int run_mcp_server(const std::vector<std::string>& args) {
  // The start's lines and the first message's go to the log in one write, before the first
  // answer.
  const McpServerLogHold hold;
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
