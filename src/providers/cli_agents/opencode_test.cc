/*
 * Tests for reading OpenCode's session listing, for comparing version texts, and for finding and
 * choosing an installed program. The listing and version tests work on literal texts. The locator
 * tests build a throwaway folder tree, point the environment variables at it and install copies of
 * a fake program there.
 */
#include <gtest/gtest.h>

#include "providers/cli_agents/opencode_executable.h"
#include "providers/cli_agents/opencode_session_list.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::fixture_program;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(OpenCodeSessionList, AcceptedShapes) {
  struct Case {
    const char* output;
    std::vector<std::string> ids;
    const char* error;
  };
  // The second row shows that a "sessions" array beats the object's own id and that duplicates
  // stay; the third, that an empty array still beats it. The fourth falls back to the own id
  // because "sessions" is an object. In the fifth, a numeric id, a blank id and a bare text are
  // skipped without an error.
  const Case cases[] = {
      {"[\n  {\"id\": \"a\",\n   \"title\": \"T\"},\n  {\"id\": \"b\"}\n]", {"a", "b"}, ""},
      {R"({"sessions":[{"id":"s1"},{"id":"s1"}],"id":"own"})", {"s1", "s1"}, ""},
      {R"({"sessions":[],"id":"own"})",
       {},
       "OpenCode session list contained no valid session objects"},
      {R"({"sessions":{"x":1},"id":"own"})", {"own"}, ""},
      {R"([{"id":7},{"id":"  "},"text",{"id":" k "}])", {"k"}, ""},
      {"{\"id\":\"l1\"}\r\n\r\n{\"id\":\"l2\"}\r\n", {"l1", "l2"}, ""},
      {"   ", {}, "OpenCode session list output was empty"},
      {"\"just text\"", {}, "OpenCode session list contained no valid session objects"},
  };
  for (const Case& c : cases) {
    // Starts with a text so that the rows expecting "" prove that the parser clears it.
    std::string error = "stale";
    std::vector<OpenCodeSession> sessions = parse_opencode_session_list(c.output, &error);
    std::vector<std::string> ids;
    for (const OpenCodeSession& session : sessions) ids.push_back(session.id);
    EXPECT_EQ(ids, c.ids) << c.output;
    EXPECT_EQ(error, c.error) << c.output;
  }
}

TEST(OpenCodeSessionList, FieldsAndBadLines) {
  // A title of the wrong type and a blank directory both leave their field empty without costing
  // the row.
  std::vector<OpenCodeSession> sessions = parse_opencode_session_list(
      R"([{"id":" a ","title":3,"directory":"  /w/x  "},{"id":"b","title":" T ","directory":" "}])");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions[0].valid);
  EXPECT_EQ(sessions[0].title, "");
  EXPECT_EQ(sessions[0].directory, fs::path("/w/x"));
  EXPECT_EQ(sessions[1].title, "T");
  EXPECT_EQ(sessions[1].directory, fs::path());

  std::string error;
  EXPECT_TRUE(
      parse_opencode_session_list("{\"id\":\"a\"}\n\n{oops\n{\"id\":\"b\"}", &error).empty());
  EXPECT_TRUE(error.starts_with("OpenCode session list contains invalid JSON at line 3: "))
      << error;
  // Output nested past the depth limit is refused, not walked.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(parse_opencode_session_list(deep + "\n{\"id\":\"b\"}", &error).empty());
  EXPECT_EQ(error,
            "OpenCode session list contains invalid JSON at line 1: nested deeper than 512 "
            "levels");
}

// Reading stops at the end of the first dotted run, so the 7 of "(build 7)" is left out. Empty
// parts are skipped, a fifth number is dropped, and a number too large for 64 bits becomes the
// largest value. In comparisons a missing part counts as 0.
TEST(OpenCodeVersions, NumbersAndOrder) {
  EXPECT_EQ(parse_version_numbers("opencode 0.15.8-beta"), (std::vector<std::uint64_t>{0, 15, 8}));
  EXPECT_EQ(parse_version_numbers("1..2"), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(parse_version_numbers("1.2.3.4.5"), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(parse_version_numbers("version 2024.1 (build 7)"),
            (std::vector<std::uint64_t>{2024, 1}));
  EXPECT_EQ(parse_version_numbers("99999999999999999999999"),
            std::vector<std::uint64_t>{UINT64_MAX});
  EXPECT_EQ(compare_version_texts("1.2.10", "1.2.9"), 1);
  EXPECT_EQ(compare_version_texts("1.2", "1.2.0"), 0);
  EXPECT_EQ(compare_version_texts("", "0"), 0);
  EXPECT_EQ(compare_version_texts("1.0", "1.0.1"), -1);

  // 1.0 and 1.0.0 count as the same version, yet one of the two must win: b is expected, although
  // "B" sorts before "a" byte by byte. The last check keeps the order strict, as a program is not
  // better than itself.
  OpenCodeExecutable a{"/B/opencode", "/B/opencode", "1.0", 0};
  OpenCodeExecutable b{"/a/opencode", "/a/opencode", "1.0.0", 0};
  EXPECT_TRUE(is_better_opencode_executable(b, a));
  EXPECT_FALSE(is_better_opencode_executable(a, b));
  EXPECT_FALSE(is_better_opencode_executable(a, a));
}

class OpenCodeLocator : public ::testing::Test {
 protected:
  // Must stay the first member: the variables below take their values from it, and members are
  // initialised in order of declaration.
  TempDir dir;
  ScopedEnv profile{"USERPROFILE", (dir.path() / "home").string()};
  ScopedEnv roaming{"APPDATA", (dir.path() / "roaming").string()};
  ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  // bin1 is listed twice, the second time with a trailing slash, and the locator is expected to
  // report its program once.
  ScopedEnv path{"PATH", (dir.path() / "bin1").string() + ":" + (dir.path() / "bin2").string() +
                             ":" + (dir.path() / "bin1/").string()};

  // Puts an executable copy of the fake program in `folder`, with version.txt beside it unless
  // `version` is empty.
  fs::path install(const fs::path& folder, const std::string& version) {
    fs::create_directories(folder);
    fs::path program = folder / "opencode";
    fs::copy_file(fixture_program("fake_opencode"), program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all);
    if (!version.empty()) write_file(folder / "version.txt", version);
    return program;
  }
};

TEST_F(OpenCodeLocator, NewestAnsweringInstallationWins) {
  EXPECT_FALSE(resolve_opencode_executable());
  fs::path older = install(dir.path() / "bin1", "opencode 1.2.9\n");
  fs::path newer = install(dir.path() / "bin2", "  1.2.10  ");
  fs::path package = dir.path() / "roaming" / "npm" / "node_modules" / "opencode-ai";
  // Five folders below the package are searched; a sixth is not.
  fs::path npm = install(package / "a" / "b" / "c" / "d" / "e", "0.1");
  // 9.9 is the highest version of all, so the final choice would also change if this folder were
  // searched.
  install(package / "a" / "b" / "c" / "d" / "e" / "f", "9.9");
  std::vector<fs::path> located = locate_opencode_executables();
  // Locating does not sort by version: the PATH folders come first, in their order, then the npm
  // package.
  EXPECT_EQ(located, (std::vector<fs::path>{older, newer, npm}));

  std::optional<OpenCodeExecutable> chosen = resolve_opencode_executable();
  ASSERT_TRUE(chosen);
  // 1.2.10 beats 1.2.9 because the parts are compared as numbers; as text, "1.2.9" would be the
  // larger.
  EXPECT_EQ(chosen->executable_path, newer);
  EXPECT_EQ(chosen->version_text, "1.2.10");
  EXPECT_GT(chosen->file_size, 0u);
}

}  // namespace
}  // namespace tamrel
