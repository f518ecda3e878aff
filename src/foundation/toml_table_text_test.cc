#include "foundation/toml_table_text.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

const std::vector<std::string> kServer = {"mcp_servers", "tamrel"};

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

}  // namespace
}  // namespace tamrel
