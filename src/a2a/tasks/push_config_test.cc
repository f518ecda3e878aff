/*
 * Pins how push callback configurations are stored, sealed, validated, built from request
 * parameters and shown to callers. The store tests work on a JSON-lines file in a temporary
 * directory, so what one step appends is what the next find, list or delete reads. Secrets are
 * sealed on the way into that file and opened on the way out, bound to the record that owns them.
 * Expected JSON and error messages are mostly compared as exact text, so member order and wording
 * are part of what is checked.
 */
#include "a2a/tasks/push_config.h"

#include <gtest/gtest.h>

#include "foundation/json_text.h"
#include "foundation/text.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// googletest builds a new fixture object for each test, so no store carries over. dir_ has to stay
// the first member: the two below take their paths from it during initialisation, and it is
// destroyed after them.
class A2aPushConfig : public ::testing::Test {
 protected:
  TempDir dir_;
  // Points XDG_CONFIG_HOME into the test's own directory, so code that looks there for user
  // configuration stays off the real one.
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  // The fixture creates neither this file nor the a2a directory above it, so the first append or
  // write starts from nothing.
  std::filesystem::path store_ = dir_ / "a2a" / "pushNotificationConfigs.jsonl";

  // The baseline that passes validation, with both secrets filled in; tests copy it and change the
  // field they are about. requesterNode is not set here, yet the stored lines are expected to say
  // "local".
  static A2aPushConfigRecord config(const std::string& id = "c1") {
    A2aPushConfigRecord record;
    record.taskId = "t1";
    record.id = id;
    record.url = "https://hooks.example.com/a2a";
    record.token = "tok-secret";
    record.authentication = R"({"scheme":"Bearer","credentials":"cred-secret"})";
    record.requesterClientId = "client-a";
    record.requesterAgent = "alice";
    return record;
  }
};

TEST_F(A2aPushConfig, SecretsAreProtectedAtRestAndReadBack) {
  append_push_config_record(store_, config());
  const std::string line = testing::read_file(store_);
  // The whole line is searched, so a secret leaking into an unexpected member fails as well.
  EXPECT_EQ(line.find("tok-secret"), std::string::npos);
  EXPECT_EQ(line.find("cred-secret"), std::string::npos);
  // The token carries its protection scheme as a prefix of the value, while authentication names
  // it in a protectedBy member beside the readable scheme.
  EXPECT_TRUE(json_string_field(line, "protectedToken").starts_with("dpapi-user-v1:"));
  const std::string authentication = json_string_field(line, "authentication");
  EXPECT_EQ(json_string_field(authentication, "protectedBy"), "dpapi-user-v1");
  EXPECT_EQ(json_string_field(authentication, "scheme"), "Bearer");
  // The two ends of the line are compared and the sealed text between them is left open.
  // protectedToken stands where a clear token would.
  EXPECT_TRUE(line.starts_with(
      R"({"taskId":"t1","id":"c1","url":"https://hooks.example.com/a2a","protectedToken":")"));
  // The closing newline is part of the format: the next append starts right behind it, and without
  // it two records would share a line.
  EXPECT_TRUE(line.ends_with(R"(,"deleted":false,"metadata":{"tamrelRequesterClientId":"client-a",)"
                             R"("tamrelRequesterAgent":"alice","tamrelRequesterNode":"local"}})"
                             "\n"));

  // Blanks around either id are ignored by the lookup, so " t1 " finds "t1".
  const auto found = find_push_notification_config(store_, " t1 ", " c1 ");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->token, "tok-secret");
  EXPECT_EQ(found->authentication, R"({"scheme":"Bearer","credentials":"cred-secret"})");
  // This form differs from the stored line: the secrets are in the clear, and both the deleted
  // flag and the requester metadata are absent.
  EXPECT_EQ(push_config_to_json(*found, false),
            R"({"taskId":"t1","id":"c1","url":"https://hooks.example.com/a2a","token":)"
            R"("tok-secret","authentication":{"scheme":"Bearer","credentials":"cred-secret"}})");
  EXPECT_EQ(push_config_protection_error(config()), std::nullopt);
}

// A sealed value opens for the same task id, configuration id and purpose it was sealed with.
// Changing one of the three gives an empty string, not an exception.
TEST_F(A2aPushConfig, SecretSealedForAnotherConfigurationReadsAsEmpty) {
  const std::string sealed = protect_push_secret(config(), "token", "tok-secret");
  A2aPushConfigRecord other_task = config();
  other_task.taskId = "t2";
  EXPECT_EQ(unprotect_push_secret(config(), "token", sealed), "tok-secret");
  EXPECT_EQ(unprotect_push_secret(other_task, "token", sealed), "");
  EXPECT_EQ(unprotect_push_secret(config("c2"), "token", sealed), "");
  EXPECT_EQ(unprotect_push_secret(config(), "authentication.credentials", sealed), "");
  // The label joins task id, configuration id and trimmed purpose, which are the three parts the
  // checks above vary one at a time.
  EXPECT_EQ(push_secret_purpose_label(config(), " token "), "tamrel-a2a-push:t1:c1:token");

  // Written by hand, past the append function: the first line carries the token sealed for t1
  // under t2, the second a token that was not sealed at all.
  testing::write_file(store_, R"({"taskId":"t2","id":"c1","url":"https://h.example/x",)"
                              R"("protectedToken":")" +
                                  sealed + "\"}\n" +
                                  R"({"taskId":"t1","id":"plain","url":)"
                                  R"("https://h.example/y","token":"open"})" +
                                  "\n");
  const auto moved = find_push_notification_config(store_, "t2", "c1");
  ASSERT_TRUE(moved.has_value());
  // The record itself is still found; just the secret that cannot be opened is dropped.
  EXPECT_EQ(moved->token, "");
  EXPECT_EQ(moved->requesterNode, "local");
  // A clear "token" member is read as it stands.
  EXPECT_EQ(find_push_notification_config(store_, "t1", "plain")->token, "open");
}

// The store is a log in which the last line for an id counts, and deleting appends another line.
// c1 is stored, replaced, deleted and stored again to walk through each of these states.
TEST_F(A2aPushConfig, StoreKeepsLastLineAndTombstonesCarryNoSecret) {
  append_push_config_record(store_, config("c1"));
  append_push_config_record(store_, config("c2"));
  A2aPushConfigRecord changed = config("c1");
  changed.url = "https://other.example.com/";
  append_push_config_record(store_, changed);
  // Adds a line that is not JSON and one whose url is blank. Both are passed over without hiding
  // the good records around them, so the list below still has two entries.
  testing::write_file(store_, testing::read_file(store_) + "not json\n" +
                                  R"({"taskId":"t1","id":"x","url":" "})" + "\n");
  auto listed = read_push_notification_configs(store_, "t1");
  ASSERT_EQ(listed.size(), 2u);
  // Order follows the line that counts: c1 was rewritten after c2, so c2 now comes first.
  EXPECT_EQ(listed[0].id, "c2");
  EXPECT_EQ(listed[1].url, "https://other.example.com/");
  // Task ids are compared with case, so "T1" matches nothing.
  EXPECT_TRUE(read_push_notification_configs(store_, "T1").empty());

  EXPECT_TRUE(delete_push_notification_config(store_, "t1", "c1"));
  // The file ends in a newline, so the split leaves an empty last piece; index 1 from the end is
  // the last real line.
  const std::string tombstone = split_string(testing::read_file(store_), '\n').rbegin()[1];
  // The tombstone keeps the latest url and the requester, but has neither protectedToken nor
  // authentication.
  EXPECT_EQ(tombstone,
            R"({"taskId":"t1","id":"c1","url":"https://other.example.com/","deleted":true,)"
            R"("metadata":{"tamrelRequesterClientId":"client-a","tamrelRequesterAgent":"alice",)"
            R"("tamrelRequesterNode":"local"}})");
  EXPECT_FALSE(find_push_notification_config(store_, "t1", "c1").has_value());
  // Deleting again reports false, just like an id that was not stored: true means a live
  // configuration was there to remove.
  EXPECT_FALSE(delete_push_notification_config(store_, "t1", "c1"));
  EXPECT_FALSE(delete_push_notification_config(store_, "t1", "none"));
  listed = read_push_notification_configs(store_, "t1");
  ASSERT_EQ(listed.size(), 1u);
  // Storing the id again brings it back.
  append_push_config_record(store_, config("c1"));
  EXPECT_EQ(read_push_notification_configs(store_, "t1").size(), 2u);
  // A store file that does not exist reads as an empty list, not as an error.
  EXPECT_TRUE(read_push_notification_configs(dir_ / "missing", "t1").empty());
}

// Each row makes one change to the valid record, so the message can be put down to that change.
// The rows also cover both sides of the length limits.
TEST_F(A2aPushConfig, ValidationTable) {
  const struct {
    const char* label;
    // Lambdas without captures convert to this plain function pointer, so a row cannot refer to
    // local variables.
    void (*change)(A2aPushConfigRecord&);
    // nullptr marks a row that has to pass.
    const char* error;
  } cases[] = {
      {"valid", [](A2aPushConfigRecord&) {}, nullptr},
      {"no task", [](A2aPushConfigRecord& r) { r.taskId = " "; },
       "A2A push notification config requires taskId."},
      {"no id", [](A2aPushConfigRecord& r) { r.id = ""; },
       "A2A push notification config requires id."},
      {"no url", [](A2aPushConfigRecord& r) { r.url = ""; },
       "A2A push notification config requires url."},
      {"http remote", [](A2aPushConfigRecord& r) { r.url = "http://hooks.example.com/"; },
       "A2A push notification config url must be https or loopback http."},
      {"https private", [](A2aPushConfigRecord& r) { r.url = "https://10.0.0.1/"; },
       "A2A push notification config url must be https or loopback http."},
      {"https bracketed", [](A2aPushConfigRecord& r) { r.url = "https://[2001:db8::1]/"; },
       "A2A push notification config url must be https or loopback http."},
      {"user info", [](A2aPushConfigRecord& r) { r.url = "http://evil.example@127.0.0.1:9/"; },
       "A2A push notification config url cannot be delivered: HTTP URL may not carry user "
       "information (user:password@)"},
      {"blank in host", [](A2aPushConfigRecord& r) { r.url = "https://hooks .example.com/"; },
       "A2A push notification config url cannot be delivered: it is not a valid URL."},
      {"backslash in host", [](A2aPushConfigRecord& r) { r.url = "https://hooks\\example.com/a"; },
       "A2A push notification config url cannot be delivered: it is not a valid URL."},
      {"port out of range",
       [](A2aPushConfigRecord& r) { r.url = "https://hooks.example.com:99999/"; },
       "A2A push notification config url cannot be delivered: it is not a valid URL."},
      {"blank after loopback", [](A2aPushConfigRecord& r) { r.url = "http://127.0.0.1 /cb"; },
       "A2A push notification config url cannot be delivered: it is not a valid URL."},
      {"loopback http", [](A2aPushConfigRecord& r) { r.url = "http://127.0.0.1:8080/cb"; },
       nullptr},
      {"token newline", [](A2aPushConfigRecord& r) { r.token = "a\nb"; },
       "A2A push notification config token cannot contain tabs or newlines."},
      {"url tab", [](A2aPushConfigRecord& r) { r.url = "https://hooks.example.com/\t"; },
       "A2A push notification config url cannot contain tabs or newlines."},
      {"node CR", [](A2aPushConfigRecord& r) { r.requesterNode = "n\r"; },
       "A2A push notification config requester node cannot contain tabs or newlines."},
      {"auth not object", [](A2aPushConfigRecord& r) { r.authentication = "Bearer x"; },
       "A2A push notification config authentication must be an object."},
      {"auth scheme only", [](A2aPushConfigRecord& r) { r.authentication = R"({"scheme":"B"})"; },
       "A2A push notification config authentication requires both scheme and credentials."},
      {"auth empty object", [](A2aPushConfigRecord& r) { r.authentication = "{}"; }, nullptr},
      {"scheme 64",
       [](A2aPushConfigRecord& r) {
         // 64 characters pass and 65 in the next row fail, so the limit is inclusive.
         r.authentication = R"({"scheme":")" + std::string(64, 'a') + R"(","credentials":"c"})";
       },
       nullptr},
      {"scheme 65",
       [](A2aPushConfigRecord& r) {
         r.authentication = R"({"scheme":")" + std::string(65, 'a') + R"(","credentials":"c"})";
       },
       "A2A push notification config authentication scheme is not safe for Authorization "
       "headers."},
      {"scheme space",
       [](A2aPushConfigRecord& r) {
         // The header value puts a space between scheme and credentials, so one inside the scheme
         // would shift that boundary.
         r.authentication = R"({"scheme":"Be arer","credentials":"c"})";
       },
       "A2A push notification config authentication scheme is not safe for Authorization "
       "headers."},
      {"scheme digit",
       [](A2aPushConfigRecord& r) {
         r.authentication = R"({"scheme":"1Bearer","credentials":"c"})";
       },
       "A2A push notification config authentication scheme is not safe for Authorization "
       "headers."},
      {"credentials 8192",
       [](A2aPushConfigRecord& r) {
         // Here too the limit is inclusive: 8192 characters pass, 8193 do not.
         r.authentication = R"({"scheme":"B","credentials":")" + std::string(8192, 'c') + "\"}";
       },
       nullptr},
      {"credentials 8193",
       [](A2aPushConfigRecord& r) {
         r.authentication = R"({"scheme":"B","credentials":")" + std::string(8193, 'c') + "\"}";
       },
       "A2A push notification config authentication credentials are not safe for "
       "Authorization headers."},
      {"credentials escaped newline",
       [](A2aPushConfigRecord& r) { r.authentication = R"({"scheme":"B","credentials":"a\nb"})"; },
       "A2A push notification config authentication credentials are not safe for "
       "Authorization headers."},
      {"credentials DEL",
       [](A2aPushConfigRecord& r) {
         // The DEL byte needs an ordinary literal between the raw ones, as raw literals do not
         // process escapes. That is also why \n in the row above reaches the validator as a JSON
         // escape and turns into a newline on decoding.
         r.authentication = R"({"scheme":"B","credentials":"a)"
                            "\x7f"
                            R"("})";
       },
       "A2A push notification config authentication credentials are not safe for "
       "Authorization headers."},
  };
  for (const auto& c : cases) {
    A2aPushConfigRecord record = config();
    c.change(record);
    const std::optional<std::string> error = validate_push_notification_config(record);
    // A null pointer cannot be compared as text, so rows expected to pass take their own branch.
    if (c.error == nullptr) {
      EXPECT_EQ(error, std::nullopt) << c.label;
    } else {
      // If validation wrongly passes, the failure shows "(valid)" instead of reading an empty
      // optional.
      EXPECT_EQ(error.value_or("(valid)"), c.error) << c.label;
    }
  }
}

// The overload taking server options adds one rule: once allow_non_loopback is set, loopback http
// is refused, though the plain check accepts it.
TEST_F(A2aPushConfig, RemoteCallersMayStoreOnlyHttpsCallbacks) {
  A2aServerOptions options = construct_a2a_server_options();
  A2aPushConfigRecord loopback = config();
  loopback.url = "http://127.0.0.1:9000/cb";
  EXPECT_EQ(validate_push_notification_config(loopback, options), std::nullopt);
  options.allow_non_loopback = true;
  EXPECT_EQ(validate_push_notification_config(loopback, options),
            "A2A push notification config url must be https for callers outside this machine.");
  EXPECT_EQ(validate_push_notification_config(config(), options), std::nullopt);
  // The general checks come first, so a missing url gets its own message and not the https one.
  A2aPushConfigRecord no_url = config();
  no_url.url = "";
  EXPECT_EQ(validate_push_notification_config(no_url, options),
            "A2A push notification config requires url.");
}

TEST_F(A2aPushConfig, BuildersFromParameters) {
  A2aPrincipal principal;
  principal.authenticated = true;
  principal.client_id = "client-a";
  principal.allowed_sender = "alice";
  principal.allowed_node = " ";
  // With both spellings present, taskId wins over task_id and over the route, and is trimmed.
  const A2aPushConfigRecord both = push_config_from_params(
      R"({"taskId":" t-a ","task_id":"t-b","url":"https://h.example/","token":" x ",)"
      R"("authentication":{"scheme":"B","credentials":"c"}})",
      "route", &principal);
  EXPECT_EQ(both.taskId, "t-a");
  // No id was given, so one of 32 characters is generated.
  EXPECT_EQ(both.id.size(), 32u);
  // The token keeps its blanks here; push_delivery_headers trims it when it is sent.
  EXPECT_EQ(both.token, " x ");
  // The members come back in another order than they were given, so the object is written anew and
  // not copied as text.
  EXPECT_EQ(both.authentication, R"({"credentials":"c","scheme":"B"})");
  EXPECT_EQ(both.requesterClientId, "client-a");
  // The principal's allowed_node is blank, which gives "local".
  EXPECT_EQ(both.requesterNode, "local");
  // Without a task id in the parameters the route's is taken, trimmed; a null principal leaves the
  // client id empty.
  const A2aPushConfigRecord route =
      push_config_from_params(R"({"id":" i1 ","url":"u"})", " route ", nullptr);
  EXPECT_EQ(route.taskId, "route");
  EXPECT_EQ(route.id, "i1");
  EXPECT_EQ(route.requesterClientId, "");

  EXPECT_FALSE(push_config_from_send_configuration(R"({"configuration":{}})", "t", nullptr));
  // In this builder the task id argument beats the one inside the configuration, the reverse of
  // the builder above.
  const auto carried = push_config_from_send_configuration(
      R"({"configuration":{"taskPushNotificationConfig":{"taskId":"other","url":"u"}}})", "t9",
      nullptr);
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->taskId, "t9");
  EXPECT_EQ(carried->id.size(), 32u);
}

TEST_F(A2aPushConfig, ListDocumentAndVisibility) {
  EXPECT_EQ(push_config_list_json({}), R"({"configs":[],"nextPageToken":""})");
  A2aPushConfigRecord open = config();
  open.token.clear();
  open.authentication.clear();
  // Empty secrets leave their members out, and a record passed twice is listed twice.
  EXPECT_EQ(push_config_list_json({open, open}),
            R"({"configs":[{"taskId":"t1","id":"c1","url":"https://hooks.example.com/a2a"},)"
            R"({"taskId":"t1","id":"c1","url":"https://hooks.example.com/a2a"}],)"
            R"("nextPageToken":""})");

  A2aPrincipal anonymous;
  A2aPrincipal bob;
  bob.authenticated = true;
  bob.client_id = "client-b";
  bob.allowed_sender = "alice";
  bob.scopes = {"task.push"};
  // Copied from bob, so the scope is the one difference behind the opposite results below.
  A2aPrincipal admin = bob;
  admin.scopes = {"task.admin"};
  A2aPushConfigRecord by_agent = config("c2");
  // A blank client id makes the agent name decide, and bob may send as "alice".
  by_agent.requesterClientId = " ";
  EXPECT_TRUE(push_config_visible_to_principal(config(), anonymous));
  EXPECT_TRUE(push_config_visible_to_principal(config(), admin));
  // A recorded client id settles it: client-a is not client-b, and the matching agent name does
  // not help.
  EXPECT_FALSE(push_config_visible_to_principal(config(), bob));
  EXPECT_TRUE(push_config_visible_to_principal(by_agent, bob));
  bob.allowed_node = "box";
  // The node has to match as well: the record counts as "local", not "box".
  EXPECT_FALSE(push_config_visible_to_principal(by_agent, bob));

  std::vector<A2aPushConfigRecord> records = {config("a"), by_agent, config("b")};
  bob.allowed_node = "";
  // Works like std::remove_if: it returns the new end and the caller erases the rest. With
  // allowed_node empty again, by_agent is the one record bob keeps.
  records.erase(remove_push_configs_hidden_from_principal(records.begin(), records.end(), bob),
                records.end());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, "c2");

  // Text is trimmed and compared without case, and the number 1 counts as true. "yes" or input
  // that is not JSON gives the fallback.
  EXPECT_TRUE(json_bool_member_or(R"({"d":" TRUE "})", "d", false));
  EXPECT_TRUE(json_bool_member_or(R"({"d":1})", "d", false));
  EXPECT_FALSE(json_bool_member_or(R"({"d":false})", "d", true));
  EXPECT_TRUE(json_bool_member_or(R"({"d":"yes"})", "d", true));
  EXPECT_FALSE(json_bool_member_or("nope", "d", false));
}

}  // namespace
}  // namespace tamrel
