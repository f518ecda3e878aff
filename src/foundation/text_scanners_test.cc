/*
 * Pins how the scanners and two path helpers treat awkward input: nested keys, values of another
 * type, cut strings and mixed case.
 */
#include "foundation/text_scanners.h"

#include <gtest/gtest.h>

#include "discovery/file_scan.h"

namespace tamrel {
namespace {

TEST(TextHelpers, StemsPathsAndScanners) {
  EXPECT_EQ(file_stem_or_folder_name("/x/session/abc.jsonl"), "abc");
  EXPECT_EQ(file_stem_or_folder_name("/x/session/"), "session");
  EXPECT_EQ(file_stem_or_folder_name("/x/sess/.jsonl"), ".jsonl");

  EXPECT_TRUE(path_is_at_or_under("/Home/Work", "/home/work"));
  EXPECT_TRUE(path_is_at_or_under("/home/work/x", "/home/Work"));
  // A shared prefix counts only when it ends at a folder boundary.
  EXPECT_FALSE(path_is_at_or_under("/home/workshop", "/home/work"));
  EXPECT_FALSE(path_is_at_or_under("/home/work/x", "/home/work/x/"));
  EXPECT_FALSE(path_is_at_or_under("/home/work", ""));

  // The numeric title is passed over for the nested one.
  EXPECT_EQ(find_quoted_key_string_value(R"({"title": 5, "n": {"title" :  " a \"b\" "}})", "title"),
            "a \"b\"");
  EXPECT_EQ(find_quoted_key_string_value(R"({"title": 5})", "title"), "");
  EXPECT_EQ(find_quoted_key_string_value(R"({"title": "cut)", "title"), "");

  // The doubled backslash leaves a JSON escape for the scanner to decode, and the indented first
  // match wins over the later name.
  const std::string yaml = "id: 1\n  Name: \"Build \\u0041\"\nname: later\n";
  EXPECT_EQ(find_yaml_key_value(yaml, "name"), "Build A");
  EXPECT_EQ(find_yaml_key_value("cwd: ' /tmp/x '\n", "cwd"), "/tmp/x");
  EXPECT_EQ(find_yaml_key_value("cwd: x\n", "name"), "");
  EXPECT_EQ(unquote_yaml_scalar(" \"bad \\q\" "), "");
  EXPECT_EQ(unquote_yaml_scalar("'it\\n'"), "it\\n");
}

}  // namespace
}  // namespace tamrel
