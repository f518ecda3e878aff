/*
 * Pins down the text readers with inputs and expected results, mostly at their edges: unclosed
 * arrays, brackets inside strings, numbers one past the limit. The table tests compare optionals,
 * so a refusal and an empty result count as different answers, and they print the input when a row
 * fails. One test feeds in very deep and very long arrays.
 */
#include "a2a/server/protocol_text.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

using Elements = std::vector<std::string>;

TEST(SplitJsonArrayElements, ScansTopLevelElements) {
  struct Case {
    std::string text;
    std::optional<Elements> expected;
  };
  // The accepted rows come first, then the refused ones. "[]" expects an empty list, while ""
  // expects nullopt. The rows with escapes check that a bracket or comma inside a string, or after
  // an escaped quote, does not end the element, and that a quote after a doubled backslash does
  // close the string.
  const Case cases[] = {
      {"[]", Elements{}},
      {"  [ ]  ", Elements{}},
      {"[1, \"a\" ,{\"k\":[1,2]}]", Elements{"1", "\"a\"", "{\"k\":[1,2]}"}},
      {"[1,]", Elements{"1"}},
      {"[\"a,b]\", \"c\\\"]\", \"d\\\\\"]", Elements{"\"a,b]\"", "\"c\\\"]\"", "\"d\\\\\""}},
      {"[\"{\"]", Elements{"\"{\""}},
      {"[[1,[2]],{\"a\":\"]\"}]", Elements{"[1,[2]]", "{\"a\":\"]\"}"}},
      {"[1] trailing junk", Elements{"1"}},
      {"[\"text/plain\"]", Elements{"\"text/plain\""}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{}", std::nullopt},
      {"\"[1]\"", std::nullopt},
      {"[", std::nullopt},
      {"[1,2", std::nullopt},
      {"[1,", std::nullopt},
      {"[,1]", std::nullopt},
      {"[1,,2]", std::nullopt},
      {"[1}]", std::nullopt},
      {"[{]", std::nullopt},
      {"[\"unterminated]", std::nullopt},
      {"[\"escape at end\\", std::nullopt},
      {"[[[]]", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_json_array_elements(c.text), c.expected) << c.text;
  }
}

TEST(SplitJsonArrayElements, DeepNestingIsScannedWithoutRecursion) {
  constexpr size_t kDepth = 100000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  auto one = split_json_array_elements(deep);
  // Ends the test on failure, since reading an empty optional below would be undefined behaviour.
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  // The single element lacks the outer pair of brackets: 2 * 99999 = 199998 bytes.
  EXPECT_EQ((*one)[0].size(), 2 * (kDepth - 1));
  EXPECT_FALSE(split_json_array_elements(std::string(kDepth, '[')));
  std::string many = "[";
  for (int i = 0; i < 10000; ++i) many += i ? ",{\"text\":\"x\"}" : "{\"text\":\"x\"}";
  many += "]";
  EXPECT_EQ(split_json_array_elements(many)->size(), 10000u);
}

TEST(JsonNonNegativeIntField, AcceptsOnlyPlainDigits) {
  struct Case {
    std::string text;
    std::optional<int32_t> expected;
  };
  // 2147483648 is one past the largest value taken. The row with "a" null and "b" 4 shows that a
  // present first key is not passed over.
  const Case cases[] = {
      {R"({"a":3})", 3},
      {R"({"a":0})", 0},
      {R"({"b":7})", 7},
      {R"({"a":2,"b":9})", 2},
      {R"({"a":2147483647})", 2147483647},
      {R"({"a":2147483648})", std::nullopt},
      {R"({"a":18446744073709551616})", std::nullopt},
      {R"({"a":-1})", std::nullopt},
      {R"({"a":1.5})", std::nullopt},
      {R"({"a":1e2})", std::nullopt},
      {R"({"a":"12"})", std::nullopt},
      {R"({"a":null,"b":4})", std::nullopt},
      {R"({"a":true})", std::nullopt},
      {R"({"a":[1]})", std::nullopt},
      {R"({"c":1})", std::nullopt},
      {"not json", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_non_negative_int_field(c.text, "a", "b"), c.expected) << c.text;
  }
}

TEST(ProtocolText, IdsHeadersTargetsAndShapes) {
  EXPECT_EQ(jsonrpc_id_text(R"({"id":"x"})"), "\"x\"");
  EXPECT_EQ(jsonrpc_id_text(R"({"id":12})"), "12");
  EXPECT_EQ(jsonrpc_id_text(R"({"id":null})"), "null");
  EXPECT_EQ(jsonrpc_id_text(R"({"method":"m"})"), "null");
  EXPECT_EQ(jsonrpc_id_text("{"), "null");

  HttpRequest request;
  // The stored key has spaces and capitals, so a match needs both sides trimmed and lower-cased.
  request.headers[" Content-Type "] = "application/json";
  EXPECT_TRUE(http_request_has_header(request, "content-type"));
  EXPECT_TRUE(http_request_has_header(request, "CONTENT-TYPE "));
  EXPECT_FALSE(http_request_has_header(request, "authorization"));

  EXPECT_EQ(strip_query_string("/a2a/tasks?x=1?y"), "/a2a/tasks");
  EXPECT_EQ(strip_query_string("/a2a"), "/a2a");
  EXPECT_EQ(strip_query_string("?only"), "");

  EXPECT_TRUE(looks_like_json_object(" {} "));
  EXPECT_TRUE(looks_like_json_object("{not really}"));
  EXPECT_FALSE(looks_like_json_object("{"));
  EXPECT_FALSE(looks_like_json_object("[]"));
  // Two quotes are the shortest text that passes; the single quote below would otherwise serve as
  // both ends.
  EXPECT_TRUE(looks_like_json_string("\"\""));
  EXPECT_FALSE(looks_like_json_string("\""));
  EXPECT_FALSE(looks_like_json_string("text"));
}

}  // namespace
}  // namespace tamrel
