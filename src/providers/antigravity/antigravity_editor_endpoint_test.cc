/*
 * Tests the log and storage readers, the URL and environment builders, the quoted-value decoder
 * and the resolver. The first tests need no files: they compare input text with expected values,
 * mostly in tables that print the failing input. The fixture tests put files in a temp folder and
 * point environment variables at it, so that path lookup, file reading and parsing run together.
 */
#include "providers/antigravity/antigravity_editor_endpoint.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(AntigravityMainLog, LastLineWithAValueWins) {
  // All three readers get the same log, so a row also shows that each ignores the markers of the
  // others.
  struct Case {
    std::string log;
    std::string address;
    std::string token;
    std::string project;
  };
  // In the first row the second address replaces the first and loses its slash, while the bare
  // token marker on the third line leaves abc123 in place.
  const Case cases[] = {
      {"listening at https://127.0.0.1:50001 --csrf_token abc123 --port 1\n"
       "later https://127.0.0.1:50002/ ready\n"
       "--csrf_token    \n"
       "tail line\n",
       "https://127.0.0.1:50002", "abc123", ""},
      // Carriage returns end a value; only the secure address and the spaced token count.
      {"a https://127.0.0.1:4000\r\nb http://127.0.0.1:9\r\n--csrf_token=zzz\r\n",
       "https://127.0.0.1:4000", "", ""},
      {"x project_id=\"p-1\";\n", "", "", "p-1"},
      {"projectId=p-2, more\n", "", "", "p-2"},
      {"projectID: a projectId=b\n", "", "", "b"},
      {"SetProjectID called with projectID: xyz\nprojectId=\n", "", "", "xyz"},
      {"projectID: first\nprojectID: second\n", "", "", "second"},
      {"", "", "", ""},
  };
  // The row with a and b on one line expects b because the projectId= marker is tried last, and
  // the empty projectId= after xyz does not replace it.
  for (const Case& c : cases) {
    EXPECT_EQ(local_address_from_main_log(c.log), c.address) << c.log;
    EXPECT_EQ(csrf_token_from_main_log(c.log), c.token) << c.log;
    EXPECT_EQ(project_id_from_main_log(c.log), c.project) << c.log;
  }
}

TEST(AntigravityAgentapiUrl, OffsetSchemesAndConversionErrors) {
  // Surrounding blanks and one final slash are dropped before the port is read. The name localhost
  // gives an empty URL, since only the two numeric prefixes match.
  const std::pair<std::string, std::string> urls[] = {
      {"https://127.0.0.1:50002", "https://127.0.0.1:50003"},
      {"  http://127.0.0.1:8080/ ", "http://127.0.0.1:8081"},
      {"https://127.0.0.1:4294967295", "https://127.0.0.1:0"},  // 32-bit arithmetic
      {"https://localhost:8080", ""},
      {"", ""},
  };
  for (const auto& [address, url] : urls)
    EXPECT_EQ(agentapi_url_from_local_address(address, 1), url) << address;

  // These pass the prefix test and fail in the number conversion, so the outcome is an exception
  // and not an empty URL. In the second one the port text is "/x", because only a slash at the
  // very end is dropped.
  for (const char* address :
       {"https://127.0.0.1:", "https://127.0.0.1:/x", "http://127.0.0.1:abc"}) {
    try {
      agentapi_url_from_local_address(address, 1);
      // Reached only when nothing was thrown; without it, a call that returned normally would pass
      // unnoticed.
      ADD_FAILURE() << address;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid stoul argument");
    }
  }
  try {
    // One more than the largest 32-bit value, so the parse itself fails before the offset is
    // added. The table row with 4294967295 still parses and wraps in the addition.
    agentapi_url_from_local_address("https://127.0.0.1:4294967296", 1);
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stoul argument out of range");
  }
}

TEST(AntigravityAgentapiUrl, ChildEnvironment) {
  // The whole list is compared, so an extra pair with an empty value would fail here.
  EXPECT_EQ(antigravity_ls_environment("https://127.0.0.1:2", "", ""),
            (EnvironmentOverrides{{"ANTIGRAVITY_LS_ADDRESS", "https://127.0.0.1:2"}}));
  EXPECT_EQ(antigravity_ls_environment("u", "t", "p"),
            (EnvironmentOverrides{{"ANTIGRAVITY_LS_ADDRESS", "u"},
                                  {"ANTIGRAVITY_CSRF_TOKEN", "t"},
                                  {"ANTIGRAVITY_LS_CSRF_TOKEN", "t"},
                                  {"ANTIGRAVITY_PROJECT_ID", "p"}}));
}

TEST(AntigravityQuotedValue, DecodesTheFirstOccurrence) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"content": "say \"hi\" caf\u00e9"})", "say \"hi\" caf\xc3\xa9"},
      {"{\"content\" \n:\t\"v\"}", "v"},
      {R"({"content":"\b\f\n\r\t\/\\\q"})", "\b\f\n\r\t/\\q"},
      {R"({"content":"\u0041\u07ff\ud83d"})", "A\xdf\xbf\xed\xa0\xbd"},
      // Not four hexadecimal digits: the letter u and what follows stay.
      {R"({"content":"a\u00zz"})", "au00zz"},
      {R"({"content":"x\u12"})", "xu12"},
      {R"({"content":"open)", ""},
      {R"({"content":"ends in a backslash\)", ""},
      {R"({content:"bare"})", ""},
      // Only the first occurrence is read.
      {R"({"content":1,"content":"later"})", ""},
      {R"({"content":""})", ""},
  };
  // The key is passed with its quotes, which is why the row with an unquoted content finds
  // nothing.
  for (const auto& [text, value] : cases)
    EXPECT_EQ(json_quoted_value_after_key(text, "\"content\""), value) << text;

  std::string out = "k";
  // Index 1 is just behind the letter u, where the decoder stands when it makes this call.
  std::size_t position = 1;
  // Only two characters are left, so the call has to fail and leave both arguments alone; the
  // decoder relies on that to keep them as text.
  EXPECT_FALSE(append_json_unicode_escape("u12", position, out));
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(out, "k");
  // Takes the digits at 1 to 4, upper case included, and stops at index 5, where the exclamation
  // mark stays unread.
  EXPECT_TRUE(append_json_unicode_escape("u00E9!", position, out));
  EXPECT_EQ(position, 5u);
  EXPECT_EQ(out, "k\xc3\xa9");
}

// The editor's folders under a temp folder: the program under LOCALAPPDATA, the main log and
// app storage under APPDATA.
class AntigravityEndpointFiles : public ::testing::Test {
 protected:
  // Has to come first: members are initialised in the order of declaration, and the ones below
  // build their paths from it.
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  ScopedEnv roaming{"APPDATA", (dir.path() / "roaming").string()};
  fs::path program =
      dir.path() / "local" / "Programs" / "Antigravity" / "resources" / "bin" / "language_server";
  fs::path log = dir.path() / "roaming" / "Antigravity" / "logs" / "main.log";
  fs::path storage = dir.path() / "roaming" / "Antigravity" / "app_storage.json";

  void put(const fs::path& path, const std::string& text) {
    // The nested folders do not exist in a new temp folder, so they are made before the file is
    // written.
    fs::create_directories(path.parent_path());
    write_file(path, text);
  }
};

TEST_F(AntigravityEndpointFiles, AppStorageProjectId) {
  // No storage file has been written yet, so this covers the missing file.
  EXPECT_EQ(read_antigravity_app_storage_project_id(), "");
  // In the first row lastActiveProjectId is asked before projectId, so x wins and is trimmed. The
  // second row has only blank values and gives nothing. A number comes back as its text, while
  // text that is not a JSON object gives no id.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"lastActiveProjectId":"  x  ","projectId":"y"})", "x"},
      {R"({"lastCreatedProjectId":"","currentProjectId":" "})", ""},
      {R"({"projectId":7})", "7"},
      {"not json {\"projectId\":\"z\"}", ""},
      {"[\"projectId\"]", ""},
  };
  for (const auto& [text, id] : cases) {
    put(storage, text);
    EXPECT_EQ(read_antigravity_app_storage_project_id(), id) << text;
  }
}

// The steps build on each other: each adds or rewrites one file so that resolution meets a
// different outcome, and their order matters.
TEST_F(AntigravityEndpointFiles, ResolutionStopsAtTheFirstMissingPiece) {
  AntigravityEditorEndpoint none = resolve_antigravity_editor_endpoint();
  EXPECT_EQ(none.error, "no usable Antigravity language_server was found");
  EXPECT_EQ(none.evidence,
            "expected path under "
            "~/.local/share/Programs/Antigravity/resources/bin/language_server");

  put(program, "x");
  // The first round writes no log at all and the second writes an empty one; both have to give the
  // same error.
  for (const char* text : {"missing", ""}) {
    if (std::string(text) != "missing") put(log, text);
    AntigravityEditorEndpoint unread = resolve_antigravity_editor_endpoint();
    EXPECT_EQ(unread.error, "could not read live Antigravity main.log");
    EXPECT_EQ(unread.evidence, log.string());
  }

  put(log, "started without an address\n");
  AntigravityEditorEndpoint no_address = resolve_antigravity_editor_endpoint();
  EXPECT_EQ(no_address.error, "could not derive live Antigravity agentapi endpoint from main.log");
  EXPECT_EQ(no_address.evidence, "main_log=" + log.string() + " local_address=[missing]");

  // The first line has no matching prefix. The second leaves an empty port once its slash is gone,
  // so the conversion error passes through the resolver instead of being stored in error.
  put(log, "at https://localhost.example:1\nat https://127.0.0.1:/\n");
  EXPECT_THROW(resolve_antigravity_editor_endpoint(), std::invalid_argument);

  // The complete path: the slash is dropped from the logged address, the port goes from 53410 to
  // 53411, and the token is read from the same line.
  put(log, "at https://127.0.0.1:53410/ --csrf_token tok-1\n");
  AntigravityEditorEndpoint found = resolve_antigravity_editor_endpoint();
  EXPECT_EQ(found.error, "");
  EXPECT_EQ(found.executable, program);
  EXPECT_EQ(found.local_address, "https://127.0.0.1:53410");
  EXPECT_EQ(found.agentapi_url, "https://127.0.0.1:53411");
  EXPECT_EQ(found.csrf_token, "tok-1");
}

// Without APPDATA the main log and app storage come from ~/.config/Antigravity.
TEST_F(AntigravityEndpointFiles, UnsetAppDataReadsTheConfigFolder) {
  ScopedEnv no_roaming("APPDATA", std::nullopt);
  // Unset together with APPDATA, so that the settings of the machine running the test cannot
  // choose the folder in place of HOME.
  ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", (dir.path() / "home").string());
  // LOCALAPPDATA is still set by the fixture, so the program stays where it was and only the log
  // and the storage file move.
  put(program, "x");
  const fs::path config = dir.path() / "home" / ".config" / "Antigravity";
  put(config / "logs" / "main.log", "at https://127.0.0.1:7000\n");
  put(config / "app_storage.json", R"({"projectId":"from-config"})");
  AntigravityEditorEndpoint found = resolve_antigravity_editor_endpoint();
  EXPECT_EQ(found.main_log_path, config / "logs" / "main.log");
  EXPECT_EQ(found.agentapi_url, "https://127.0.0.1:7001");
  EXPECT_EQ(read_antigravity_app_storage_project_id(), "from-config");
}

}  // namespace
}  // namespace tamrel
