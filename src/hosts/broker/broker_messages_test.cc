/*
 * Feeds JSON text to the broker message functions and compares the structs, error texts and output
 * bytes they give. The envelope is tested from two sides: a table changes one member of a good
 * envelope at a time and looks at the verdict, and a second test follows accepted envelopes
 * through both builders to see what the router receives. The remaining tests pin down the exact
 * bytes of the response and how strictly the acknowledgement is matched.
 */
#include "hosts/broker/broker_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tamrel {
namespace {

// Written out again because the parser's own constants are local to its source file; rewording one
// side alone makes the table below fail.
constexpr const char* kMalformed = "unsupported or malformed user-broker envelope";
constexpr const char* kMissing = "user-broker envelope is missing request or principal";
constexpr const char* kFailed = "user-broker envelope failed identity or request validation";

// A valid envelope with one member replaced (or removed, with a null pointer).
std::string envelope_with(const nlohmann::json::json_pointer& where, const char* value) {
  // This base has to be valid as it stands, or a case could fail for a reason other than the
  // member it changes.
  nlohmann::json envelope = nlohmann::json::parse(R"({
    "version": 1, "endpointUrl": "https://host:1/a2a",
    "request": {"method": "POST", "target": "/rpc?x=1", "headers": {}, "body": "{}"},
    "principal": {"authenticated": true, "clientId": "c1", "scopes": ["agent.send"]}})");
  if (value == nullptr) {
    // Removal goes through the parent object: "/principal/clientId" erases clientId from the
    // principal, and for "/version" the parent is the envelope itself.
    envelope[where.parent_pointer()].erase(where.back());
  } else {
    // The value is JSON source, not plain text: "2" puts in a number, "true" a boolean, and a
    // string needs its own quotes inside the literal.
    envelope[where] = nlohmann::json::parse(value);
  }
  return envelope.dump();
}

TEST(UserBrokerEnvelope, ValidationCases) {
  using P = nlohmann::json::json_pointer;
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // null: valid
  };
  // Ordered by the parse stage that should stop the case: malformed envelope, missing parts,
  // failed validation. The last three rows are odd but accepted: a method with a leading blank, no
  // endpoint, and a version written as 1.0.
  const Case cases[] = {
      {"not JSON", "{", kMalformed},
      {"an array", "[1]", kMalformed},
      {"no version", envelope_with(P("/version"), nullptr), kMalformed},
      {"version 2", envelope_with(P("/version"), "2"), kMalformed},
      {"version as text", envelope_with(P("/version"), R"("1")"), kMalformed},
      {"version true", envelope_with(P("/version"), "true"), kMalformed},
      {"no principal", envelope_with(P("/principal"), nullptr), kMissing},
      {"no request", envelope_with(P("/request"), nullptr), kMissing},
      {"principal as text", envelope_with(P("/principal"), R"("root")"), kMissing},
      {"empty client id", envelope_with(P("/principal/clientId"), R"("")"), kFailed},
      {"blank client id", envelope_with(P("/principal/clientId"), R"(" \t")"), kFailed},
      {"not authenticated", envelope_with(P("/principal/authenticated"), "false"), kFailed},
      {"authenticated absent", envelope_with(P("/principal/authenticated"), nullptr), kFailed},
      {"authenticated as text", envelope_with(P("/principal/authenticated"), R"("yes")"), kFailed},
      {"method of blanks", envelope_with(P("/request/method"), R"("  ")"), kFailed},
      {"method absent", envelope_with(P("/request/method"), nullptr), kFailed},
      {"method a number", envelope_with(P("/request/method"), "5"), kFailed},
      {"target blank", envelope_with(P("/request/target"), R"("")"), kFailed},
      {"body a number", envelope_with(P("/request/body"), "1"), kFailed},
      {"headers an array", envelope_with(P("/request/headers"), "[]"), kFailed},
      {"scopes a text", envelope_with(P("/principal/scopes"), R"("agent.send")"), kFailed},
      {"endpoint a number", envelope_with(P("/endpointUrl"), "7"), kFailed},
      {"client id a number", envelope_with(P("/principal/clientId"), "7"), kFailed},
      {"method with a leading blank", envelope_with(P("/request/method"), R"(" POST")"), nullptr},
      {"no endpoint", envelope_with(P("/endpointUrl"), nullptr), nullptr},
      {"version 1.0", envelope_with(P("/version"), "1.0"), nullptr},
  };
  for (const Case& c : cases) {
    // Declared inside the loop because a successful parse does not touch the text, so a message
    // from an earlier case would otherwise remain and break the valid rows.
    std::string error;
    UserBrokerRequest read = parse_user_broker_request(c.text, &error);
    EXPECT_EQ(read.valid, c.error == nullptr) << c.name;
    EXPECT_EQ(error, c.error ? c.error : "") << c.name;
  }
  // Goes down the failure path with the default null pointer, which must not be written through.
  EXPECT_FALSE(parse_user_broker_request("{").valid) << "the error text is optional";
}

// The first envelope leaves out optional members and mixes in entries of the wrong type while
// staying valid, which shows the defaults and what is dropped. The second one gives the endpoint,
// principal type and node, which shows that they replace the defaults.
TEST(UserBrokerEnvelope, WhatTheRouterIsGiven) {
  UserBrokerRequest read = parse_user_broker_request(R"({"version":1,
    "request":{"method":" POST","target":"/tasks/t1?historyLength=2",
               "headers":{"x-a":"1","x-b":2,"X-Case":"kept"},"body":"{\"a\":1}"},
    "principal":{"authenticated":true,"clientId":" c1 ","senderAgent":"a1",
                 "scopes":["agent.send",3,null,"task.read"]}})");
  // Ends the test on a refused envelope, since the builders would only copy an empty struct and
  // the checks below would fail for that one reason.
  ASSERT_TRUE(read.valid);
  // The envelope names neither member, so both values are the defaults set in
  // parse_broker_principal.
  EXPECT_EQ(read.principal.principal_type, "brokered-api-client");
  EXPECT_EQ(read.principal.allowed_node, "local");

  HttpRequest http = user_broker_http_request(read);
  EXPECT_EQ(http.method, " POST") << "passed on untrimmed";
  EXPECT_EQ(http.target, "/tasks/t1?historyLength=2");
  EXPECT_EQ(http.query, "");
  // "x-b" held the number 2 and is gone. Names keep their case, and the map sorts them by byte,
  // which puts "X-Case" before "x-a".
  EXPECT_EQ(http.headers, (std::map<std::string, std::string>{{"X-Case", "kept"}, {"x-a", "1"}}));
  // The body travels as a JSON string, so parsing the envelope removes one level of escaping and
  // leaves its content as text.
  EXPECT_EQ(http.body, R"({"a":1})");

  A2aServerOptions options = user_broker_server_options(read, "/home/u/.tamrel");
  EXPECT_EQ(options.base_url, "") << "an absent endpoint is taken as it is";
  EXPECT_TRUE(options.require_auth);
  EXPECT_TRUE(options.use_preset_principal);
  EXPECT_TRUE(options.allow_non_loopback);
  EXPECT_TRUE(options.clients_file.empty()) << "no bearer token is examined";
  const A2aPrincipal& principal = options.preset_principal;
  EXPECT_TRUE(principal.authenticated);
  EXPECT_EQ(principal.client_id, " c1 ");
  EXPECT_EQ(principal.principal_type, "brokered-api-client");
  EXPECT_EQ(principal.allowed_sender, "a1");
  EXPECT_EQ(principal.allowed_node, "local");
  // The 3 and the null between the two strings are skipped, and the order of the rest is kept.
  EXPECT_EQ(principal.scopes, (std::vector<std::string>{"agent.send", "task.read"}));
  EXPECT_TRUE(principal.token_sha256.empty());
  EXPECT_EQ(options.tasks_file, "/home/u/.tamrel/a2a/tasks.jsonl");
  EXPECT_EQ(options.push_configs_file, "/home/u/.tamrel/a2a/pushNotificationConfigs.jsonl");
  EXPECT_EQ(options.push_pending_file, "/home/u/.tamrel/a2a/push-pending.jsonl");
  EXPECT_EQ(options.push_delivery_file, "/home/u/.tamrel/a2a/push-delivery.jsonl");
  EXPECT_EQ(options.push_dead_letter_file, "/home/u/.tamrel/a2a/push-dead-letter.jsonl");
  // The builder sets neither the port nor the attempts; both come from
  // construct_a2a_server_options, so a changed default shows up here.
  EXPECT_EQ(options.port, kA2aDefaultPort);
  EXPECT_EQ(options.push_max_attempts, 2);

  // Headers and body are missing this time, which is allowed: both simply stay empty.
  read = parse_user_broker_request(R"({"version":1,"endpointUrl":"https://h/a2a",
    "request":{"method":"GET","target":"/"},
    "principal":{"authenticated":true,"clientId":"c","principalType":"api_node","senderNode":"n1"}})");
  ASSERT_TRUE(read.valid);
  options = user_broker_server_options(read, "/s");
  EXPECT_EQ(options.base_url, "https://h/a2a");
  EXPECT_EQ(options.preset_principal.principal_type, "api_node");
  EXPECT_EQ(options.preset_principal.allowed_node, "n1");
  EXPECT_TRUE(options.preset_principal.scopes.empty());
}

TEST(UserBrokerResponse, TheDocumentIsCompactAndSorted) {
  HttpResponse response;
  response.status = 404;
  response.body = "{\"a\": \"é\"}";
  // The content type was never set, so the default of HttpResponse appears. Quotes in the body are
  // escaped because it is a string inside the document, while é stays as its UTF-8 bytes.
  EXPECT_EQ(write_user_broker_response(response),
            R"({"body":"{\"a\": \"é\"}","contentType":"application/json","headers":{},)"
            R"("status":404,"version":1})");
  response.content_type = "text/plain";
  // Given with "X-B" first, yet written with "A2A-Version" first, as the members of the document
  // are sorted.
  response.headers = {{"X-B", "2"}, {"A2A-Version", "0.3"}};
  EXPECT_EQ(write_user_broker_response(response),
            R"({"body":"{\"a\": \"é\"}","contentType":"text/plain",)"
            R"("headers":{"A2A-Version":"0.3","X-B":"2"},"status":404,"version":1})");
  // The byte 0xFF cannot occur in UTF-8, so writing the document throws and no partial text is
  // returned.
  response.body = "\xff";
  EXPECT_THROW(write_user_broker_response(response), nlohmann::json::type_error);
}

// The first two rows show that the order of the members does not matter. The array row also has
// two elements, so it is the object check and not the count that refuses it; the row with a
// capital R shows that the type is matched by case.
TEST(UserBrokerAck, OnlyTheExactAcknowledgement) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {R"({"version":1,"type":"response_consumed"})", true},
      {R"({"type":"response_consumed","version":1})", true},
      {R"({"version":1,"type":"response_consumed","extra":0})", false},
      {R"({"version":1})", false},
      {R"({"version":"1","type":"response_consumed"})", false},
      {R"({"version":2,"type":"response_consumed"})", false},
      {R"({"version":1,"type":"Response_consumed"})", false},
      {R"({"version":1,"type":1})", false},
      {R"(["version","type"])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(check_user_broker_ack(c.text, &error), c.valid) << c.text;
    // An accepted acknowledgement leaves the error text empty, and all refusals share one message,
    // whichever check failed.
    EXPECT_EQ(error, c.valid ? "" : "unsupported or malformed user-broker response acknowledgement")
        << c.text;
  }
}

}  // namespace
}  // namespace tamrel
