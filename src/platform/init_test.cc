/*
 * Checks that blanking an option's value overwrites the caller's own memory in place, keeps its
 * length and leaves the neighbouring words alone.
 */
#include "platform/init.h"

#include <gtest/gtest.h>

#include <string>

namespace tamrel::platform {
namespace {

TEST(ProcessArguments, ASecretValueIsBlankedInPlaceAndNothingElse) {
  std::string words[] = {"tamrel",   "api",    "serve", "--pairing-code",
                         "tpc-1234", "--port", "9",     "--pairing-code"};
  char* argv[std::size(words) + 1] = {};
  for (std::size_t i = 0; i < std::size(words); ++i) argv[i] = words[i].data();
  remember_process_arguments(static_cast<int>(std::size(words)), argv);
  hide_process_option_value("--pairing-code");
  hide_process_option_value("--absent");
  // The vector and its words are locals of this test, so the process-wide pointer to them is
  // dropped before they go.
  remember_process_arguments(0, nullptr);
  EXPECT_EQ(words[4], "xxxxxxxx");
  EXPECT_EQ(words[3], "--pairing-code");
  EXPECT_EQ(words[6], "9");
  EXPECT_EQ(words[7], "--pairing-code") << "an option with no value after it";
}

}  // namespace
}  // namespace tamrel::platform
