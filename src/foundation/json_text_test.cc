#include "foundation/json_text.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

TEST(JsonText, StringFieldForms) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"count":3})", "3"},
      {R"({"count":null})", "null"},
      {R"({"count":""})", ""},
      {R"({"count":"t\u00e9"})", "t\xC3\xA9"},
      {R"({"count":{"b":1,"a":[true]}})", R"({"a":[true],"b":1})"},
      {R"({"count":"\u00e9"} )", "\xC3\xA9"},
      {R"({"other":1})", ""},
      {R"([{"count":3}])", ""},
      {"", ""},
      {R"({"count":3}{"count":4})", ""},
      {R"({"count":3} // note)", ""},
      {"{\"count\":\"\xFF\"}", ""},
      {R"({"count":1,"count":2})", "2"},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(json_string_field(text, "count"), expected) << text;
}

TEST(JsonText, BoolField) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"f":true})", true},    {R"({"f":false})", false}, {R"({"f":" Yes "})", true},
      {R"({"f":"NO"})", false},   {R"({"f":"1"})", true},    {R"({"f":2})", true},
      {R"({"f":-1})", true},      {R"({"f":0})", false},     {R"({"f":1.0})", true},
      {R"({"f":"maybe"})", true}, {R"({"f":null})", true},   {R"({"f":[]})", true},
      {R"({"g":false})", true},   {"not json", true},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(json_bool_field(text, "f", true), expected) << text;
  EXPECT_FALSE(json_bool_field(R"({"f":1e0})", "f", false));
}

TEST(JsonText, IntMemberReadsALeadingDecimal) {
  EXPECT_EQ(json_int_member_or(R"({"n":"12 apples"})", "n", -1), 12);
  EXPECT_EQ(json_int_member_or(R"({"n":" +7"})", "n", -1), 7);
  EXPECT_EQ(json_int_member_or(R"({"n":-3})", "n", 9), -3);
  EXPECT_EQ(json_int_member_or(R"({"n":"2147483648"})", "n", -1), -1);
  EXPECT_EQ(json_int_member_or(R"({"n":"apples 12"})", "n", -1), -1);
  EXPECT_EQ(json_int_member_or(R"({"m":1})", "n", 30), 30);
  EXPECT_EQ(json_int64_member_or(R"({"n":2147483648})", "n", -1), 2147483648);
  EXPECT_EQ(json_int64_member_or("not json", "n", 7), 7);
}

TEST(JsonText, DumpMapAndValidity) {
  EXPECT_EQ(json_field_dump(R"({"s":"a\"b"})", "s"), R"("a\"b")");
  EXPECT_EQ(json_field_dump(R"({"s":""})", "s"), R"("")");
  EXPECT_EQ(json_field_dump(R"({"s":1})", "t"), std::nullopt);
  EXPECT_EQ(json_field_dump("[", "s"), std::nullopt);
  EXPECT_EQ(json_string_member_or_empty(R"({"s":{"x":null}})", "s"), R"({"x":null})");
  EXPECT_EQ(json_string_member_or_empty(R"({"s":1})", "t"), "");

  auto map = json_object_to_string_map(R"({"b":"2","a":1})");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "a");
  EXPECT_EQ(map["a"], "1");
  EXPECT_EQ(map["b"], "2");
  EXPECT_TRUE(json_object_to_string_map(R"({"a":1}x)").empty());

  EXPECT_TRUE(is_valid_json_text("42"));
  EXPECT_TRUE(is_valid_json_text(R"( "s" )"));
  EXPECT_FALSE(is_valid_json_text("{},"));
  EXPECT_FALSE(is_valid_json_text("{} /* c */"));
  EXPECT_FALSE(is_valid_json_text(""));
  EXPECT_TRUE(is_json_object_text(R"({"a":1})"));
  EXPECT_FALSE(is_json_object_text("[]"));
}

TEST(JsonText, Unescape) {
  EXPECT_EQ(json_unescape_string(R"(a\nb)"), "a\nb");
  EXPECT_EQ(json_unescape_string(R"(\"q\" \u00e9)"), "\"q\" \xC3\xA9");
  EXPECT_EQ(json_unescape_string(R"(a"b)"), "");
  EXPECT_EQ(json_unescape_string("a\nb"), "");
  EXPECT_EQ(json_unescape_string(""), "");
}

TEST(JsonText, DeepSearch) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"tokenUrl":"top","a":{"tokenUrl":"inner"}})", "top"},
      {R"({"tokenUrl":{"tokenUrl":"nested"}})", "nested"},
      {R"({"z":{"tokenUrl":"from-z"},"a":{"tokenUrl":"from-a"}})", "from-a"},
      {R"({"a":{"tokenUrl":"","deeper":{"tokenUrl":"hidden"}},"b":{"tokenUrl":"b"}})", "b"},
      {R"({"tokenUrl":"","a":{"tokenUrl":"inner"}})", ""},
      {R"([1,{"x":[{"tokenUrl":"in-array"}]}])", "in-array"},
      {R"({"tokenUrl":5})", ""},
      {"broken", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_json_string_deep(c.text, "tokenUrl"), c.expected) << c.text;
    EXPECT_EQ(find_json_string_member_deep_in_text(c.text, "tokenUrl"), c.expected) << c.text;
  }
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + R"({"tokenUrl":"bottom"})" + std::string(levels, ']');
  };
  EXPECT_EQ(find_json_string_member_deep_in_text(nested(kMaxJsonDepth - 1), "tokenUrl"), "bottom");
  EXPECT_EQ(find_json_string_member_deep_in_text(nested(100000), "tokenUrl"), "");
}

TEST(JsonText, NestingDepthCountsOnlyStructure) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 0},
      {"42", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}],"c":{}})", 4},
      {R"(["[[[{{{"])", 1},
      {R"(["\"[[", "\\", [[]]])", 3},
      {R"("\\"[[)", 2},
      {"]]]]][", 1},
      {R"({"a":"unterminated [[[)", 1},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(json_nesting_depth(text), expected) << text;
  EXPECT_EQ(json_nesting_depth(std::string(1000, '['), 10), 11u);
}

// Where a value ends, for text from anywhere: a log line, a cut file, a hostile peer.
TEST(JsonText, ValueEndDecidesEveryHostileShape) {
  constexpr std::size_t none = std::string_view::npos;
  const struct {
    std::string_view text;
    std::size_t start;
    std::size_t end;
  } cases[] = {
      // Strings: escapes, escaped backslashes, brackets and \u forms inside.
      {R"("")", 0, 2},
      {R"("a\"b" tail)", 0, 6},
      {R"("a\\" "b")", 0, 5},
      {R"("\u0022" x)", 0, 8},
      {R"("}]{[",)", 0, 6},
      {"\"caf\xC3\xA9\"", 0, 7},
      // Runs of backslashes before a quote: an odd run escapes it, an even one does not.
      {R"("\\\" x" y)", 0, 8},
      {R"("\\\\" x")", 0, 6},
      {R"(["\\\"]", "]"] x)", 0, 14},
      // Containers: nesting, brackets in strings, text after the value.
      {"{}", 0, 2},
      {"[]]]", 0, 2},
      {R"({"a":[1,{"b":"]}"}],"c":"\\"} {"next":1})", 0, 29},
      {R"(log {"a":1} more)", 4, 11},
      {R"([[[[]]]])", 1, 7},
      // Bare words run to white space or structure.
      {"123,", 0, 3},
      {"-1.5e+3]", 0, 7},
      {"true}", 0, 4},
      {"null\n", 0, 4},
      {"nonsense:1", 0, 8},
      {"1//comment", 0, 1},
      // Truncation: a string or container the text never closes.
      {R"("open)", 0, none},
      {R"("ends in a backslash\)", 0, none},
      {R"({"a":"}")", 0, none},
      {R"([{"a":1})", 0, none},
      {"{{}", 0, none},
      {"", 0, none},
      {"[]", 2, none},
      {"[]", 99, none},
      // Stray closers: a closer of the wrong kind ends nothing.
      {"[}", 0, none},
      {R"({"a":[1}])", 0, none},
      {"{]}", 0, none},
      // Bytes that open no value.
      {"}", 0, none},
      {"]", 0, none},
      {",1", 0, none},
      {":1", 0, none},
      {" 1", 0, none},
      {"/", 0, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_value_end(c.text, c.start), c.end) << c.text << " from " << c.start;
  }
  // Nesting far beyond what a recursive reader survives, closed and cut.
  const std::size_t levels = 200000;
  const std::string deep = std::string(levels, '[') + std::string(levels, ']');
  EXPECT_EQ(json_value_end(deep, 0), deep.size());
  EXPECT_EQ(json_value_end(std::string_view(deep).substr(0, deep.size() - 1), 0), none);
}

// The strict walk: members come decoded and raw, a malformed object is refused after the members
// before the fault, and nesting past the bound is refused like the parser refuses it.
// Strings are scanned sixteen bytes at a time: a quote, a backslash or an odd byte at every
// place about a block's edge, with more text after the string or none, is found as one byte at a
// time finds it.
TEST(JsonText, StringScansAgreeWithAByteByByteReadAtEveryPlace) {
  const auto reference_end = [](std::string_view text) {
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  };
  const auto reference_plain = [](std::string_view body) {
    for (const char c : body) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x7f || c == '\\' || c == '"') return false;
    }
    return true;
  };
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t place = 0; place <= length; ++place) {
      for (const char odd : {'"', '\\', '\x01', '\x7f', '\xc3'}) {
        std::string body(length, 'a');
        if (place < length) body[place] = odd;
        for (const std::string after : {"", "\"", "\",\"b\":\"ccccccccccccccccccccccc\"}"}) {
          const std::string text = "\"" + body + after;
          EXPECT_EQ(json_value_end(text, 0), reference_end(text))
              << length << " " << place << " " << int(odd) << " " << after.size();
          const std::string_view inner = std::string_view(text).substr(1, length);
          EXPECT_EQ(plain_json_string_body(inner, text.data() + text.size()),
                    reference_plain(inner))
              << length << " " << place << " " << int(odd);
          EXPECT_EQ(plain_json_string_body(inner), reference_plain(inner));
        }
      }
    }
  }
}

TEST(JsonText, MemberWalkIsStrict) {
  const struct {
    std::string_view text;
    bool object;
    std::string_view seen;  // key=value;...
  } cases[] = {
      {R"( {"a":1, "b" : {"c":[1,"]"]} ,"d":"x"} )", true, R"(a=1;b={"c":[1,"]"]};d="x";)"},
      {"{}", true, ""},
      {"{ }\n", true, ""},
      {R"({"\u0061\"":true})", true, R"(a"=true;)"},
      {R"({"":null})", true, "=null;"},
      // Near misses, each refused where it breaks.
      {R"({"a":1,})", false, "a=1;"},
      {R"({"a":1 "b":2})", false, "a=1;"},
      {R"({"a" 1})", false, ""},
      {R"({a:1})", false, ""},
      {R"({"a":})", false, ""},
      {R"({"a":1}x)", false, "a=1;"},
      {R"({"a":1}{})", false, "a=1;"},
      {R"({"\q":1})", false, ""},
      {"{\"a\tb\":1}", false, ""},
      {"{\"a\":1}\f", false, "a=1;"},
      {"\xEF\xBB\xBF{}", false, ""},
      {R"({"a":[1})", false, ""},
      {R"({"a":1)", false, "a=1;"},
      {"[1]", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::string seen;
    const bool object =
        for_each_json_member(c.text, [&](std::string_view key, std::string_view value) {
          seen += std::string(key) + "=" + std::string(value) + ";";
        });
    EXPECT_EQ(object, c.object) << c.text;
    EXPECT_EQ(seen, c.seen) << c.text;
  }

  // A member may stop the walk; what follows is not read.
  std::string first;
  EXPECT_TRUE(
      for_each_json_member(R"({"a":1,"b":2,oops})", [&](std::string_view key, std::string_view) {
        first = key;
        return false;
      }));
  EXPECT_EQ(first, "a");

  // The object counts as the first level, as the parser counts it.
  const auto nested = [](std::size_t levels) {
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  const auto noop = [](std::string_view, std::string_view) {};
  EXPECT_TRUE(for_each_json_member(nested(kMaxJsonDepth), noop));
  EXPECT_TRUE(parse_untrusted_json(nested(kMaxJsonDepth)).has_value());
  EXPECT_FALSE(for_each_json_member(nested(kMaxJsonDepth + 1), noop));
  EXPECT_FALSE(parse_untrusted_json(nested(kMaxJsonDepth + 1)).has_value());
  EXPECT_FALSE(for_each_json_member(nested(200000), noop));

  std::vector<std::string> elements;
  EXPECT_TRUE(for_each_json_element(R"([ 1, {"a":[]}, "]" ])",
                                    [&](std::string_view value) { elements.emplace_back(value); }));
  EXPECT_EQ(elements, (std::vector<std::string>{"1", R"({"a":[]})", R"("]")"}));
  EXPECT_FALSE(for_each_json_element("[1,]", [](std::string_view) {}));
  EXPECT_FALSE(for_each_json_element("[1 2]", [](std::string_view) {}));
}

// Editors' configuration files hold comments between values; asked to, the scanner steps over
// them, and a closer or quote inside a comment counts for nothing.
TEST(JsonText, ValueEndStepsOverCommentsWhenAsked) {
  constexpr std::size_t none = std::string_view::npos;
  const struct {
    std::string_view text;
    std::size_t end;
    std::size_t end_with_comments;
  } cases[] = {
      {"{\"a\":1 /* } */}", 11, 15},
      {"{\"a\":1 // }\n}", 11, 13},
      {"[1, /* \" */ 2]", none, 14},
      {"{\"a\":\"// not a comment\"}", 24, 24},
      {"{\"a\":1 /* never closed }", 24, none},
      {"{\"a\":1 // to the end }", 22, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_value_end(c.text, 0), c.end) << c.text;
    EXPECT_EQ(json_value_end(c.text, 0, /*comments=*/true), c.end_with_comments) << c.text;
  }
}

TEST(JsonText, ArrayObjectTextsStepOverEveryOtherElement) {
  using List = std::vector<std::string>;
  const std::string text = R"(x [ "{no}", 3, [{"nested":1}], {"a":"]"} ,{"b":{}}] {"after":1})";
  EXPECT_EQ(json_array_object_texts(text, 2), (List{R"({"a":"]"})", R"({"b":{}})"}));
  // A cut or broken element ends the list; what came before it stays.
  EXPECT_EQ(json_array_object_texts(R"([{"a":1},{"b":"cut)", 0), List{R"({"a":1})"});
  EXPECT_EQ(json_array_object_texts(R"([{"a":1},{"b":[}])", 0), List{R"({"a":1})"});
  EXPECT_EQ(json_array_object_texts("[{}", 0), List{"{}"});
  // Only an array at the offset given.
  EXPECT_EQ(json_array_object_texts(text, 0), List{});
  EXPECT_EQ(json_array_object_texts(text, std::string::npos), List{});
}

// Deep documents of every shape: within the limit they parse, beyond it every reader refuses
// them without recursing (these sizes overflow the stack of any recursive walk under ASan).
TEST(JsonText, UntrustedParseRefusesDeepDocuments) {
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += R"({"a":)";
    text += "1";
    text.append(n, '}');
    return text;
  };
  auto mixed = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += i % 2 ? "[" : R"({"k":)";
    text += "null";
    for (std::size_t i = n; i-- > 0;) text += i % 2 ? "]" : "}";
    return text;
  };
  const std::size_t limit = kMaxJsonDepth;
  EXPECT_TRUE(parse_untrusted_json(arrays(limit)).has_value());
  EXPECT_TRUE(parse_untrusted_json(objects(limit)).has_value());
  EXPECT_TRUE(parse_untrusted_json(mixed(limit)).has_value());
  for (std::size_t levels :
       {limit + 1, std::size_t{600}, std::size_t{100000}, std::size_t{1000000}}) {
    for (const std::string& text : {arrays(levels), objects(levels), mixed(levels)}) {
      EXPECT_FALSE(parse_untrusted_json(text).has_value()) << levels;
      EXPECT_FALSE(is_valid_json_text(text)) << levels;
      EXPECT_FALSE(is_json_object_text(text)) << levels;
      const std::string wrapped = R"({"id":)" + text + R"(,"method":"ping"})";
      EXPECT_EQ(json_string_member_or_empty(wrapped, "id"), "") << levels;
      EXPECT_EQ(json_string_field(wrapped, "method"), "") << levels;
    }
  }
  EXPECT_FALSE(parse_untrusted_json("{").has_value());
  EXPECT_FALSE(parse_untrusted_json("{} x").has_value());
  EXPECT_EQ(parse_untrusted_json(R"({"a":[1]})"), nlohmann::json::parse(R"({"a":[1]})"));
}

TEST(JsonText, ListsOfItemsAndKeys) {
  EXPECT_EQ(json_array_item_texts(R"([ {"b":1, "a":"x"}, "s", 2 ])"),
            (std::vector<std::string>{R"({"a":"x","b":1})", R"("s")", "2"}));
  EXPECT_TRUE(json_array_item_texts(R"({"a":1})").empty());
  EXPECT_EQ(json_object_keys(R"({"b":1,"a":2})"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(json_object_keys("[1]").empty());
  EXPECT_EQ(json_string_array_items(R"(["x","y"])"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(json_string_array_items(R"(["x",1])").empty());
  EXPECT_TRUE(json_string_array_items(R"("x")").empty());
}

TEST(ManifestArtifactLookup, CutsCandidatesAtTheNearestBraces) {
  struct Case {
    std::string manifest;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"([{"logical_name":"payload/tamrel.exe","sha256":"aa"}])", "aa"},
      // A mention outside an artifact object is passed over.
      {R"({"note":"payload/tamrel.exe"} [{"sha256":"bb","logical_name":"payload/tamrel.exe"}])",
       "bb"},
      {R"([{"logical_name":"payload/tamrel.exe"}])", ""},
      // A nested object before the name hides it from the lookup.
      {R"([{"meta":{"x":1},"logical_name":"payload/tamrel.exe","sha256":"cc"}])", ""},
      {R"("payload/tamrel.exe" {)", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_manifest_artifact_sha256(c.manifest, "payload/tamrel.exe"), c.expected)
        << c.manifest;
}

}  // namespace
}  // namespace tamrel
