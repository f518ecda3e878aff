// Bearer authentication of A2A requests (the local token, else the client registry, or a
// principal the machine service forwarded), and what handlers do with the resulting principal:
// scope tests, the binding of a SendMessage to the caller's sender identity, task visibility.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/server/client_registry.h"
#include "a2a/server/http_response.h"
#include "a2a/server/send_params.h"
#include "a2a/server/server_options.h"
#include "foundation/http/http_message.h"

namespace tamrel {

// True to go on with `principal` set (not authenticated when authentication is off); false
// when `response` (503 or 401, HTTP+JSON error form) is the answer.
bool authenticate_a2a_request(const HttpRequest& request, const A2aServerOptions& options,
                              HttpResponse& response, A2aPrincipal& principal);
// The 401 of a request without usable credentials: "Bearer" as the challenge when none were
// presented, `Bearer error="invalid_token"` when the presented token was refused.
HttpResponse a2a_unauthorized_response(bool token_presented);
// The local token first, then the registry by the token's SHA-256.
std::optional<A2aPrincipal> resolve_a2a_principal(const A2aServerOptions& options,
                                                  std::string_view token);
// The options' clients_file when set, else the default registry path.
std::filesystem::path a2a_server_clients_file_path(const A2aServerOptions& options);
// The trimmed value of the header whose trimmed, lower-cased name equals `name` so treated;
// empty when absent.
std::string http_header_value(const HttpRequest& request, std::string_view name);

// An authenticated caller acts only as its bound sender; with authentication off the request's
// requester is kept and an anonymous one filled in.
void bind_send_params_to_principal(A2aSendParams& params, const A2aServerOptions& options,
                                   const A2aPrincipal& principal);
// A granted "admin" or "*" satisfies every scope; an unauthenticated principal holds none.
bool principal_has_scope(const A2aPrincipal& principal, std::string_view scope);
bool principal_can_manage_push(const A2aPrincipal& principal);
// A stored task is visible to its requester (by client id, else by sender and node), to
// "task.admin" holders, and to everyone when authentication is off.
bool task_json_visible_to_principal(std::string_view task_json, const A2aPrincipal& principal);
// The metadata members that decide a stored task's visibility, as read from its JSON.
struct A2aTaskRequester {
  std::string client_id;
  std::string agent;
  std::string node;
};
A2aTaskRequester task_json_requester(std::string_view task_json);
// The two halves of the visibility test, so a listing asks the first once and the second per
// task.
bool principal_sees_every_task(const A2aPrincipal& principal);
bool task_requester_is_principal(const A2aTaskRequester& requester, const A2aPrincipal& principal);
std::vector<std::string> filter_tasks_visible_to_principal(const std::vector<std::string>& tasks,
                                                           const A2aPrincipal& principal);

}  // namespace tamrel
