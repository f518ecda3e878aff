/*
 * Runs a table of given and expected texts through the function: patch releases are shortened, and
 * near misses such as "1.01" must come back unchanged.
 */
#include "foundation/a2a_protocol_version.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

TEST(A2aProtocolVersion, PatchReleasesReadAsTheirMajorMinor) {
  const struct {
    std::string given;
    std::string canonical;
  } cases[] = {
      {"1.0", "1.0"},         {" 1.0.17 ", "1.0"},
      {"0.3.0", "0.3"},       {"1.0.", "1.0."},
      {"1.0.x", "1.0.x"},     {"1.01", "1.01"},
      {"1.0.1.2", "1.0.1.2"}, {"1.1.0", "1.1.0"},
      {"11.0.1", "11.0.1"},   {"", ""},
  };
  for (const auto& c : cases) {
    // Streams the given text so that a failing row can be identified.
    EXPECT_EQ(canonical_a2a_protocol_version(c.given), c.canonical) << c.given;
  }
}

}  // namespace
}  // namespace tamrel
