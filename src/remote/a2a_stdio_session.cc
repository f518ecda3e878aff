/*
 * Runs A2A sends read from a line stream through the same router that takes HTTP requests. Each
 * accepted line becomes the body of a synthetic POST, and the body of the router's response goes
 * back as output; lines with another method get a refusal and never reach the router. The router
 * options are built once, before the loop, but the principal inside them is rebuilt for each
 * accepted line, so one request's sender and node do not carry over to the next.
 */
#include "remote/a2a_stdio_session.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "a2a/server/router.h"
#include "a2a/server/server_options.h"
#include "foundation/http/http_message.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Ties the synthetic requests to the preset principal inside the router; it never leaves this
// process, so it is no secret.
constexpr char kSshTransportToken[] = "tamrel-a2a-over-ssh-stdio-session";
// Stands in for the sender and for the node alike when the metadata names none.
constexpr char kDefaultBoundSender[] = "ssh-authenticated-node";

A2aServerOptions ssh_router_options() {
  A2aServerOptions options = construct_a2a_server_options();
  options.base_url = "ssh://stdio/a2a";
  options.require_auth = true;
  const fs::path a2a_dir = resolve_state_root() / "a2a";
  options.tasks_file = a2a_dir / "tasks.jsonl";
  options.push_configs_file = a2a_dir / "pushNotificationConfigs.jsonl";
  options.push_pending_file = a2a_dir / "push-pending.jsonl";
  options.push_delivery_file = a2a_dir / "push-delivery.jsonl";
  options.push_dead_letter_file = a2a_dir / "push-dead-letter.jsonl";
  // The loop sends this same constant as its bearer header, so the two must change together.
  options.token = kSshTransportToken;
  options.use_preset_principal = true;
  return options;
}

// A member that exists with another kind counts as absent, so one odd line is refused alone
// instead of ending the session.
std::optional<std::string> string_member(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

const json& object_member(const json& object, const char* name) {
  // Static, because the function returns a reference that must outlive the call. It also lets
  // calls be chained: without "params", the lookup of "metadata" simply finds nothing.
  static const json empty = json::object();
  if (!object.is_object()) return empty;
  const auto found = object.find(name);
  return found != object.end() && found->is_object() ? *found : empty;
}

// Only a missing or non-string member falls through to the next choice; an empty string counts as
// present and is returned.
std::string first_string_member(const json& object, const char* first, const char* second) {
  if (auto value = string_member(object, first)) return *value;
  if (auto value = string_member(object, second)) return *value;
  return kDefaultBoundSender;
}

std::string refusal_line(const json& id) {
  json refusal = {{"error",
                   {{"code", -32601},
                    {"data", json::array({{{"reason", "TAMREL_A2A_SSH_SCOPE_DENIED"}}})},
                    {"message", "A2A-over-SSH permits SendMessage only."}}},
                  {"id", id},
                  {"jsonrpc", "2.0"}};
  // dump without an indent stays on one line, which the line framing depends on.
  return refusal.dump() + "\n";
}

}  // namespace

int run_a2a_stdio_session(std::istream& in, std::ostream& out) {
  ensure_state_directories();
  A2aServerOptions options = ssh_router_options();
  std::string line;
  while (std::getline(in, line)) {
    if (is_blank(line)) continue;
    // A line that does not parse becomes JSON null. It has no members, so it is refused with a
    // null id and the session goes on.
    const json value = parse_untrusted_json(line).value_or(json());
    json id = nullptr;
    if (value.is_object()) {
      if (const auto found = value.find("id"); found != value.end()) id = *found;
    }
    // Without "jsonrpc" equal to "2.0" the method stays empty, which the next test refuses.
    const std::string method = string_member(value, "jsonrpc") == "2.0"
                                   ? string_member(value, "method").value_or("")
                                   : std::string();
    if (method != "SendMessage" && method != "message/send") {
      out << refusal_line(id);
      out.flush();
      continue;
    }
    const json& metadata = object_member(object_member(value, "params"), "metadata");
    // A reference into the options, so these assignments are what the router receives. The reset
    // comes first to clear whatever the previous line set.
    A2aPrincipal& principal = options.preset_principal;
    principal = A2aPrincipal{};
    principal.authenticated = true;
    principal.client_id = "ssh-transport";
    principal.principal_type = "ssh_transport";
    principal.scopes = {"agent.send"};
    principal.allowed_sender =
        first_string_member(metadata, "tamrelRequesterAgent", "tamrelSenderId");
    principal.allowed_node =
        first_string_member(metadata, "tamrelRequesterNode", "tamrelSenderNode");

    HttpRequest request;
    request.method = "POST";
    request.target = "/";
    request.headers = {{"content-type", "application/json"},
                       {"accept", "application/json"},
                       {"a2a-version", method == "message/send" ? "0.3" : "1.0"},
                       {"authorization", std::string("Bearer ") + kSshTransportToken}};
    request.body = line;
    const HttpResponse response =
        handle_a2a_request(request, agents_registry_path(), events_log_path(), options);
    // The HTTP status is not passed on, only the body. Flushing after each answer keeps a peer
    // that waits for it from hanging on buffered output.
    if (!is_blank(response.body)) {
      out << response.body << '\n';
      out.flush();
    }
  }
  return 0;
}

int run_a2a_stdio_session() {
  return run_a2a_stdio_session(std::cin, std::cout);
}

}  // namespace tamrel
