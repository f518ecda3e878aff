/*
 * Converts JSON bodies by renaming and nesting members of a parsed document. Both body functions
 * parse first, lower-case the method, then choose a conversion by the routing path, so the order
 * of their branches decides which form an answer gets. The helpers change the document in place,
 * except the push configuration one, which builds a new object. No state is kept between calls.
 */
#include "a2a/server/proto_json_form.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "a2a/server/routes.h"
#include "foundation/json_text.h"
#include "foundation/text.h"

namespace tamrel {
namespace {

using nlohmann::json;

// An existing `to` wins: with both "content" and "parts" present nothing moves. A value that is no
// object is left alone, so callers need not check its shape.
void rename_member(json& object, const char* from, const char* to) {
  if (!object.is_object() || !object.contains(from) || object.contains(to)) return;
  object[to] = std::move(object[from]);
  object.erase(from);
}

// A message of the routes (parts under "parts") in the protobuf JSON form, and back.
void message_to_proto(json& message) {
  rename_member(message, "parts", "content");
}

void task_to_proto(json& task) {
  if (!task.is_object()) return;
  if (auto status = task.find("status"); status != task.end() && status->is_object()) {
    if (auto message = status->find("message"); message != status->end()) {
      message_to_proto(*message);
    }
    // The 0.3 enumeration spells it with two l's; clients refuse the 1.0 spelling.
    if (auto state = status->find("state");
        state != status->end() && *state == "TASK_STATE_CANCELED") {
      *state = "TASK_STATE_CANCELLED";
    }
  }
  if (auto history = task.find("history"); history != task.end() && history->is_array()) {
    for (json& message : *history) message_to_proto(message);
  }
}

// {"name":"tasks/T/pushNotificationConfigs/C","pushNotificationConfig":{…}} from the flat form.
json push_config_to_proto(const json& config) {
  json inner = json::object();
  for (const char* name : {"id", "url", "token"}) {
    if (config.contains(name)) inner[name] = config[name];
  }
  // The flat form has one "scheme" and the nested form a list, so "Bearer" becomes
  // "schemes":["Bearer"]. An authentication that is no object is left out.
  if (auto authentication = config.find("authentication");
      authentication != config.end() && authentication->is_object()) {
    json converted = json::object();
    if (authentication->contains("scheme")) {
      converted["schemes"] = json::array({(*authentication)["scheme"]});
    }
    if (authentication->contains("credentials")) {
      converted["credentials"] = (*authentication)["credentials"];
    }
    inner["authentication"] = std::move(converted);
  }
  const std::string task_id = config.value("taskId", "");
  const std::string id = config.value("id", "");
  return {{"name", "tasks/" + task_id + "/pushNotificationConfigs/" + id},
          {"pushNotificationConfig", std::move(inner)}};
}

// The default handler throws on invalid UTF-8; this one writes the replacement character, so a
// stray byte in a string does not end in an exception.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool is_v03_http_json_target(std::string_view target) {
  // The query goes first, so a "/v1/" inside it cannot match. Dropping four characters keeps the
  // next slash: "/a2a/v1/tasks" becomes "/v1/tasks". A bare "/v1" gives false.
  std::string_view path = target.substr(0, target.find('?'));
  if (path.starts_with("/a2a/")) path.remove_prefix(4);
  return path.starts_with("/v1/");
}

std::string v03_http_json_request_body(std::string_view method, std::string_view routing_path,
                                       std::string_view body) {
  std::optional<json> document = parse_untrusted_json(body);
  if (!document || !document->is_object()) return std::string(body);
  const std::string verb = to_lower_ascii(trim_ascii(std::string(method)));
  if (verb == "post" && (routing_path == "/message:send" || routing_path == "/message:stream")) {
    if (auto message = document->find("message"); message != document->end()) {
      rename_member(*message, "content", "parts");
    }
    if (auto configuration = document->find("configuration"); configuration != document->end()) {
      rename_member(*configuration, "pushNotification", "pushNotificationConfig");
    }
    return dump(*document);
  }
  const A2aPushConfigPath push = parse_push_config_path(routing_path);
  if (verb == "post" && push.collection) {
    // The configuration is nested; one set without an id takes the task's, as over JSON-RPC.
    json config = document->value("pushNotificationConfig", json::object());
    if (!config.is_object()) config = json::object();
    const auto id = config.find("id");
    // For task T, {"pushNotificationConfig":{"url":"u"}} becomes {"id":"T","url":"u"}. An id of
    // another type, such as 5, is passed on unchanged.
    if (id == config.end() || (id->is_string() && is_blank(id->get<std::string>()))) {
      config["id"] = push.task_id;
    }
    return dump(config);
  }
  return std::string(body);
}

std::string v03_http_json_response_body(std::string_view method, std::string_view routing_path,
                                        std::string_view body) {
  std::optional<json> document = parse_untrusted_json(body);
  if (!document || !document->is_object()) return std::string(body);
  const std::string verb = to_lower_ascii(trim_ascii(std::string(method)));
  const A2aPushConfigPath push = parse_push_config_path(routing_path);
  // Must come before the general push branch, which would treat the whole list as one
  // configuration. The answer is built anew, so members beside "configs" are dropped and a missing
  // list becomes an empty one.
  if (push.collection && verb == "get") {
    json configs = json::array();
    if (auto listed = document->find("configs"); listed != document->end() && listed->is_array()) {
      for (const json& config : *listed) configs.push_back(push_config_to_proto(config));
    }
    return dump(json{{"configs", std::move(configs)}});
  }
  if (push.collection || push.item) {
    return verb == "delete" ? std::string(body) : dump(push_config_to_proto(*document));
  }
  if (verb == "post" && routing_path == "/message:send") {
    if (auto task = document->find("task"); task != document->end()) task_to_proto(*task);
    return dump(*document);
  }
  // The prefix "/tasks/" has 7 characters, and no further slash may follow. "/tasks/T" and
  // "/tasks/T:cancel" both qualify; there the document itself is the task, while "/message:send"
  // holds it under "task".
  const bool task_route = routing_path.starts_with("/tasks/") && routing_path.size() > 7 &&
                          routing_path.find('/', 7) == std::string_view::npos;
  if (!task_route) return std::string(body);
  task_to_proto(*document);
  return dump(*document);
}

}  // namespace tamrel
