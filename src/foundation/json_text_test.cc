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
  std::string deep(100000, '[');
  deep += R"({"tokenUrl":"bottom"})";
  deep += std::string(100000, ']');
  EXPECT_EQ(find_json_string_member_deep_in_text(deep, "tokenUrl"), "bottom");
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

}  // namespace
}  // namespace tamrel
