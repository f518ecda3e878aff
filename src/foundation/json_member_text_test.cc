/*
 * Pins exact results of the JSON member functions: error messages, offsets and the bytes left
 * after an edit. The append test chains parse, append, parse again and remove, because spans are
 * offsets into one particular text and go stale once it changes. The last test also writes files
 * and runs python3 on them, so a second JSON reader judges the output. The tests share no state.
 */
#include "foundation/json_member_text.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/json_text.h"
#include "foundation/process_run.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using Members = std::vector<JsonMemberText>;

// Gives the message of the error the parse throws, or an empty string when it returns, so an empty
// result means the text parsed. Catching std::runtime_error takes in JsonTextError, which derives
// from it.
std::string parse_error(std::string_view text) {
  try {
    parse_json_object_text(text);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

std::vector<std::string> keys_of(const Members& members) {
  std::vector<std::string> keys;
  for (const auto& member : members) keys.push_back(member.key);
  return keys;
}

TEST(JsonMemberText, ReaderEdgeCases) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::vector<std::string> keys;
  };
  // "{" and "{ " fail differently: the end of the text right after the brace is an object that did
  // not terminate, while a blank lets the reader go on to look for a key. A string without its
  // closing quote runs to the end, so the missing colon is what gets reported. The key with the
  // bad escape \q still parses, but decodes to an empty string.
  const Case cases[] = {
      {"\xEF\xBB\xBF  \n{ \t}\n  ", "", {}},
      {"{", "JSON object did not terminate", {}},
      {"{ ", "JSON object key expected", {}},
      {"[]", "JSON root is not an object", {}},
      {"", "JSON root is not an object", {}},
      {"{\"open: 1}", "JSON object colon expected", {}},
      {"{\"a\" 1}", "JSON object colon expected", {}},
      {"{\"a\": 1,}", "", {"a"}},
      {"{\"a\": \"x\" \"b\": [2]}", "", {"a", "b"}},
      {"{\"a\": 1", "JSON object did not terminate", {}},
      {"{\"a\": 1,", "JSON object did not terminate", {}},
      {"{// note\n\"a\": 1}", "", {"a"}},
      {"/* head */ {\"a\": /* v */ 1 /* , \"x\": 2 */, \"b\": 2, // tail\n}", "", {"a", "b"}},
      {"{\"a\": 1 /* never closed", "JSON object did not terminate", {}},
      {"{/ \"a\": 1}", "JSON object key expected", {}},
      {"{\"a\": 1\n  oops\n}", "JSON object key expected", {}},
      {"{\"a\": 1, \"a\": 2}", "", {"a", "a"}},
      {"{\"\\u0041b\": 1}", "", {"Ab"}},
      {"{\"bad\\q\": 1}", "", {""}},
      {"{\"a\":\xEF\xBB\xBF 1} trailing text", "", {"a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(keys_of(parse_json_object_text(c.text)), c.keys) << c.text;
    }
  }
}

TEST(JsonMemberText, CommentsStayOutOfValuesAndErrorsSayWhere) {
  // The comma in the line comment does not end the member, and the brackets in the block comment
  // do not close the list. A comment inside a value stays in its raw text; one after it does not.
  const Members members = parse_json_object_text(
      "{\"n\": 1 // one, two\n, \"list\": [1, /* ] } */ 2], \"s\": \"a // b\"}");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].value, "1");
  EXPECT_EQ(members[1].value, "[1, /* ] } */ 2]");
  EXPECT_EQ(members[2].value, "\"a // b\"");
  const std::string bad = "{\n  \"a\": 1,\n  oops\n}";
  try {
    parse_json_object_text(bad);
    ADD_FAILURE() << "parsed";
  } catch (const JsonTextError& error) {
    EXPECT_STREQ(error.what(), "JSON object key expected");
    const JsonTextPosition at = json_text_position(bad, error.offset());
    EXPECT_EQ(at.line, 3u);
    EXPECT_EQ(at.column, 3u);
  }
}

// Appending a member and removing it again gives back the text byte for byte, whatever its
// layout; the appended text is what a user would write in that layout.
TEST(JsonMemberText, AppendThenRemoveGivesBackTheSameBytes) {
  // The value holds plain line feeds, so the crlf case shows them turned into the text's own
  // breaks. The indent argument pads just the key's line; the value's inner indentation stays.
  const std::string value = "{\n      \"k\": 1\n    }";
  struct Case {
    const char* name;
    std::string text;
    std::string appended;  // empty: only the round trip is checked
  };
  // The comma that a new last member needs goes right after the old value, before any comment
  // there, so "1 // mine" becomes "1, // mine".
  const Case cases[] = {
      {"empty", "{}", "{\"t\": " + value + "}"},
      {"empty with a blank", "{ }", "{ \"t\": " + value + "}"},
      {"empty on two lines", "{\n}", "{\n    \"t\": " + value + "\n}"},
      {"lines", "{\n  \"a\": 1\n}", "{\n  \"a\": 1,\n    \"t\": " + value + "\n}"},
      {"trailing comma and comment", "{\n  \"a\": 1, // mine\n}",
       "{\n  \"a\": 1, // mine\n    \"t\": " + value + ",\n}"},
      {"comment after the last value", "{\n  \"a\": 1 // mine\n  /* end */\n}",
       "{\n  \"a\": 1, // mine\n  /* end */\n    \"t\": " + value + "\n}"},
      {"compact", "{\"a\":1}", "{\"a\":1,\n    \"t\": " + value + "}"},
      {"compact trailing comma", "{\"a\":1,}", "{\"a\":1,\n    \"t\": " + value + ",}"},
      {"crlf", "\xEF\xBB\xBF{\r\n  \"a\": 1\r\n}\r\n",
       "\xEF\xBB\xBF{\r\n  \"a\": 1,\r\n    \"t\": {\r\n      \"k\": 1\r\n    }\r\n}\r\n"},
      {"tabs", "{\n\t\"a\": {\"b\": [1, 2]}\n\t}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string appended =
        append_json_member(c.text, parse_json_object_spans(c.text, 0), "t", value, 4);
    if (!c.appended.empty()) {
      EXPECT_EQ(appended, c.appended);
    }
    // The spans from before the append point into the old text, so the new text must be read again
    // before the removal.
    const JsonObjectSpans spans = parse_json_object_spans(appended, 0);
    ASSERT_FALSE(spans.members.empty());
    EXPECT_EQ(spans.members.back().key, "t");
    EXPECT_EQ(remove_json_member(appended, spans, spans.members.size() - 1), c.text);
  }
}

TEST(JsonMemberText, RemovalTakesTheMemberAndItsSeparatorOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t index;
    std::string after;
  };
  // In compact text a later member goes with the comma before it, as ', "b":2' does in the middle
  // case, and the first goes with the comma and blanks after it. A last line without a comma of
  // its own also takes the comma before it, even across a comment.
  const Case cases[] = {
      {"first of three, compact", "{\"a\":1, \"b\":2,\"c\":3}", 0, "{\"b\":2,\"c\":3}"},
      {"middle, compact", "{\"a\":1, \"b\":2,\"c\":3}", 1, "{\"a\":1,\"c\":3}"},
      {"last, compact", "{\"a\":1, \"b\":2}", 1, "{\"a\":1}"},
      {"only member: the blanks around it stay", "{ \"a\": 1 }", 0, "{  }"},
      {"middle line, comments around stay",
       "{\n  // servers\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3 // c\n}", 1,
       "{\n  // servers\n  \"a\": 1,\n  \"c\": 3 // c\n}"},
      {"last line takes the comma before it", "{\n  \"a\": 1, /* a */\n  \"b\": 2\n}", 1,
       "{\n  \"a\": 1 /* a */\n}"},
      {"last line with a trailing comma", "{\n  \"a\": 1,\n  \"b\": 2,\n}", 1, "{\n  \"a\": 1,\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remove_json_member(c.text, parse_json_object_spans(c.text, 0), c.index), c.after);
  }
}

TEST(JsonMemberText, RawValuesAndTheFixedLayout) {
  const Members one = parse_json_object_text("{\"a\": true   \n}");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].value, "true");
  const std::string written = format_json_object_members(one, 0);
  EXPECT_EQ(written, "{\n  \"a\": true\n}");
  // Writing what was just written changes nothing, so the layout is a fixed point.
  EXPECT_EQ(format_json_object_members(parse_json_object_text(written), 0), written);

  const std::string nested = "{\n    \"x\": [1,  2],\n    \"s\": \"a\\u00e9\\n\"\n}";
  const Members members = parse_json_object_text("{\"outer\":" + nested + ", \"n\": -1.50e3 }");
  EXPECT_EQ(members[0].value, nested);
  EXPECT_EQ(members[1].value, "-1.50e3");
  EXPECT_EQ(format_json_object_members(members, 2),
            "{\n    \"outer\": " + nested + ",\n    \"n\": -1.50e3\n  }");
  EXPECT_EQ(format_json_object_members({}, 3), "{\n   }");
  EXPECT_EQ(format_json_object_members({{"A\"b", "1"}}, 0), "{\n  \"A\\\"b\": 1\n}");
}

TEST(JsonMemberText, StringsArraysAndEscapes) {
  const Members members = parse_json_object_text(
      "{\"s\": \"tab\\there \\\"q\\\"\", \"n\": 30, \"bad\": \"\\x\", \"list\": [\"a\", 1, "
      "{\"in\": [\"b\", \"c\"]}, \"d\"], \"o\": {\"k\": 1}}");
  EXPECT_EQ(json_member_string(members, "s"), "tab\there \"q\"");
  // A value that is no string comes back as its raw text, while a string with an invalid escape
  // and a missing member both give an empty string.
  EXPECT_EQ(json_member_string(members, "n"), "30");
  EXPECT_EQ(json_member_string(members, "bad"), "");
  EXPECT_EQ(json_member_string(members, "missing"), "");
  EXPECT_EQ(json_member_string(members, "S"), "");
  EXPECT_EQ(json_member_string(members, "o"), "{\"k\": 1}");
  // The number and the object are skipped whole, so "b" and "c" inside the object do not surface.
  EXPECT_EQ(json_member_string_array(members, "list"), (std::vector<std::string>{"a", "d"}));
  EXPECT_TRUE(json_member_string_array(members, "missing").empty());
  EXPECT_TRUE(parse_json_string_array("\"just a string\"").empty());
  // Damaged arrays still give their strings: a stray brace is stepped over, and a string cut off
  // by the end of the text counts with what it has.
  EXPECT_EQ(parse_json_string_array("[\"a\", }, \"b\""), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_json_string_array("[\"a\", \"b"), (std::vector<std::string>{"a", "b"}));

  // A control byte survives the round trip through a written member instead of turning into a
  // blank.
  const std::string quoted = quote_json_string("\x01\t\b\f\r\n\"\\/\xC3\xA9");
  EXPECT_EQ(quoted, "\"\\u0001\\t\\b\\f\\r\\n\\\"\\\\/\xC3\xA9\"");
  EXPECT_EQ(json_unescape_string(quoted.substr(1, quoted.size() - 2)),
            "\x01\t\b\f\r\n\"\\/\xC3\xA9");
}

TEST(JsonMemberText, ValueExtents) {
  // Two blanks and six bytes of string make 8; the escaped quote inside does not end the string.
  EXPECT_EQ(skip_json_value("  \"a\\\"b\" ,", 0), 8u);
  EXPECT_EQ(skip_json_value("{\"a\": \"}\", \"b\": [1]} x", 0), 20u);
  // A closer that does not match its opener closes nothing: the broken value runs to the end.
  EXPECT_EQ(skip_json_value("{\"b\": [}]} x", 0), 12u);
  EXPECT_EQ(skip_json_value("[1, [2], {\"x\": \"]\"}] rest", 0), 20u);
  EXPECT_EQ(skip_json_value("12 , 3", 0), 2u);
  EXPECT_EQ(skip_json_value(",", 0), 0u);
  EXPECT_EQ(skip_json_value("[1, 2", 0), 5u);
  EXPECT_EQ(skip_json_whitespace("\xEF\xBB\xBF \xEF\xBB\xBFx", 0), 7u);
}

TEST(JsonMemberText, ContainerElementSpans) {
  // The comma in the first string and the commas and brackets inside the object must not split or
  // end an element, which leaves two.
  const std::string text = "[ \"a,b\" ,  {\"k\": [1, 2], \"e\": \"\\\"]\"}  ]";
  const JsonElementSpans spans = json_container_element_spans(text, '[', ']');
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(text.substr(spans[0].first, spans[0].second - spans[0].first), "\"a,b\"");
  EXPECT_EQ(text.substr(spans[1].first, spans[1].second - spans[1].first),
            "{\"k\": [1, 2], \"e\": \"\\\"]\"}");

  // An element is recorded when the comma or closer after it is reached, so "two", with neither
  // behind it, is left out.
  const std::string open = "[\"one\", \"two\"";
  const JsonElementSpans unterminated = json_container_element_spans(open, '[', ']');
  ASSERT_EQ(unterminated.size(), 1u);
  EXPECT_EQ(open.substr(unterminated[0].first, unterminated[0].second - unterminated[0].first),
            "\"one\"");
  EXPECT_TRUE(json_container_element_spans("[ ]", '[', ']').empty());
  EXPECT_TRUE(json_container_element_spans("no container", '[', ']').empty());
  // With braces an element is a whole member, key and value together, and the nested member does
  // not count.
  const std::string object = "{\"a\": 1, \"b\": {\"c\": 2}}";
  EXPECT_EQ(json_container_element_spans(object, '{', '}').size(), 2u);
}

// Every valid file written back is valid JSON to an independent reader, with the same members
// in the same order and every value byte for byte.
TEST(JsonMemberText, RewrittenFilesStayValidAndKeepEveryValue) {
  const std::string inputs[] = {
      "{}",
      "\xEF\xBB\xBF{\"mcpServers\": {\"other\": {\"command\": \"x\", \"args\": [\"-y\"]}}}\n",
      "{\n\t\"a\" : 1.0e+2 ,\r\n\t\"b\":null,\"c\":false, \"d\": \"\\u00e9\\ud83d\\ude00\\\\\"}",
      "{\"projects\": {\"/home/u/p\": {\"allowedTools\": [], \"history\": [{\"display\": "
      "\"}]\"}]}},"
      " \"key with \\\"quotes\\\"\": [[[]]], \"\xE2\x82\xAC\": \"\xE2\x82\xAC\"}",
  };
  testing::TempDir dir;
  for (const std::string& input : inputs) {
    const Members members = parse_json_object_text(input);
    const std::string written = format_json_object_members(members, 0) + "\n";
    const Members again = parse_json_object_text(written);
    ASSERT_EQ(again.size(), members.size()) << input;
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(again[i].key, members[i].key);
      EXPECT_EQ(again[i].value, members[i].value);
    }
    testing::write_file(dir / "in.json", input);
    testing::write_file(dir / "out.json", written);
    // utf-8-sig drops the byte-order mark an input may carry; the output is read as plain utf-8,
    // as the members leave the mark out. Comparing the key lists checks the order, which a==b on
    // dicts ignores.
    const BoundedProcessResult check =
        run_process("python3", {"-c",
                                "import json,sys\n"
                                "a=json.loads(open(sys.argv[1],encoding='utf-8-sig').read())\n"
                                "b=json.loads(open(sys.argv[2],encoding='utf-8').read())\n"
                                "assert list(a)==list(b) and a==b, (a,b)\n",
                                (dir / "in.json").string(), (dir / "out.json").string()});
    EXPECT_EQ(check.exit_code, 0) << input << "\n" << written << "\n" << check.output;
  }
}

}  // namespace
}  // namespace tamrel
