/*
 * Turns the JSON text of a broker request into a checked struct, builds the router's request and
 * options from that struct, and handles the response and acknowledgement that follow. Parsing runs
 * in stages, each with its own error text: the envelope and its version, then the two required
 * objects, then member types and non-blank values. The first stage that fails ends the parse with
 * a default struct whose valid flag is false. The two builders copy the struct without looking at
 * that flag, so a caller has to test it before using them.
 */
#include "hosts/broker/broker_messages.h"

#include "foundation/json_text.h"
#include "foundation/text.h"

namespace tamrel {

namespace {

using nlohmann::json;

// One text per parse stage, then one for the acknowledgement. The tests compare them letter by
// letter with their own copies, so a new wording has to go into both places.
constexpr const char* kMalformedEnvelope = "unsupported or malformed user-broker envelope";
constexpr const char* kMissingParts = "user-broker envelope is missing request or principal";
constexpr const char* kFailedValidation =
    "user-broker envelope failed identity or request validation";
constexpr const char* kMalformedAck =
    "unsupported or malformed user-broker response acknowledgement";

// A number that equals 1 (booleans and texts are not numbers).
bool reads_as_one(const json& object, const char* name) {
  auto found = object.find(name);
  // Numbers compare by value whatever their JSON form, so 1.0 passes like 1, while 2 fails.
  return found != object.end() && found->is_number() && *found == 1;
}

// An absent member keeps the default; a member of another type fails.
bool read_string(const json& object, const char* name, std::string& out) {
  auto found = object.find(name);
  if (found == object.end()) return true;
  // A JSON null is not a string either: "method": null fails, whereas a missing method leaves
  // `out` as the caller set it.
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

// The default struct returned here keeps valid false, so members read before the failure do not
// reach the caller.
UserBrokerRequest fail(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
  return {};
}

}  // namespace

// Sets defaults first and overwrites them with the members present, so {} gives the type
// "brokered-api-client" on node "local" with an empty client id. Types are all that is checked
// here; parse_user_broker_request decides whether the caller is authenticated and has a client id.
std::optional<A2aPrincipal> parse_broker_principal(const json& principal) {
  A2aPrincipal read;
  read.client_id.clear();
  read.principal_type = "brokered-api-client";
  read.allowed_node = "local";
  if (auto found = principal.find("authenticated"); found != principal.end()) {
    if (!found->is_boolean()) return std::nullopt;
    read.authenticated = found->get<bool>();
  }
  if (!read_string(principal, "clientId", read.client_id) ||
      !read_string(principal, "principalType", read.principal_type) ||
      !read_string(principal, "senderAgent", read.allowed_sender) ||
      !read_string(principal, "senderNode", read.allowed_node))
    return std::nullopt;
  if (auto found = principal.find("scopes"); found != principal.end()) {
    if (!found->is_array()) return std::nullopt;
    // Entries that are not strings are skipped without failing the list: ["agent.send", 3, null,
    // "task.read"] gives two scopes.
    for (const json& scope : *found)
      if (scope.is_string()) read.scopes.push_back(scope.get<std::string>());
  }
  return read;
}

UserBrokerRequest parse_user_broker_request(std::string_view text, std::string* error) {
  std::optional<json> document = parse_untrusted_json(text);
  if (!document || !document->is_object() || !reads_as_one(*document, "version"))
    return fail(error, kMalformedEnvelope);
  // Both iterators point into `document`, which has to stay alive and unchanged until the last
  // member is read.
  auto request = document->find("request");
  auto principal = document->find("principal");
  if (request == document->end() || !request->is_object() || principal == document->end() ||
      !principal->is_object())
    return fail(error, kMissingParts);

  UserBrokerRequest read;
  // The chain stops at the first mistyped member and leaves the later ones unread, which does not
  // matter because a failure returns a new struct instead of this one.
  bool well_typed = read_string(*document, "endpointUrl", read.endpoint_url) &&
                    read_string(*request, "method", read.method) &&
                    read_string(*request, "target", read.target) &&
                    read_string(*request, "body", read.body);
  if (auto headers = request->find("headers"); well_typed && headers != request->end()) {
    if (headers->is_object()) {
      // A header whose value is no string is dropped, unlike a mistyped body, which fails the
      // envelope.
      for (const auto& [name, value] : headers->items())
        if (value.is_string()) read.headers[name] = value.get<std::string>();
    } else {
      well_typed = false;
    }
  }
  std::optional<A2aPrincipal> caller = parse_broker_principal(*principal);
  // Blankness is tested but nothing is trimmed: "  " is refused as a method, while " POST" is
  // accepted and passed on with its blank.
  if (!well_typed || !caller || !caller->authenticated || is_blank(read.method) ||
      is_blank(read.target) || is_blank(caller->client_id))
    return fail(error, kFailedValidation);
  read.principal = std::move(*caller);
  // Set last, once the checks above have all passed.
  read.valid = true;
  return read;
}

// The target goes over whole, query string included: "/rpc?x=1" stays one text and http.query is
// not filled here.
HttpRequest user_broker_http_request(const UserBrokerRequest& request) {
  HttpRequest http;
  http.method = request.method;
  http.target = request.target;
  http.headers = request.headers;
  http.body = request.body;
  return http;
}

A2aServerOptions user_broker_server_options(const UserBrokerRequest& request,
                                            const std::filesystem::path& state_root) {
  A2aServerOptions options = construct_a2a_server_options();
  options.base_url = request.endpoint_url;
  options.require_auth = true;
  // Every caller arrives through the machine service's API edge, which may face other
  // machines: a push callback must not reach services that listen only on loopback here.
  options.allow_non_loopback = true;
  options.use_preset_principal = true;
  // Copied member by member, so a member added to A2aPrincipal reaches the router only when it is
  // copied here too.
  A2aPrincipal& principal = options.preset_principal;
  principal.authenticated = request.principal.authenticated;
  principal.client_id = request.principal.client_id;
  principal.principal_type = request.principal.principal_type;
  principal.allowed_sender = request.principal.allowed_sender;
  principal.allowed_node = request.principal.allowed_node;
  principal.scopes = request.principal.scopes;
  const std::filesystem::path a2a = state_root / "a2a";
  options.tasks_file = a2a / "tasks.jsonl";
  options.push_configs_file = a2a / "pushNotificationConfigs.jsonl";
  options.push_pending_file = a2a / "push-pending.jsonl";
  options.push_delivery_file = a2a / "push-delivery.jsonl";
  options.push_dead_letter_file = a2a / "push-dead-letter.jsonl";
  return options;
}

std::string write_user_broker_response(const HttpResponse& response) {
  json document = json::object();
  document["body"] = response.body;
  document["contentType"] = response.content_type;
  // Set before the loop so that a response without headers still writes "headers":{}.
  document["headers"] = json::object();
  for (const auto& [name, value] : response.headers) document["headers"][name] = value;
  document["status"] = response.status;
  document["version"] = 1;
  return document.dump(-1, ' ', false, json::error_handler_t::strict);
}

bool check_user_broker_ack(std::string_view text, std::string* error) {
  std::optional<json> document = parse_untrusted_json(text);
  // Without an object there is nothing to search, and the default iterator must not be compared or
  // read; the checks below stop at is_object before they reach it.
  auto type = document && document->is_object() ? document->find("type") : json::iterator();
  // Two members in total, both checked by name, leave no room for extras: adding "extra":0 makes
  // three and fails.
  bool valid = document && document->is_object() && document->size() == 2 &&
               reads_as_one(*document, "version") && type != document->end() && type->is_string() &&
               *type == "response_consumed";
  if (!valid && error != nullptr) *error = kMalformedAck;
  return valid;
}

}  // namespace tamrel
