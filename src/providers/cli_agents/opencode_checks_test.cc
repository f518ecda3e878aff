// The OpenCode adapter's checks that need no fake program: session ids, the JSON scans, the
// loopback request's refusals and the server credentials.
#include <gtest/gtest.h>

#include "foundation/json_text.h"
#include "providers/cli_agents/opencode_export.h"
#include "providers/cli_agents/opencode_provider.h"
#include "providers/cli_agents/opencode_rename.h"
#include "providers/cli_agents/opencode_serve.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

TEST(OpenCodeIds, ProviderSessionIdsAndSafety) {
  struct Case {
    std::string provider_session_id;
    std::string raw;
    bool usable;
  };
  // The prefix must match exactly, in lower case and with "session:", otherwise the raw id is
  // empty. Blanks around the id are trimmed, a blank inside it makes it unusable, and the length
  // limit lies between 240 and 241 characters.
  const Case cases[] = {
      {"  opencode_cli:session:  ses_A-1_b  ", "ses_A-1_b", true},
      {"OpenCode_cli:session:ses_1", "", false},
      {"opencode_cli:ses_1", "", false},
      {"opencode_cli:session:", "", false},
      {"opencode_cli:session:" + std::string(240, 'a'), std::string(240, 'a'), true},
      {"opencode_cli:session:" + std::string(241, 'a'), std::string(241, 'a'), false},
      {"opencode_cli:session:ses.1", "ses.1", false},
      {"opencode_cli:session:ses 1", "ses 1", false},
      {"opencode_cli:session:ses/1", "ses/1", false},
      {"opencode_cli:session:s\xc3\xa9", "s\xc3\xa9", false},
      // Safe by the character rule, but read as an option after "export".
      {"opencode_cli:session:--help", "--help", false},
  };
  for (const Case& c : cases) {
    // Extraction does not judge: "ses.1" comes out unchanged and is refused by the second call, so
    // a caller needs both steps before it uses an id on a command line.
    std::string raw = opencode_session_id_from_provider_session_id(c.provider_session_id);
    EXPECT_EQ(raw, c.raw) << c.provider_session_id;
    EXPECT_EQ(is_usable_opencode_session_id(raw), c.usable) << c.provider_session_id;
  }
  // The character rule alone lets a leading dash through, so it is no substitute for
  // is_usable_opencode_session_id.
  EXPECT_TRUE(is_safe_opencode_session_id("--help"));
}

TEST(OpenCodeJsonScan, ArrayObjectsAndEmbeddedObjects) {
  using List = std::vector<std::string>;
  // Braces inside strings, even after an escaped quote, must not count towards the nesting, and
  // array elements that are not objects are passed over.
  EXPECT_EQ(split_json_array_objects(R"( [ {"a":"}{"} , {"b":{"c":1}}, 3, {"d":"\"}"} ])"),
            (List{R"({"a":"}{"})", R"({"b":{"c":1}})", R"({"d":"\"}"})"}));
  EXPECT_EQ(split_json_array_objects(R"([{"a":1}] {"after":1})"), (List{R"({"a":1})"}));
  // An object cut off at the end is dropped, while the whole ones before it are kept.
  EXPECT_EQ(split_json_array_objects(R"([{"a":1},{"b":"cut)"), (List{R"({"a":1})"}));
  EXPECT_EQ(split_json_array_objects(""), List{});
  EXPECT_EQ(extract_json_objects("log line\n{\"a\":{\"b\":1}} more {\"c\":\"{\"}\n{open"),
            (List{R"({"a":{"b":1}})", R"({"c":"{"})"}));
  // Takes the first object that has an id under either spelling, so s2 wins over s3, and trims it.
  // An id nested inside another object, as in the next check, does not count.
  EXPECT_EQ(opencode_session_id_from_run_output(
                "noise {\"type\":\"x\"}\n{\"sessionId\":\" s2 \"}{\"sessionID\":\"s3\"}"),
            "s2");
  EXPECT_EQ(opencode_session_id_from_run_output("{\"part\":{\"sessionID\":\"inner\"}}"), "");
  EXPECT_EQ(opencode_cli_default_title("  ses_0123456789  "), "OpenCode CLI ses_0123");
  EXPECT_EQ(opencode_cli_default_title("abc"), "OpenCode CLI abc");
}

TEST(OpenCodeJsonScan, ExportCheck) {
  // The text has no info either, so this also fixes the order: the expected id is checked before
  // the document.
  EXPECT_EQ(check_opencode_export_text("{}", "  ").error, "expected OpenCode session id was empty");
  EXPECT_EQ(check_opencode_export_text("not json", "s").error,
            "OpenCode exact session export did not contain info");
  OpenCodeSession matched = check_opencode_export_text(
      R"({"info":{"id":" s1 ","title":" T ","directory":" /w "}})", "s1 ");
  EXPECT_TRUE(matched.valid);
  EXPECT_EQ(matched.title, "T");
  EXPECT_EQ(matched.directory, fs::path("/w"));
  // Ids are compared with regard to case, and the foreign id is still reported beside the error.
  OpenCodeSession other = check_opencode_export_text(R"({"info":{"id":"S1"}})", "s1");
  EXPECT_FALSE(other.valid);
  EXPECT_EQ(other.error, "OpenCode exact session export returned a different session id");
  EXPECT_EQ(other.id, "S1");
}

TEST(OpenCodeLoopback, RefusedBeforeAnyConnection) {
  EXPECT_EQ(opencode_loopback_request("GET", 0, "/x", "", "a").error,
            "invalid OpenCode loopback HTTP target");
  EXPECT_EQ(opencode_loopback_request("GET", 80, "", "", "a").error,
            "invalid OpenCode loopback HTTP target");
  HttpClientResult relative = opencode_loopback_request("GET", 80, "x", "", "a");
  EXPECT_EQ(relative.error, "invalid OpenCode loopback HTTP target");
  EXPECT_EQ(relative.status_code, 0);
  // One byte over the limit of 262144. The request further down sends exactly that many and gets
  // as far as the connection, which pins the limit from both sides.
  EXPECT_EQ(opencode_loopback_request("PATCH", 80, "/x", std::string(262145, 'x'), "a").error,
            "OpenCode loopback HTTP request exceeded the body limit");
  // A good status does not count if there is also an error text. Without one, 299 still succeeds
  // and 300 does not.
  EXPECT_FALSE(loopback_request_succeeded({204, "", "x"}));
  EXPECT_FALSE(loopback_request_succeeded({300, "", ""}));
  EXPECT_TRUE(loopback_request_succeeded({299, "", ""}));
  // Nothing listens on a port just released: the failure says so in the system's words.
  std::optional<std::uint16_t> port = allocate_loopback_port();
  ASSERT_TRUE(port);
  HttpClientResult refused =
      opencode_loopback_request("PATCH", *port, "/x", std::string(262144, 'x'), "a");
  EXPECT_TRUE(
      refused.error.starts_with("HTTP request to 127.0.0.1 failed: connection refused (errno "))
      << refused.error;
}

TEST(OpenCodeCredentials, PasswordAndAuthorization) {
  std::optional<std::string> first = generate_opencode_server_password();
  std::optional<std::string> second = generate_opencode_server_password();
  ASSERT_TRUE(first && second);
  // Base64 turns 3 bytes into 4 characters, so 44 characters with a single "=" stand for 32 bytes.
  EXPECT_EQ(first->size(), 44u);
  EXPECT_EQ(first->back(), '=');
  EXPECT_NE(*first, *second);
  // The name and password are joined by a colon before encoding; these 9 bytes make 12 characters
  // and need no padding.
  EXPECT_EQ(opencode_basic_authorization("tamrel", "pw"), "Basic dGFtcmVsOnB3");
  // With the first flag false the result is 0, whatever the other two say here. With it true, a
  // false second flag gives 1, and otherwise the third decides between 2 and 0.
  EXPECT_EQ(classify_opencode_rename_outcome(false, true, true), 0);
  EXPECT_EQ(classify_opencode_rename_outcome(true, false, false), 1);
  EXPECT_EQ(classify_opencode_rename_outcome(true, true, true), 2);
  EXPECT_EQ(classify_opencode_rename_outcome(true, true, false), 0);
}

}  // namespace
}  // namespace tamrel
