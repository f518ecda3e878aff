#include "foundation/toml_table_text.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

const std::vector<std::string> kServer = {"mcp_servers", "tamrel"};

std::string join_parts(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : ".") + part;
  return joined;
}

// Only what stands outside strings and comments declares; every form TOML has for a table and
// a key counts, and names that only begin alike do not.
TEST(TomlTableText, DeclaresReadsEveryFormAndNothingInsideStrings) {
  const struct {
    const char* text;
    bool declared;
  } cases[] = {
      {"", false},
      {"[mcp_servers.tamrel]\n", true},
      {"  [ mcp_servers . \"tamrel\" ] # mine\n", true},
      {"[mcp_servers.'tamrel'.env]\n", true},
      {"[[mcp_servers.tamrel.x]]\n", true},
      {"mcp_servers.tamrel.command = \"x\"\n", true},
      {"[mcp_servers]\ntamrel = {}\n", true},
      {"mcp_servers = { other = {}, tamrel = { command = \"x\" } }\n", true},
      {"mcp_servers = { a = \"}\", b = [\"{\"], tamrel = 1 }\n", true},
      {"[mcp_servers.tamrelx]\n", false},
      {"[mcp_servers]\n\"tamrel.x\" = 1\n", false},
      {"[profiles]\ntamrel = 1\n", false},
      {"# [mcp_servers.tamrel]\n", false},
      {"notes = \"\"\"\n[mcp_servers.tamrel]\n\"\"\"\n", false},
      {"notes = '''\n[mcp_servers.tamrel]\n'''\n", false},
      {"notes = \"\"\"a \\\"\"\"\n[mcp_servers.tamrel]\n\"\"\"\n", false},
      {"args = [\n\"x\",\n# [mcp_servers.tamrel]\n]\n", false},
      {"mcp_servers = { other = { command = \"tamrel = 1\" } }\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toml_declares(c.text, kServer), c.declared) << c.text;
  }
}

// A comment block directly above a header is that header's; a blank line ends the block.
TEST(TomlTableText, TablesEndBeforeTheCommentsDirectlyAboveTheNextHeader) {
  const std::string text =
      "a = 1\n"           // 0
      "[t]\n"             // 6
      "x = 1\n"           // 10
      "# t's own note\n"  // 16
      "\n"                // 31
      "# about u\n"       // 32
      "  # and more\n"    // 42
      "[u]\n"             // 55
      "s = '''\n"         // 59
      "# in a string\n"   // 67
      "'''\n"             // 81
      "[[v]]\n";          // 85
  const std::vector<TomlTable> tables = scan_toml_tables(text);
  ASSERT_EQ(tables.size(), 4u);
  EXPECT_TRUE(tables[0].name.empty());
  EXPECT_EQ(tables[0].end, 6u);
  EXPECT_EQ(tables[1].start, 6u);
  EXPECT_EQ(tables[1].end, 32u);
  EXPECT_EQ(tables[2].start, 55u);
  EXPECT_EQ(tables[2].end, 85u);
  EXPECT_TRUE(tables[3].array);
  EXPECT_EQ(tables[3].end, text.size());
}

TEST(TomlTableText, ReadsStringValuesAndKeys) {
  const std::string text =
      "[s]\n"
      "basic = \"a\\tb\\u00e9\\\"\"\n"
      "literal = 'C:\\x'\n"
      "multi = \"\"\"\nline\\\n   joined\"\"\"\n"
      "number = 5\n"
      "args = [ \"one\", # note\n 'two', 3, \"four\"]\n";
  const std::vector<TomlTable> tables = scan_toml_tables(text);
  ASSERT_EQ(tables.size(), 2u);
  const TomlTable& s = tables[1];
  EXPECT_EQ(toml_string_value(text, s, "basic"), "a\tb\xC3\xA9\"");
  EXPECT_EQ(toml_string_value(text, s, "literal"), "C:\\x");
  EXPECT_EQ(toml_string_value(text, s, "multi"), "linejoined");
  EXPECT_EQ(toml_string_value(text, s, "number"), "");
  EXPECT_EQ(toml_string_value(text, s, "missing"), "");
  EXPECT_EQ(toml_string_array_value(text, s, "args"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(toml_key_parts(" a . \"b.c\" .'d' "), (std::vector<std::string>{"a", "b.c", "d"}));
  EXPECT_TRUE(toml_key_parts("a..b").empty());
}

// Keys inside inline tables carry their whole path; a table that stops making sense lists
// nothing more, and its parent goes on after it.
TEST(TomlTableText, ListsInlineTableKeysWithTheirPaths) {
  const std::string text =
      "[m]\n"
      "a = { b = { c = 1, d = \"}\" } junk, e = [ { f = 2 } ], g.h = 3 }\n"
      "x = { y = 1, ! = 2, z = 3 }, w = 4\n"
      "v = { u = { t = 1 ! }, s = 2 }\n";
  const std::vector<TomlTable> tables = scan_toml_tables(text);
  ASSERT_EQ(tables.size(), 2u);
  std::vector<std::string> paths;
  for (const TomlKeyLine& line : tables[1].keys) {
    paths.push_back(join_parts(toml_key_path(tables[1], line)));
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"m.a", "m.a.b", "m.a.b.c", "m.a.b.d", "m.a.e", "m.a.g.h",
                                      "m.x", "m.x.y", "m.v", "m.v.u", "m.v.u.t", "m.v.s"}));
  EXPECT_EQ(toml_string_value(text, tables[1], "b"), "");
}

std::string nested_tables(std::size_t depth, std::string_view innermost) {
  std::string text = "a = ";
  for (std::size_t level = 0; level < depth; ++level) text += "{ a = ";
  text += "1";
  text += innermost;
  for (std::size_t level = 0; level < depth; ++level) text += " }";
  return text + "\n";
}

// Nestings that once cost the scan its depth squared in time and memory and its depth in stack:
// past the bound the tables are stepped over, and the text after them is still read.
TEST(TomlTableText, DeepAndWideNestingsScanInOnePass) {
  const std::string deep = nested_tables(200000, "") + "[mcp_servers.tamrel]\n";
  std::vector<TomlTable> tables = scan_toml_tables(deep);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].keys.size(), kMaxTomlInlineDepth + 1);
  EXPECT_EQ(toml_key_path(tables[0], tables[0].keys.back()).size(), kMaxTomlInlineDepth + 1);
  EXPECT_EQ(tables[1].name, kServer);
  EXPECT_TRUE(toml_declares(deep, std::vector<std::string>(kMaxTomlInlineDepth + 1, "a")));
  EXPECT_FALSE(toml_declares(deep, std::vector<std::string>(kMaxTomlInlineDepth + 2, "a")));

  // Many keys just inside the bound: each path is stored once, not once per key.
  std::string many;
  for (int key = 0; key < 200000; ++key) many += ", k" + std::to_string(key) + " = 1";
  const std::string wide = nested_tables(kMaxTomlInlineDepth - 1, many);
  tables = scan_toml_tables(wide);
  ASSERT_EQ(tables.size(), 1u);
  ASSERT_EQ(tables[0].keys.size(), kMaxTomlInlineDepth + 200000);
  std::vector<std::string> last(kMaxTomlInlineDepth - 1, "a");
  last.push_back("k199999");
  EXPECT_EQ(toml_key_path(tables[0], tables[0].keys.back()), last);
  EXPECT_TRUE(toml_declares(wide, last));
  last.back() = "k200000";
  EXPECT_FALSE(toml_declares(wide, last));
}

// A value that never closes makes the rest of the file its content: found with the line it
// opens on, in one pass also over a 10 MB line; values that close, however they span lines or
// hide brackets and quotes in strings and comments, are not.
TEST(TomlTableText, FindsTheValueThatNeverCloses) {
  const struct {
    std::string text;
    std::size_t line;
    std::string what;
  } cases[] = {
      {"x = [[[\n[mcp_servers.tamrel]\ncommand = \"t\"\n", 1,
       "an array (or a table header) that never closes"},
      {"a = 1\n[[[\n", 2, "an array (or a table header) that never closes"},
      {"a = 1\nb = { c = [1, 2]\n[t]\n", 2, "an inline table that never closes"},
      {"a = 1\ns = \"\"\"\nnever closed\n[mcp_servers.tamrel]\n", 2,
       "a multi-line string that never closes"},
      {"s = '''\nnot closed either\n", 1, "a multi-line string that never closes"},
      {"s = \"cut\n[t]\n", 1, "a string that does not close on its line"},
      {"[t]\n\"key = 1\n", 2, "a string that does not close on its line"},
      {"a = [\n  1, # ] [ \"\n  \"]\",\n]\ns = \"\"\"\n[x]\n\"\"\"\n[t]\nk = '\"['\n", 0, ""},
      {"", 0, ""},
      {"# [[[ \"\n", 0, ""},
  };
  for (const auto& c : cases) {
    const TomlUnclosedValue found = find_unclosed_toml_value(c.text);
    EXPECT_EQ(found.line, c.line) << c.text;
    EXPECT_EQ(found.what, c.what) << c.text;
  }
  const std::string long_line = "a = 1\nx = " + std::string(10 * 1024 * 1024, '[') + "\n[t]\n";
  const TomlUnclosedValue found = find_unclosed_toml_value(long_line);
  EXPECT_EQ(found.line, 2u);
  EXPECT_EQ(found.what, "an array (or a table header) that never closes");
}

}  // namespace
}  // namespace tamrel
