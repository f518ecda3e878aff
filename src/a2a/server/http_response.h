// The fixed A2A answers: the error body of the HTTP+JSON binding, the JSON-RPC 2.0 error and
// result bodies, and the tables behind their status names and reasons.
#pragma once

#include <string>
#include <string_view>

#include "foundation/http/http_message.h"

namespace tamrel {

// Content type "application/a2a+json": the successful answers of the HTTP+JSON binding.
HttpResponse a2a_json_http_response(int status, std::string body);
HttpResponse json_http_response(int status, std::string body);
// 204 with an empty body.
HttpResponse no_content_http_response();

// The HTTP+JSON error body with one google.rpc.ErrorInfo detail carrying the standard reason
// (a local code without one takes INVALID_PARAMS at 400 and INTERNAL_ERROR at 5xx) and the
// local code (written as given, blanks kept).
HttpResponse a2a_http_error_response(int status, std::string_view local_code,
                                     std::string_view message);
// Always HTTP 200. `id_json` is inserted as JSON text unchanged; the ErrorInfo "data" member is
// written only for a local code that is not blank.
HttpResponse jsonrpc_error_response(std::string_view id_json, int code, std::string_view message,
                                    std::string_view local_code);
// Always HTTP 200; both texts are inserted as JSON text unchanged.
HttpResponse jsonrpc_result_response(std::string_view id_json, std::string_view result_json);
HttpResponse http_json_parse_error_response();
HttpResponse jsonrpc_parse_error_response();
// 415 "ContentTypeNotSupportedError".
HttpResponse content_type_not_supported_response(std::string_view message);

// The A2A error reason of an error class name or local code; an unknown code is its own reason.
std::string a2a_error_reason(std::string_view name_or_local_code);
// The google.rpc status name of an HTTP status.
std::string rpc_status_name(int status);

}  // namespace tamrel
