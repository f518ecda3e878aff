#include "foundation/jsonrpc_id.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

// An integer id wider than 64 bits is parsed as a float; the answer repeats its digits.
TEST(JsonRpcId, IntegersKeepTheirDigits) {
  struct Case {
    std::string text;
    std::size_t index;
    std::string id;
  };
  const Case cases[] = {
      {R"({"id":9223372036854775808})", 0, "9223372036854775808"},
      {R"({"id":18446744073709551617,"method":"x"})", 0, "18446744073709551617"},
      {R"({"method":"x","id":-9223372036854775809})", 0, "-9223372036854775809"},
      {R"({"id":1.5})", 0, "1.5"},
      {R"({"id":1e3})", 0, "1000.0"},
      {R"({"id":"18446744073709551617"})", 0, "\"18446744073709551617\""},
      {R"({"id":null})", 0, "null"},
      // A member named "id" deeper down is not the request's.
      {R"({"params":{"id":18446744073709551617},"id":18446744073709551618})", 0,
       "18446744073709551618"},
      {R"([{"id":1},7,{"params":[1.5],"id":18446744073709551617}])", 2, "18446744073709551617"},
      {R"([{"id":18446744073709551617},{"id":18446744073709551618}])", 1, "18446744073709551618"},
  };
  for (const Case& c : cases) {
    const nlohmann::json document = nlohmann::json::parse(c.text);
    const nlohmann::json& request = document.is_array() ? document[c.index] : document;
    EXPECT_EQ(jsonrpc_exact_id_json(&request["id"], c.text, c.index), c.id) << c.text;
  }
  EXPECT_EQ(jsonrpc_exact_id_json(nullptr, "{}"), "null");
}

}  // namespace
}  // namespace tamrel
