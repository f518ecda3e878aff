/*
 * Turns one A2A HTTP request into its response. The entry point strips the base path, "/v1" and
 * any agent or provider scope from the target, and converts bodies for 0.3 clients of the "/v1"
 * binding. The request then passes a fixed chain of gates, where the first one to return a
 * response ends it; what is left goes to the JSON-RPC layer, the extended card or the HTTP+JSON
 * routes. The gates share a request context and a per-request state, and later gates read what
 * earlier ones stored there, so their order is part of the behaviour.
 */
#include "a2a/server/router.h"

#include <memory>
#include <vector>

#include "a2a/server/authentication.h"
#include "a2a/server/jsonrpc.h"
#include "a2a/server/operations.h"
#include "a2a/server/proto_json_form.h"
#include "a2a/server/protocol_text.h"
#include "a2a/server/request_context.h"
#include "a2a/server/route_table.h"
#include "a2a/server/routes.h"
#include "a2a/tasks/agent_cards.h"
#include "a2a/tasks/agent_lookup.h"
#include "a2a/tasks/push_config.h"
#include "a2a/tasks/task_store.h"
#include "foundation/a2a_protocol_version.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "registry/registry_transaction.h"

namespace tamrel {
namespace {

// Exact comparison, so callers must pass a path without its query. It serves both the server's own
// paths and the part of a scoped path after the id.
bool is_card_path(std::string_view path) {
  return path == "/.well-known/agent-card.json" || path == "/.well-known/agent.json" ||
         path == "/agent-card";
}

// Splits "/agents/x/jsonrpc?k=1" with prefix "/agents/" into id "x" and rest "/jsonrpc"; the query
// is cut first, so a "/" inside it can't end the id. The result stays not present when no slash
// follows the id ("/agents/x") or the id is empty ("/agents//rpc"). The id is taken as written,
// with no percent-decoding.
A2aScopedPath parse_scoped_path(std::string_view path, std::string_view prefix) {
  A2aScopedPath scoped;
  path = path.substr(0, path.find('?'));
  if (!path.starts_with(prefix)) return scoped;
  const size_t slash = path.find('/', prefix.size());
  if (slash == std::string_view::npos || slash == prefix.size()) return scoped;
  scoped.present = true;
  scoped.id = std::string(path.substr(prefix.size(), slash - prefix.size()));
  scoped.rest = std::string(path.substr(slash));
  scoped.card = is_card_path(scoped.rest);
  return scoped;
}

// Returns -1 for a character that is no hex digit, which lets form_decode test both digits before
// it combines them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one key or value of a query: "a+b" becomes "a b" and "%41" becomes "A". A malformed or
// cut-off escape such as "%zz" or a final "%4" is kept literally instead of failing. Split at "&"
// and "=" before calling this, or an encoded separator would be taken for a real one.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65. The index moves by two here and by one in the loop
      // header, which passes the whole escape.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The version whose form a SendMessage body is written in, told by its message's role:
// "ROLE_USER" is 1.0, "user" 0.3; none when the role is neither (validation refuses it later).
std::optional<std::string> send_body_version(const nlohmann::json& body) {
  const auto message = body.find("message");
  if (message == body.end() || !message->is_object()) return std::nullopt;
  const auto role = message->find("role");
  if (role == message->end() || !role->is_string()) return std::nullopt;
  // Trimming and lower-casing make this looser than the exact role words, so " User " also counts
  // as the 0.3 form.
  const std::string word = to_lower_ascii(trim_ascii(role->get<std::string>()));
  if (word == "role_user") return "1.0";
  if (word == "user") return "0.3";
  return std::nullopt;
}

HttpResponse scope_denied(std::string_view message) {
  return a2a_http_error_response(403, "TAMREL_A2A_SCOPE_DENIED", message);
}

HttpResponse extended_card_response(const A2aRequestContext& context) {
  return agent_card_http_response(context.request,
                                  extended_agent_card_json(context, context.version), false);
}

}  // namespace

// With require_auth off the principal isn't consulted and every scope is granted.
bool a2a_scope_allowed(const A2aServerOptions& options, const A2aPrincipal& principal,
                       std::string_view scope) {
  return !options.require_auth || principal_has_scope(principal, scope);
}

bool a2a_push_management_allowed(const A2aServerOptions& options, const A2aPrincipal& principal) {
  return !options.require_auth || principal_can_manage_push(principal);
}

// The query may arrive inside the target or in its own field. It is appended only when the target
// holds no "?", so it can't appear twice: "/tasks" with query "a=1" gives "/tasks?a=1".
std::string a2a_request_target(const HttpRequest& request) {
  if (request.query.empty() || request.target.find('?') != std::string::npos) {
    return request.target;
  }
  return request.target + "?" + request.query;
}

// Drops the query, then one leading "/a2a", then one leading "/v1", in that order:
// "/a2a/v1/tasks?x=1" becomes "/tasks", and "/a2a" or "/v1" alone becomes "/". Whole segments are
// compared, so "/a2ax" is left as it is.
std::string normalize_a2a_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::string text;
  if (path == "/a2a") {
    text = "/";
  } else if (path.starts_with("/a2a/")) {
    text = "/" + std::string(path.substr(5));
  } else {
    text = std::string(path);
  }
  if (text == "/v1") return "/";
  if (text.starts_with("/v1/")) return "/" + text.substr(4);
  return text;
}

// Expects a path that normalize_a2a_path has already handled, since the prefix must stand at the
// very start; "/a2a/agents/x/rpc" would not be seen as scoped.
A2aScopedPath parse_agent_scoped_path(std::string_view path) {
  return parse_scoped_path(path, "/agents/");
}

A2aScopedPath parse_provider_scoped_path(std::string_view path) {
  return parse_scoped_path(path, "/providers/");
}

// Returns the first parameter of that name, compared without regard to ASCII case after decoding.
// A name without "=" gives an empty string, which differs from the nullopt of an absent one.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos || question + 1 >= target.size()) return std::nullopt;
  const std::string wanted = to_lower_ascii(std::string(name));
  std::string_view rest = target.substr(question + 1);
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const size_t equals = pair.find('=');
    const std::string_view key = pair.substr(0, equals);
    if (to_lower_ascii(form_decode(key)) == wanted) {
      return equals == std::string_view::npos ? std::string()
                                              : form_decode(pair.substr(equals + 1));
    }
    // Without a further "&" the pair just tested was the last. When amp is npos, the substr above
    // has taken the whole remainder, so the final pair is tested too.
    if (amp == std::string_view::npos) return std::nullopt;
    rest = rest.substr(amp + 1);
  }
}

namespace {

// The version text the request names, trimmed; empty when it names none (a blank header names
// none, and still hides the query parameter).
std::string named_a2a_version(const HttpRequest& request) {
  if (http_request_has_header(request, "A2A-Version")) {
    return trim_ascii(http_header_value(request, "A2A-Version"));
  }
  if (std::optional<std::string> value =
          query_parameter(a2a_request_target(request), "A2A-Version")) {
    return trim_ascii(*value);
  }
  return {};
}

}  // namespace

// A request that names no version counts as 0.3. Use named_a2a_version where it matters whether
// the client chose the version or fell back to this default.
std::string requested_a2a_version(const HttpRequest& request) {
  const std::string named = named_a2a_version(request);
  return named.empty() ? "0.3" : canonical_a2a_protocol_version(named);
}

std::optional<std::string> unsupported_a2a_version(const HttpRequest& request) {
  std::string version = requested_a2a_version(request);
  if (version == "1.0" || version == "0.3") return std::nullopt;
  return version;
}

// Parameters are cut off first, so "application/json; charset=utf-8" passes. A missing or blank
// type passes too. The length test demands at least one character before the suffix, so a bare
// "+json" is refused.
bool is_a2a_json_content_type(const HttpRequest& request) {
  std::string type = to_lower_ascii(http_header_value(request, "content-type"));
  type = trim_ascii(type.substr(0, type.find(';')));
  return type.empty() || type == "application/json" || type == "application/a2a+json" ||
         (type.size() >= 6 && type.ends_with("+json"));
}

// The fixed paths tell JSON-RPC endpoints from other POST routes, which the table would match as
// well; the table then has to list the path as implemented. The path must be the routing path,
// with base path and scope removed.
bool is_jsonrpc_endpoint_path(std::string_view method, std::string_view routing_path) {
  if (to_lower_ascii(trim_ascii(std::string(method))) != "post") return false;
  if (routing_path != "/" && routing_path != "/rpc" && routing_path != "/jsonrpc") return false;
  return route_table_matches_http_request("POST", routing_path, true);
}

namespace {

// An answer that ends the request at a gate; none lets the request pass to the next gate.
using GateAnswer = std::optional<HttpResponse>;

// What the gates share about one request beyond its context.
struct RouteState {
  A2aScopedPath agent_scope;
  A2aScopedPath provider_scope;
  bool post = false;
  bool get = false;
  bool jsonrpc = false;
  // The registry's snapshot with its keys and its provider factories, had once and only when
  // a gate needs them.
  SharedSnapshot<A2aAgentDirectory> directory;
  std::optional<std::vector<A2aProviderFactory>> factories;

  // Loads on first use, so a request that ends at an earlier gate doesn't pay for it, and later
  // callers see the same snapshot. The returned reference is valid as long as this state lives.
  const A2aAgentDirectory& agent_directory(const A2aRequestContext& context) {
    if (!directory) directory = load_a2a_agent_directory(Registry(context.registry_path));
    return *directory;
  }
  // Built from the rows of the same directory, so agents and factories in one answer come from one
  // snapshot.
  const std::vector<A2aProviderFactory>& factory_list(const A2aRequestContext& context) {
    if (!factories) factories = list_provider_factories(*agent_directory(context).rows);
    return *factories;
  }
};

GateAnswer version_gate(A2aRequestContext& context, const RouteState& state) {
  if (std::optional<std::string> version = unsupported_a2a_version(context.request)) {
    const std::string message =
        "A2A protocol version is not supported by this interface: " + *version;
    // A JSON-RPC client gets the refusal as a JSON-RPC error made with its request body, other
    // clients as a plain 400. This gate runs before the body is parsed, hence the raw text.
    if (state.jsonrpc) {
      return jsonrpc_request_error_response(context.request.body, -32009, message,
                                            "VersionNotSupportedError");
    }
    return a2a_http_error_response(400, "VersionNotSupportedError", message);
  }
  // A converted request still names or defaults to 0.3, but its body is already in the 1.0 form,
  // so the version is set by hand for what follows.
  context.version = context.v03_http_json ? "1.0" : requested_a2a_version(context.request);
  return std::nullopt;
}

// The server's own public card needs no credential.
GateAnswer public_card_gate(const A2aRequestContext& context, const RouteState& state) {
  // Scoped requests must be excluded here: "/agents/x/agent-card" has the routing path
  // "/agent-card" and would otherwise receive the server's own card instead of the agent's.
  if (state.agent_scope.present || state.provider_scope.present || !state.get ||
      !is_card_path(context.routing_path)) {
    return std::nullopt;
  }
  return agent_card_http_response(context.request,
                                  build_gateway_agent_card(agent_card_options_from_server_options(
                                      context.options, false, false)),
                                  true);
}

GateAnswer content_type_gate(const A2aRequestContext& context, const RouteState& state) {
  if (!state.post || is_a2a_json_content_type(context.request)) return std::nullopt;
  if (state.jsonrpc) {
    return jsonrpc_request_error_response(context.request.body, -32005,
                                          "Content type is not supported.",
                                          "ContentTypeNotSupportedError");
  }
  return content_type_not_supported_response("Content type is not supported.");
}

// A send's body names its version by its form; decided before anything is delivered: a client
// that cannot read the answer believes the send failed and sends it again.
GateAnswer send_form_gate(A2aRequestContext& context) {
  // Needs a parsed object in body_document and context.version already set; body_gate checks the
  // first and version_gate does the second. A body whose form can't be told passes unchanged.
  std::optional<std::string> form = send_body_version(*context.body_document);
  if (!form || *form == context.version) return std::nullopt;
  // A version the client named outranks the form, so a mismatch is refused. If none was named,
  // context.version holds just the 0.3 default and gives way: a "ROLE_USER" message then continues
  // as 1.0 and is answered that way.
  if (!named_a2a_version(context.request).empty()) {
    return a2a_http_error_response(400, "VersionNotSupportedError",
                                   "A2A message is written in the " + *form +
                                       " form but the request names A2A protocol version " +
                                       context.version + ".");
  }
  context.version = *form;
  return std::nullopt;
}

// The body is parsed here once; the JSON-RPC layer and the send read the document.
GateAnswer body_gate(A2aRequestContext& context, const RouteState& state) {
  if (state.jsonrpc) {
    context.body_document = parse_untrusted_json(context.request.body);
    // Here the body must only parse; it need not be an object, unlike the HTTP+JSON bodies below.
    if (!context.body_document) return jsonrpc_parse_error_response();
    return std::nullopt;
  }
  if (!state.post) return std::nullopt;
  const std::string_view path = context.routing_path;
  // A cancel may come with a blank body, so an object is demanded only when something was sent. A
  // POST to a path outside this list leaves body_document unset.
  const bool object_required = path == "/message:send" || path == "/message:stream" ||
                               parse_push_config_path(path).collection ||
                               (is_a2a_cancel_path(path) && !is_blank(context.request.body));
  if (!object_required) return std::nullopt;
  context.body_document = parse_untrusted_json(context.request.body);
  if (!context.body_document || !context.body_document->is_object()) {
    return http_json_parse_error_response();
  }
  // A converted body is in the 1.0 form by now, so comparing its form would tell nothing about the
  // client. Streaming requests skip the comparison as well.
  if (context.v03_http_json || path != "/message:send") return std::nullopt;
  return send_form_gate(context);
}

GateAnswer authentication_gate(A2aRequestContext& context) {
  // On success the principal is stored in the context, where the scope checks further on read it;
  // on failure the prepared refusal becomes the answer.
  HttpResponse refusal = init_http_response();
  if (authenticate_a2a_request(context.request, context.options, refusal, context.principal)) {
    return std::nullopt;
  }
  return move_http_response(refusal);
}

// The agent an "/agents/{id}" endpoint stands for; its card is answered here.
GateAnswer agent_scope_gate(A2aRequestContext& context, RouteState& state) {
  if (!state.agent_scope.present) return std::nullopt;
  const std::string& id = state.agent_scope.id;
  const A2aAgentDirectory& directory = state.agent_directory(context);
  const std::optional<std::size_t> found = find_exposed_a2a_agent_in_directory(directory, id);
  // The path names the exposed id exactly, not an agent id or a name.
  if (!found || directory.exposed_ids[*found] != id) {
    return a2a_http_error_response(404, "TAMREL_A2A_AGENT_NOT_FOUND", "A2A agent not found");
  }
  const AgentRecord& agent = (*directory.rows)[*found];
  // Only a GET of the card path ends here. Other requests go on with the agent stored in the
  // context, so the JSON-RPC layer and the routes can act for it.
  if (state.agent_scope.card && state.get) {
    A2aAgentCardOptions card =
        agent_card_options_from_server_options(context.options, false, false);
    // Replaces the address taken from the server options, so the card points clients at this
    // agent's endpoint rather than the server's.
    card.endpoint_url = exposed_agent_endpoint_url(context.options, id);
    return agent_card_http_response(context.request, build_exposed_agent_card(agent, card), true);
  }
  context.agent = agent;
  return std::nullopt;
}

// The provider factory a "/providers/{id}" endpoint stands for; its card is answered here.
GateAnswer provider_scope_gate(A2aRequestContext& context, RouteState& state) {
  if (!state.provider_scope.present) return std::nullopt;
  const std::string& id = state.provider_scope.id;
  std::optional<A2aProviderFactory> factory =
      find_provider_factory(state.factory_list(context), id);
  // The id must equal the path segment exactly, even if the lookup returned a factory.
  if (!factory || factory->id != id) {
    return a2a_http_error_response(404, "TAMREL_A2A_PROVIDER_NOT_FOUND",
                                   "A2A provider factory not found");
  }
  if (state.provider_scope.card && state.get) {
    A2aAgentCardOptions card =
        agent_card_options_from_server_options(context.options, false, false);
    card.endpoint_url = provider_factory_endpoint_url(context.options, id);
    return agent_card_http_response(context.request,
                                    build_provider_factory_agent_card(*factory, card), true);
  }
  // The move is the last use of the local factory; the card branch above has already returned if
  // it needed it.
  context.factory = std::move(factory);
  return std::nullopt;
}

// The discovery documents and the 0.3 extended card, each behind "agent.read".
GateAnswer discovery_gate(const A2aRequestContext& context, RouteState& state) {
  if (!state.get) return std::nullopt;
  // Worked out once for the three paths below, but refused inside each branch, so a GET for
  // another path passes on without needing "agent.read" here.
  const bool read_allowed = a2a_scope_allowed(context.options, context.principal, "agent.read");
  const std::string& path = context.routing_path;
  if (path == "/providers") {
    if (!read_allowed) {
      return scope_denied("A2A token is not allowed to discover provider factories.");
    }
    return a2a_json_http_response(
        200, providers_discovery_document_json(state.factory_list(context), context.options));
  }
  if (path == "/agents") {
    if (!read_allowed) return scope_denied("A2A token is not allowed to discover agents.");
    return a2a_json_http_response(
        200, agents_document_json_from_directory(state.agent_directory(context), context.options));
  }
  // The version is passed as "0.3" literally because context.version was set to "1.0" for
  // converted requests.
  if (context.v03_http_json && path == "/card") {
    if (!read_allowed) return scope_denied("A2A token is not allowed to read agent cards.");
    return agent_card_http_response(context.request, extended_agent_card_json(context, "0.3"),
                                    false);
  }
  return std::nullopt;
}

// Past every gate: the JSON-RPC layer, the extended card or the HTTP+JSON routes.
HttpResponse dispatch_routed_request(A2aRequestContext& context, const RouteState& state) {
  // The flag is false so that listed but unimplemented routes get past this check and are left to
  // the handlers; an unlisted route gets the 404. As this follows authentication, a caller who is
  // refused there doesn't reach it.
  if (!route_table_matches_http_request(context.method, context.routing_path, false)) {
    return a2a_http_error_response(404, "TAMREL_A2A_ROUTE_NOT_FOUND", "A2A route not found");
  }
  if (state.jsonrpc) {
    // The document can be dereferenced because body_gate either set it for a JSON-RPC request or
    // ended the request. The agent and factory pointers lead into the context, which outlives this
    // call, and are null for an unscoped endpoint.
    return handle_a2a_jsonrpc(context.request, *context.body_document, context.registry_path,
                              context.events_path, context.options, context.principal,
                              context.agent ? &*context.agent : nullptr,
                              context.factory ? &*context.factory : nullptr);
  }
  if (state.get && context.routing_path == "/extendedAgentCard") {
    if (!a2a_scope_allowed(context.options, context.principal, "agent.read")) {
      return scope_denied("A2A token is not allowed to read agent cards.");
    }
    return extended_card_response(context);
  }
  context.task_log = a2a_task_log_path(context.options);
  context.push_log = push_config_log_path(context.options);
  return handle_a2a_http_routes(context);
}

// `path` is the routing path; `v03_http_json`: the request came under "/v1" and was read into
// the 1.0 form, which the routes answer. Version, public card, content type and body come before
// authentication; then the endpoint's scope and discovery.
HttpResponse route_a2a_request(const HttpRequest& request, const std::string& path,
                               bool v03_http_json, const std::filesystem::path& registry_path,
                               const std::filesystem::path& events_log_path,
                               const A2aServerOptions& options) {
  A2aRequestContext context(request, options, registry_path, events_log_path);
  context.target = a2a_request_target(request);
  context.method = to_lower_ascii(trim_ascii(request.method));
  context.routing_path = path;
  context.v03_http_json = v03_http_json;
  RouteState state;
  // The scope is parsed again from the full target, because the routing path passed in no longer
  // contains it.
  const std::string normalized = normalize_a2a_path(context.target);
  state.agent_scope = parse_agent_scoped_path(normalized);
  state.provider_scope = parse_provider_scoped_path(normalized);
  state.post = context.method == "post";
  state.get = context.method == "get";
  state.jsonrpc = !v03_http_json && is_jsonrpc_endpoint_path(context.method, path);

  // The order carries data: version_gate sets the version that body_gate compares, and
  // authentication_gate sets the principal that discovery_gate needs. It also decides which error
  // wins, so a malformed body is reported before missing credentials. The moves are needed to
  // avoid a copy, as *answer is an lvalue.
  if (GateAnswer answer = version_gate(context, state)) return std::move(*answer);
  if (GateAnswer answer = public_card_gate(context, state)) return std::move(*answer);
  if (GateAnswer answer = content_type_gate(context, state)) return std::move(*answer);
  if (GateAnswer answer = body_gate(context, state)) return std::move(*answer);
  if (GateAnswer answer = authentication_gate(context)) return std::move(*answer);
  if (GateAnswer answer = agent_scope_gate(context, state)) return std::move(*answer);
  if (GateAnswer answer = provider_scope_gate(context, state)) return std::move(*answer);
  if (GateAnswer answer = discovery_gate(context, state)) return std::move(*answer);
  return dispatch_routed_request(context, state);
}

}  // namespace

HttpResponse handle_a2a_request(const HttpRequest& request,
                                const std::filesystem::path& registry_path,
                                const std::filesystem::path& events_log_path,
                                const A2aServerOptions& options, std::stop_token stop) {
  // Checked once on entry; a request that has passed this point isn't interrupted by this
  // function.
  if (stop.stop_requested()) {
    return a2a_http_error_response(503, "TAMREL_A2A_SERVER_STOPPING",
                                   "A2A request was cancelled because the server is stopping.");
  }

  const std::string target = a2a_request_target(request);
  const std::string normalized = normalize_a2a_path(target);
  const A2aScopedPath agent_scope = parse_agent_scoped_path(normalized);
  const A2aScopedPath provider_scope = parse_provider_scoped_path(normalized);
  // Scoped paths are normalized twice, since "/v1" may follow the id: "/a2a/agents/x/v1/tasks"
  // first becomes "/agents/x/v1/tasks", whose rest "/v1/tasks" then becomes "/tasks".
  const std::string routing_path = agent_scope.present ? normalize_a2a_path(agent_scope.rest)
                                   : provider_scope.present
                                       ? normalize_a2a_path(provider_scope.rest)
                                       : normalized;
  // 0.3 clients call the HTTP+JSON binding under "/v1", name no version and speak the
  // protobuf JSON form: the routes serve them in the 1.0 form, read from and written back.
  const std::string& unscoped = agent_scope.present      ? agent_scope.rest
                                : provider_scope.present ? provider_scope.rest
                                                         : target;
  // The test uses the text before its "/v1" is stripped, as the routing path no longer shows it. A
  // client that names 1.0 under "/v1", or posts to a JSON-RPC endpoint, takes the ordinary path
  // below without conversion.
  if (is_v03_http_json_target(unscoped) && requested_a2a_version(request) == "0.3" &&
      !is_jsonrpc_endpoint_path(request.method, routing_path)) {
    // The request is const, so the body is replaced in a copy; its target and headers stay as they
    // were, which lets the scope and version be read again later.
    HttpRequest converted = request;
    converted.body = v03_http_json_request_body(request.method, routing_path, request.body);
    HttpResponse response =
        route_a2a_request(converted, routing_path, true, registry_path, events_log_path, options);
    // Only 2xx bodies are written back into the 0.3 form; error bodies go out as the gates and
    // handlers made them.
    if (response.status >= 200 && response.status < 300) {
      response.body = v03_http_json_response_body(request.method, routing_path, response.body);
    }
    return response;
  }
  return route_a2a_request(request, routing_path, false, registry_path, events_log_path, options);
}

}  // namespace tamrel
