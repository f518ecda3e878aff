/*
 * Answer bodies are assembled here by string concatenation and wrapped into an HttpResponse by one
 * small factory. An error code passes through the alias lookup first; the HTTP error path then
 * narrows the result by status, while the JSON-RPC path uses it as it comes. Both paths share the
 * same ErrorInfo object, so the reason and the raw local code travel together in either envelope.
 * Messages and codes are escaped on the way in, but ids and results are taken as finished JSON
 * text. No state is kept between calls.
 */
#include "a2a/server/http_response.h"

#include <utility>

#include "foundation/text.h"

namespace tamrel {
namespace {

constexpr std::string_view kErrorInfoType = "type.googleapis.com/google.rpc.ErrorInfo";
constexpr std::string_view kA2aErrorDomain = "a2a-protocol.org";

// Leaves the headers as a new HttpResponse has them; a caller that needs one sets it on the
// returned value.
HttpResponse response_with(int status, std::string content_type, std::string body) {
  HttpResponse response;
  response.status = status;
  response.content_type = std::move(content_type);
  response.body = std::move(body);
  return response;
}

// The reasons clients map to their error types.
bool is_standard_reason(std::string_view reason) {
  // Exact, case-sensitive match. A reason missing from this list is treated as a local code by
  // http_error_reason and may be replaced by the generic reason of its status.
  for (std::string_view standard :
       {"TASK_NOT_FOUND", "TASK_NOT_CANCELABLE", "PUSH_NOTIFICATION_NOT_SUPPORTED",
        "UNSUPPORTED_OPERATION", "CONTENT_TYPE_NOT_SUPPORTED", "INVALID_AGENT_RESPONSE",
        "EXTENDED_AGENT_CARD_NOT_CONFIGURED", "EXTENSION_SUPPORT_REQUIRED", "VERSION_NOT_SUPPORTED",
        "PARSE_ERROR", "INVALID_REQUEST", "METHOD_NOT_FOUND", "INVALID_PARAMS", "INTERNAL_ERROR"}) {
    if (reason == standard) return true;
  }
  return false;
}

// A local code without a reason of its own takes the generic one of its status; codes of
// refusals the protocol has no reason for (authentication, scope, limits) stay as they are.
std::string http_error_reason(int status, std::string_view local_code) {
  // Aliases are resolved before the status is looked at, so a known error keeps its reason at any
  // status. "TAMREL_A2A_SEND_INVALID" at 400 has no alias, comes back unchanged, is not standard
  // and ends as INVALID_PARAMS.
  std::string reason = a2a_error_reason(local_code);
  if (is_standard_reason(reason)) return reason;
  // Must stand before the status tests: this code is sent with 400 and would otherwise become
  // INVALID_PARAMS.
  if (reason == "TAMREL_A2A_JSON_PARSE_ERROR") return "PARSE_ERROR";
  if (reason == "TAMREL_A2A_ROUTE_NOT_FOUND") return "METHOD_NOT_FOUND";
  if (status == 400) return "INVALID_PARAMS";
  if (status >= 500) return "INTERNAL_ERROR";
  // Reached below 500 for statuses other than 400, so a 403 with "TAMREL_A2A_SCOPE_DENIED" keeps
  // that code as its reason.
  return reason;
}

// {"@type":...,"reason":...,"domain":...,"metadata":{"localCode":...}}
std::string error_info_json(std::string_view reason, std::string_view local_code) {
  // Both arguments are escaped because an unknown local code can reach the reason too, and a quote
  // in it would end the JSON string early.
  std::string out = "{\"@type\":\"";
  out += json_escape(kErrorInfoType);
  out += "\",\"reason\":\"";
  out += json_escape(reason);
  out += "\",\"domain\":\"";
  out += json_escape(kA2aErrorDomain);
  out += "\",\"metadata\":{\"localCode\":\"";
  out += json_escape(local_code);
  out += "\"}}";
  return out;
}

}  // namespace

HttpResponse a2a_json_http_response(int status, std::string body) {
  return response_with(status, "application/a2a+json", std::move(body));
}

HttpResponse json_http_response(int status, std::string body) {
  return response_with(status, "application/json", std::move(body));
}

HttpResponse no_content_http_response() {
  return response_with(204, "application/json", std::string());
}

// The status is used twice, as the HTTP status and as the numeric "code" in the body, so the two
// cannot differ.
HttpResponse a2a_http_error_response(int status, std::string_view local_code,
                                     std::string_view message) {
  std::string body = "{\"error\":{\"code\":";
  body += std::to_string(status);
  body += ",\"status\":\"";
  body += json_escape(rpc_status_name(status));
  body += "\",\"message\":\"";
  body += json_escape(message);
  body += "\",\"details\":[";
  // The reason is derived from the trimmed code, while the second argument goes into "localCode"
  // untouched.
  body += error_info_json(http_error_reason(status, local_code), local_code);
  body += "]}}";
  return json_http_response(status, std::move(body));
}

HttpResponse jsonrpc_error_response(std::string_view id_json, int code, std::string_view message,
                                    std::string_view local_code) {
  std::string body = "{\"jsonrpc\":\"2.0\",\"id\":";
  // Not escaped or checked: the caller passes a complete JSON value, quotes included for a string
  // id. An empty text would leave nothing after the colon and break the body.
  body += id_json;
  body += ",\"error\":{\"code\":";
  body += std::to_string(code);
  body += ",\"message\":\"";
  body += json_escape(message);
  body += '"';
  // Trimming works on a copy and decides just whether "data" appears.
  if (!trim_ascii(std::string(local_code)).empty()) {
    body += ",\"data\":[";
    // No status-based fallback here, unlike the HTTP body: a parse error keeps
    // "TAMREL_A2A_JSON_PARSE_ERROR" as its reason, where the HTTP answer says PARSE_ERROR.
    body += error_info_json(a2a_error_reason(local_code), local_code);
    body += ']';
  }
  body += "}}";
  return json_http_response(200, std::move(body));
}

HttpResponse jsonrpc_result_response(std::string_view id_json, std::string_view result_json) {
  std::string body = "{\"jsonrpc\":\"2.0\",\"id\":";
  body += id_json;
  body += ",\"result\":";
  body += result_json;
  body += '}';
  return json_http_response(200, std::move(body));
}

HttpResponse http_json_parse_error_response() {
  return a2a_http_error_response(400, "TAMREL_A2A_JSON_PARSE_ERROR",
                                 "Request body must be a valid JSON object.");
}

HttpResponse jsonrpc_parse_error_response() {
  return jsonrpc_error_response("null", -32700, "Invalid JSON payload",
                                "TAMREL_A2A_JSON_PARSE_ERROR");
}

HttpResponse content_type_not_supported_response(std::string_view message) {
  return a2a_http_error_response(415, "ContentTypeNotSupportedError", message);
}

std::string a2a_error_reason(std::string_view name_or_local_code) {
  struct Alias {
    std::string_view name;
    std::string_view reason;
  };
  // Standard reasons map to themselves next to their class names, so a caller may pass either
  // form. Two different errors can share a reason, as the not-subscribable code does with
  // UNSUPPORTED_OPERATION.
  static constexpr Alias kReasons[] = {
      {"TaskNotFoundError", "TASK_NOT_FOUND"},
      {"TASK_NOT_FOUND", "TASK_NOT_FOUND"},
      {"TaskNotCancelableError", "TASK_NOT_CANCELABLE"},
      {"TASK_NOT_CANCELABLE", "TASK_NOT_CANCELABLE"},
      {"TAMREL_A2A_TASK_NOT_CANCELABLE", "TASK_NOT_CANCELABLE"},
      {"PushNotificationNotSupportedError", "PUSH_NOTIFICATION_NOT_SUPPORTED"},
      {"PUSH_NOTIFICATION_NOT_SUPPORTED", "PUSH_NOTIFICATION_NOT_SUPPORTED"},
      {"UnsupportedOperationError", "UNSUPPORTED_OPERATION"},
      {"UNSUPPORTED_OPERATION", "UNSUPPORTED_OPERATION"},
      {"TAMREL_A2A_TASK_NOT_SUBSCRIBABLE", "UNSUPPORTED_OPERATION"},
      {"ContentTypeNotSupportedError", "CONTENT_TYPE_NOT_SUPPORTED"},
      {"CONTENT_TYPE_NOT_SUPPORTED", "CONTENT_TYPE_NOT_SUPPORTED"},
      {"InvalidAgentResponseError", "INVALID_AGENT_RESPONSE"},
      {"INVALID_AGENT_RESPONSE", "INVALID_AGENT_RESPONSE"},
      {"ExtendedAgentCardNotConfiguredError", "EXTENDED_AGENT_CARD_NOT_CONFIGURED"},
      {"EXTENDED_AGENT_CARD_NOT_CONFIGURED", "EXTENDED_AGENT_CARD_NOT_CONFIGURED"},
      {"ExtensionSupportRequiredError", "EXTENSION_SUPPORT_REQUIRED"},
      {"EXTENSION_SUPPORT_REQUIRED", "EXTENSION_SUPPORT_REQUIRED"},
      {"VersionNotSupportedError", "VERSION_NOT_SUPPORTED"},
      {"VERSION_NOT_SUPPORTED", "VERSION_NOT_SUPPORTED"},
  };
  // The comparison is case-sensitive after trimming, so "tasknotfounderror" finds no row and is
  // returned as it is.
  std::string trimmed = trim_ascii(std::string(name_or_local_code));
  for (const Alias& alias : kReasons) {
    if (trimmed == alias.name) return std::string(alias.reason);
  }
  return trimmed;
}

std::string rpc_status_name(int status) {
  switch (status) {
    case 400:
    case 415:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 405:
      return "METHOD_NOT_ALLOWED";
    case 409:
      return "FAILED_PRECONDITION";
    case 501:
      return "UNIMPLEMENTED";
    case 503:
      return "UNAVAILABLE";
    default:
      // Unlisted statuses split at 500: 413 gives INVALID_ARGUMENT and 502 gives INTERNAL. A
      // success status such as 200 also lands on INVALID_ARGUMENT, so call this for errors.
      return status < 500 ? "INVALID_ARGUMENT" : "INTERNAL";
  }
}

}  // namespace tamrel
