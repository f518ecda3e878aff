/*
 * These tests pin the exact bytes of the HTTP and JSON-RPC answers, together with the two lookup
 * tables behind them. Whole bodies are compared as text where member order and escaping matter,
 * and parsed with nlohmann::json where a single member is of interest. The table tests walk rows
 * of input and expected output, covering unknown, blank and differently cased codes and statuses
 * outside the listed ones. The tests share no state and can run in any order.
 */
#include "a2a/server/http_response.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tamrel {
namespace {

// Covers the starting values of a response, what a move takes along, and the content types of the
// plain JSON builders.
TEST(HttpResponse, DefaultAndMove) {
  // A response nobody fills in reads as a 500, so a forgotten assignment does not look like
  // success.
  HttpResponse fresh = init_http_response();
  EXPECT_EQ(fresh.status, 500);
  EXPECT_EQ(fresh.content_type, "application/json");
  EXPECT_TRUE(fresh.headers.empty());
  EXPECT_TRUE(fresh.body.empty());

  HttpResponse source = a2a_json_http_response(200, "{}");
  source.headers["ETag"] = "\"x\"";
  HttpResponse moved = move_http_response(source);
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.content_type, "application/a2a+json");
  EXPECT_EQ(moved.headers.at("ETag"), "\"x\"");
  EXPECT_EQ(moved.body, "{}");
  // The move empties the texts and the headers of the source but leaves its status number, so the
  // source must not be taken for a fresh response, whose status is 500.
  EXPECT_EQ(source.status, 200);
  EXPECT_EQ(source.content_type, "");
  EXPECT_TRUE(source.headers.empty());
  EXPECT_EQ(source.body, "");

  HttpResponse none = no_content_http_response();
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.content_type, "application/json");
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(json_http_response(201, "[]").content_type, "application/json");
}

// Follows one error from its local code to the finished HTTP body, then checks how the reason is
// chosen for a range of codes and statuses.
TEST(HttpResponse, HttpErrorEnvelopeGoldenTexts) {
  HttpResponse not_found = a2a_http_error_response(404, "TASK_NOT_FOUND", "Task not found");
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(not_found.content_type, "application/json");
  // Compared as text, so a change in member order or spacing fails here even though the JSON would
  // mean the same.
  EXPECT_EQ(not_found.body,
            R"({"error":{"code":404,"status":"NOT_FOUND","message":"Task not found","details":[)"
            R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"TASK_NOT_FOUND",)"
            R"("domain":"a2a-protocol.org","metadata":{"localCode":"TASK_NOT_FOUND"}}]}})");

  // Escaping of the message, a local code with blanks kept as written, an empty local code.
  HttpResponse escaped =
      a2a_http_error_response(415, " ContentTypeNotSupportedError ", "a \"q\" \\ b\nc");
  // Inside the raw literal \n is a backslash and a letter, the escaped form of the real newline in
  // the input. The blanks around the local code survive in "localCode", while the reason is found
  // from the trimmed code.
  EXPECT_EQ(escaped.body,
            R"({"error":{"code":415,"status":"INVALID_ARGUMENT","message":"a \"q\" \\ b\nc",)"
            R"("details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo",)"
            R"("reason":"CONTENT_TYPE_NOT_SUPPORTED","domain":"a2a-protocol.org",)"
            R"("metadata":{"localCode":" ContentTypeNotSupportedError "}}]}})");
  // With an empty code the alias lookup gives an empty reason, which is not standard, so the 400
  // supplies INVALID_PARAMS. The "localCode" member is still written.
  HttpResponse blank = a2a_http_error_response(400, "", "m");
  auto parsed = nlohmann::json::parse(blank.body);
  EXPECT_EQ(parsed["error"]["details"][0]["reason"], "INVALID_PARAMS");
  EXPECT_EQ(parsed["error"]["details"][0]["metadata"]["localCode"], "");

  // Clients map the standard reason; the local code stays beside it.
  struct Case {
    int status;
    const char* local_code;
    const char* reason;
  };
  // The rows reach the different exits of the reason choice: generic 400 and 500, the two codes
  // with a fixed translation, standard reasons and aliases, and the 401 and 403 codes that stay
  // their own reason.
  const Case cases[] = {
      {400, "TAMREL_A2A_HISTORY_LENGTH_INVALID", "INVALID_PARAMS"},
      {400, "TAMREL_A2A_SEND_INVALID", "INVALID_PARAMS"},
      {400, "TAMREL_A2A_JSON_PARSE_ERROR", "PARSE_ERROR"},
      {404, "TAMREL_A2A_ROUTE_NOT_FOUND", "METHOD_NOT_FOUND"},
      {404, "TASK_NOT_FOUND", "TASK_NOT_FOUND"},
      {409, "TAMREL_A2A_TASK_NOT_CANCELABLE", "TASK_NOT_CANCELABLE"},
      {500, "TAMREL_A2A_PUSH_CONFIG_STORAGE_FAILED", "INTERNAL_ERROR"},
      {401, "TAMREL_A2A_AUTH_REQUIRED", "TAMREL_A2A_AUTH_REQUIRED"},
      {403, "TAMREL_A2A_SCOPE_DENIED", "TAMREL_A2A_SCOPE_DENIED"},
  };
  for (const Case& c : cases) {
    // Declared as a value, not a reference: the parsed document is a temporary that ends with this
    // statement, so the detail has to be copied out of it.
    const auto detail = nlohmann::json::parse(
        a2a_http_error_response(c.status, c.local_code, "m").body)["error"]["details"][0];
    EXPECT_EQ(detail["reason"], c.reason) << c.local_code;
    EXPECT_EQ(detail["metadata"]["localCode"], c.local_code);
  }
}

// Checks the JSON-RPC envelopes, where the HTTP status stays 200 and the failure shows in the body
// alone.
TEST(HttpResponse, JsonRpcEnvelopeGoldenTexts) {
  HttpResponse error =
      jsonrpc_error_response("\"req-1\"", -32001, "Task not found", "TaskNotFoundError");
  EXPECT_EQ(error.status, 200);
  EXPECT_EQ(error.content_type, "application/json");
  // The id arrives with its quotes in the argument and appears unchanged. The class name stays in
  // "localCode" while the reason is its standard form.
  EXPECT_EQ(error.body,
            R"({"jsonrpc":"2.0","id":"req-1","error":{"code":-32001,"message":"Task not found",)"
            R"("data":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo",)"
            R"("reason":"TASK_NOT_FOUND","domain":"a2a-protocol.org",)"
            R"("metadata":{"localCode":"TaskNotFoundError"}}]}})");
  // A blank local code writes no "data"; a bare id is copied unquoted.
  EXPECT_EQ(jsonrpc_error_response("7", -32602, "x\"\\\n", " \t").body,
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"x\"\\\n"}})");
  // The result is spliced in as an object; had it been escaped like a message it would show up as
  // a quoted string.
  EXPECT_EQ(jsonrpc_result_response("null", "{\"a\":1}").body,
            R"({"jsonrpc":"2.0","id":null,"result":{"a":1}})");

  HttpResponse parse_error = jsonrpc_parse_error_response();
  EXPECT_EQ(parse_error.status, 200);
  auto parsed = nlohmann::json::parse(parse_error.body);
  // The id must be present and null, since no id can be read from a text that did not parse.
  EXPECT_TRUE(parsed["id"].is_null());
  EXPECT_EQ(parsed["error"]["code"], -32700);
  EXPECT_EQ(parsed["error"]["message"], "Invalid JSON payload");
  EXPECT_EQ(parsed["error"]["data"][0]["metadata"]["localCode"], "TAMREL_A2A_JSON_PARSE_ERROR");

  HttpResponse http_parse = http_json_parse_error_response();
  // The same parse failure is a 400 on the HTTP side, against the 200 of the JSON-RPC answer
  // above.
  EXPECT_EQ(http_parse.status, 400);
  EXPECT_EQ(nlohmann::json::parse(http_parse.body)["error"]["message"],
            "Request body must be a valid JSON object.");
  HttpResponse unsupported = content_type_not_supported_response("Content type is not supported.");
  EXPECT_EQ(unsupported.status, 415);
  EXPECT_EQ(nlohmann::json::parse(unsupported.body)["error"]["details"][0]["reason"],
            "CONTENT_TYPE_NOT_SUPPORTED");
}

// The last rows hold the limits of the lookup: outer blanks are trimmed, the blank inside "own
// code" stays, letter case counts, and an empty code gives an empty reason.
TEST(HttpResponse, ErrorReasonTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"TaskNotFoundError", "TASK_NOT_FOUND"},
      {"TASK_NOT_FOUND", "TASK_NOT_FOUND"},
      {"TAMREL_A2A_TASK_NOT_CANCELABLE", "TASK_NOT_CANCELABLE"},
      {"TaskNotCancelableError", "TASK_NOT_CANCELABLE"},
      {"PushNotificationNotSupportedError", "PUSH_NOTIFICATION_NOT_SUPPORTED"},
      {"TAMREL_A2A_TASK_NOT_SUBSCRIBABLE", "UNSUPPORTED_OPERATION"},
      {"UnsupportedOperationError", "UNSUPPORTED_OPERATION"},
      {"ContentTypeNotSupportedError", "CONTENT_TYPE_NOT_SUPPORTED"},
      {"InvalidAgentResponseError", "INVALID_AGENT_RESPONSE"},
      {"ExtendedAgentCardNotConfiguredError", "EXTENDED_AGENT_CARD_NOT_CONFIGURED"},
      {"ExtensionSupportRequiredError", "EXTENSION_SUPPORT_REQUIRED"},
      {"VersionNotSupportedError", "VERSION_NOT_SUPPORTED"},
      {"  VERSION_NOT_SUPPORTED\t", "VERSION_NOT_SUPPORTED"},
      {"TAMREL_A2A_SCOPE_DENIED", "TAMREL_A2A_SCOPE_DENIED"},
      {" own code ", "own code"},
      {"tasknotfounderror", "tasknotfounderror"},
      {"", ""},
  };
  // The input is printed on a mismatch, since the loop reports the same source line for all rows.
  for (const auto& [input, reason] : cases) EXPECT_EQ(a2a_error_reason(input), reason) << input;
}

// Rows such as 408, 413 and 502 have no case of their own and check the fallback. 499 and 999 lie
// on either side of the 500 split; 200 shows that a success status is not treated specially.
TEST(HttpResponse, StatusNames) {
  const std::pair<int, const char*> names[] = {
      {400, "INVALID_ARGUMENT"},    {415, "INVALID_ARGUMENT"},
      {401, "UNAUTHENTICATED"},     {403, "PERMISSION_DENIED"},
      {404, "NOT_FOUND"},           {405, "METHOD_NOT_ALLOWED"},
      {409, "FAILED_PRECONDITION"}, {500, "INTERNAL"},
      {501, "UNIMPLEMENTED"},       {502, "INTERNAL"},
      {503, "UNAVAILABLE"},         {504, "INTERNAL"},
      {413, "INVALID_ARGUMENT"},    {431, "INVALID_ARGUMENT"},
      {408, "INVALID_ARGUMENT"},    {200, "INVALID_ARGUMENT"},
      {499, "INVALID_ARGUMENT"},    {999, "INTERNAL"},
  };
  for (const auto& [status, name] : names) EXPECT_EQ(rpc_status_name(status), name) << status;
}

}  // namespace
}  // namespace tamrel
