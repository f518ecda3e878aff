/*
 * Checks the discovery helpers at their edges: blank input, case, size limits, ties and missing
 * files. The string helpers run on tables or direct calls, while those that read the disk work in
 * a TempDir filled by the test itself. Results that depend on the environment are pinned by
 * setting or clearing the variables through ScopedEnv first. No test relies on what another one
 * left behind.
 */
#include "discovery/discovery_helpers.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(DiscoveryTargetMatches, Cases) {
  struct Case {
    const char* target;
    const char* name;
    const char* session;
    bool expected;
  };
  // A blank target accepts any row, and a target may run on past the display name, as "build bot
  // agent" does for "Build Bot". Names ignore case but ids do not, so "ABC" misses
  // "cursor:composer:abc". A raw id counts only behind a known marker; ":conversation:" is not
  // one, so there "abc" does not match.
  const Case cases[] = {
      {"", "x", "y", true},
      {"  ", "x", "y", true},
      {"Build Bot", "build bot", "s", true},
      {"build bot agent", "Build Bot", "s", true},
      {"abc", "other", "cursor:composer:abc", true},
      {"abc", "other", "vscode_native:session: abc ", true},
      {"abc", "other", "x:session:abc", true},
      {"abc", "other", "antigravity_cli:conversation:abc", false},
      {"antigravity:cascade:abc", "other", "antigravity:cascade:abc", true},
      {"antigravity:cascade:abc", "other", "antigravity:cascade:abcd", false},
      {"ABC", "other", "cursor:composer:abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(discovery_target_matches(c.target, c.name, c.session), c.expected)
        << c.target << " / " << c.session;
  }
}

TEST(RawProviderSessionId, SessionMarkerIsTriedFirst) {
  // The marker is found in any case, but the id behind it keeps its own:
  // "VSCODE_NATIVE:SESSION:AbC" gives "AbC". An id without a known marker gives an empty string,
  // not the whole text.
  EXPECT_EQ(raw_provider_session_id("cursor:session:abc"), "abc");
  EXPECT_EQ(raw_provider_session_id(" VSCODE_NATIVE:SESSION:AbC "), "AbC");
  EXPECT_EQ(raw_provider_session_id("codex-thread:abc"), "");
  EXPECT_EQ(raw_provider_session_id("a2a:https://x"), "");
}

TEST(IsUsableChatTitle, Cases) {
  const std::string long_title(121, 'a');
  // Length is tested on both sides of the limit: 120 characters pass and 121 fail. "fixture
  // cleanup" passes while "fix the bug" fails, so a bare prefix test on "fix" would break this
  // table. Placeholders are refused in any case and with blanks around them, as are line breaks
  // and bytes that are not UTF-8.
  const std::pair<std::string, bool> cases[] = {
      {"refactor parser", true}, {"fixture cleanup", true}, {std::string(120, 'a'), true},
      {"please do it", false},   {"fix the bug", false},    {long_title, false},
      {"NONE", false},           {" untitled ", false},     {"can you reply with ok", false},
      {"two\nlines", false},     {"bad \xff byte", false},  {"   ", false},
  };
  for (const auto& [title, expected] : cases) {
    EXPECT_EQ(is_usable_chat_title(title), expected) << title;
  }
}

void make_files(const fs::path& folder, int count, const std::string& extension) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    write_file(folder / ("f" + std::to_string(i) + extension), "");
  }
}

TEST(BoundedFileScan, LimitSpansRootsAndNamesTheRootWhereItStopped) {
  TempDir dir;
  // The limit is shared by the roots of one call: the first folder gives 2000 files and the second
  // only 500 before 2500 is reached, so the issue names the second.
  make_files(dir / "a", 2000, ".jsonl");
  make_files(dir / "b", 2000, ".jsonl");
  std::vector<std::string> issues;
  bool cut_short = false;
  auto files = bounded_file_scan({dir / "a", dir / "b"}, {".jsonl"}, issues, &cut_short);
  EXPECT_EQ(files.size(), kBoundedScanFileLimit);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0], "bounded scan stopped at file limit under " + (dir / "b").string());
  EXPECT_TRUE(cut_short);
}

TEST(BoundedFileScan, ExactlyTheLimitInTheFirstRootStopsBeforeTheSecond) {
  TempDir dir;
  // The first root fills the limit exactly, so the scan ends there and names that root, though
  // none of its own files was left out.
  make_files(dir / "a", 2500, ".jsonl");
  make_files(dir / "b", 3, ".jsonl");
  std::vector<std::string> issues;
  auto files = bounded_file_scan({dir / "a", dir / "b"}, {".jsonl"}, issues);
  EXPECT_EQ(files.size(), 2500u);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0], "bounded scan stopped at file limit under " + (dir / "a").string());
  for (const auto& file : files) EXPECT_EQ(file.parent_path(), dir / "a");
}

TEST(BoundedFileScan, ExtensionsMissingRootsAndLinks) {
  TempDir dir;
  write_file(dir / "r" / "a.JSONL", "");
  write_file(dir / "r" / "sub" / "b.jsonl", "");
  // std::filesystem treats a name that is only a leading dot and letters as a stem without
  // extension, so this file fails the ".jsonl" filter.
  write_file(dir / "r" / ".jsonl", "");
  write_file(dir / "r" / "c.txt", "");
  write_file(dir / "elsewhere" / "d.jsonl", "");
  // The file behind this link must stay unseen, because the scan does not follow directory links.
  fs::create_directory_symlink(dir / "elsewhere", dir / "r" / "link");
  std::vector<std::string> issues;
  // Starts as true so that the check below proves the scan itself clears the flag.
  bool cut_short = true;
  // A root that is missing or is a plain file is passed over: it adds no issue and does not count
  // as a cut.
  auto files = bounded_file_scan({dir / "missing", dir / "r" / "c.txt", dir / "r"}, {".jsonl"},
                                 issues, &cut_short);
  std::set<std::string> names;
  for (const auto& file : files) names.insert(file.filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.JSONL", "b.jsonl"}));
  EXPECT_TRUE(issues.empty());
  EXPECT_FALSE(cut_short);

  // An empty extension list takes every regular file: a.JSONL, sub/b.jsonl, .jsonl and c.txt make
  // four, and the linked folder still adds none.
  auto all = bounded_file_scan({dir / "r"}, {}, issues);
  EXPECT_EQ(all.size(), 4u);
}

TEST(ReadFileHead, CapsAtTheLimit) {
  TempDir dir;
  write_file(dir / "exact", std::string(kFileHeadLimit, 'x'));
  write_file(dir / "over", std::string(kFileHeadLimit + 1, 'y'));
  EXPECT_EQ(read_file_head(dir / "exact").size(), kFileHeadLimit);
  EXPECT_EQ(read_file_head(dir / "over").size(), kFileHeadLimit);
  EXPECT_EQ(read_file_head(dir / "missing"), "");
}

TEST(FileTimes, NewestFileAndUtcText) {
  TempDir dir;
  write_file(dir / "old", "");
  write_file(dir / "new", "");
  write_file(dir / "same", "");
  // Times are set by hand because files written one after another may or may not share a write
  // time. "same" gets exactly the time of "old" to force the tie that the earlier candidate wins.
  auto base = fs::last_write_time(dir / "old");
  fs::last_write_time(dir / "new", base + std::chrono::seconds(10));
  fs::last_write_time(dir / "same", base);
  EXPECT_EQ(newest_existing_file({dir / "missing", dir / "old", dir / "new"}), dir / "new");
  EXPECT_EQ(newest_existing_file({dir / "old", dir / "same"}), dir / "old");
  EXPECT_EQ(newest_existing_file({dir / "missing"}), fs::path());

  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  EXPECT_TRUE(std::regex_match(file_time_utc(dir / "old"), utc));
  // A missing file yields the current time, so only the shape of the text can be checked.
  EXPECT_TRUE(std::regex_match(file_time_utc(dir / "missing"), utc));
  // The extra half second must be dropped: rounding up would give 07:00:02.
  auto when = std::chrono::system_clock::from_time_t(1709622001) + std::chrono::milliseconds(500);
  fs::last_write_time(dir / "old", std::chrono::file_clock::from_sys(when));
  EXPECT_EQ(file_time_utc(dir / "old"), "2024-03-05T07:00:01Z");
}

TEST(TextHelpers, StemsPathsAndScanners) {
  EXPECT_EQ(file_stem_or_folder_name("/x/session/abc.jsonl"), "abc");
  // A path that ends in a separator has no file name, so the folder name steps in.
  EXPECT_EQ(file_stem_or_folder_name("/x/session/"), "session");
  EXPECT_EQ(file_stem_or_folder_name("/x/sess/.jsonl"), ".jsonl");

  EXPECT_TRUE(path_is_at_or_under("/Home/Work", "/home/work"));
  EXPECT_TRUE(path_is_at_or_under("/home/work/x", "/home/Work"));
  // "/home/workshop" shares the letters of "/home/work" but has no separator after them. A root
  // written with a trailing separator does not match the same path without one, and an empty root
  // holds nothing.
  EXPECT_FALSE(path_is_at_or_under("/home/workshop", "/home/work"));
  EXPECT_FALSE(path_is_at_or_under("/home/work/x", "/home/work/x/"));
  EXPECT_FALSE(path_is_at_or_under("/home/work", ""));

  // The first "title" holds a number and is passed over for the next one with a string value.
  // Escapes are decoded and the outer blanks trimmed.
  EXPECT_EQ(find_quoted_key_string_value(R"({"title": 5, "n": {"title" :  " a \"b\" "}})", "title"),
            "a \"b\"");
  EXPECT_EQ(find_quoted_key_string_value(R"({"title": 5})", "title"), "");
  EXPECT_EQ(find_quoted_key_string_value(R"({"title": "cut)", "title"), "");

  const std::string yaml = "id: 1\n  Name: \"Build \\u0041\"\nname: later\n";
  EXPECT_EQ(find_yaml_key_value(yaml, "name"), "Build A");
  EXPECT_EQ(find_yaml_key_value("cwd: ' /tmp/x '\n", "cwd"), "/tmp/x");
  EXPECT_EQ(find_yaml_key_value("cwd: x\n", "name"), "");
  // One bad escape empties a double-quoted value, while single quotes keep a backslash as plain
  // text.
  EXPECT_EQ(unquote_yaml_scalar(" \"bad \\q\" "), "");
  EXPECT_EQ(unquote_yaml_scalar("'it\\n'"), "it\\n");
}

TEST(RoamingAppData, BlankAppDataFallsBackToTheHomeFolder) {
  TempDir dir;
  // A blank APPDATA counts as unset. With USERPROFILE cleared too, HOME supplies the folder, and
  // XDG_CONFIG_HOME is cleared to keep the machine's own value out of the result.
  ScopedEnv app_data("APPDATA", "   ");
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(user_home_directory(), dir / "home");
  EXPECT_EQ(roaming_app_data_directory(), dir / "home" / ".config");
  // Laid over the blank value set above; locals are destroyed in reverse order, so this one ends
  // first.
  ScopedEnv set_app_data("APPDATA", (dir / "roaming").string());
  EXPECT_EQ(roaming_app_data_directory(), dir / "roaming");
}

TEST(VscodeSources, AutoDiscoveredSourcesByProvider) {
  // Sources are judged per provider: "copilot_workspace_yaml" counts for vscode_copilot_backed but
  // not for vscode_native.
  EXPECT_TRUE(is_vscode_discovery_source(" VSCODE_NATIVE ", "vscode_native_chat_session_storage"));
  EXPECT_TRUE(
      is_vscode_discovery_source("vscode_native", "vscode_native_workspace_chat_session_storage"));
  EXPECT_TRUE(is_vscode_discovery_source("vscode_copilot_backed", "Copilot_Workspace_Yaml"));
  EXPECT_FALSE(
      is_vscode_discovery_source("vscode_copilot_backed", "vscode_copilot_title_fallback"));
  EXPECT_FALSE(is_vscode_discovery_source("vscode_native", "copilot_workspace_yaml"));
  EXPECT_FALSE(is_vscode_discovery_source("vscode_native", "manual"));
  EXPECT_TRUE(is_vscode_provider(" VSCode_Copilot_Backed"));
  EXPECT_FALSE(is_vscode_provider("copilot_cli"));
}

}  // namespace
}  // namespace tamrel
