/*
 * Checks is_usable_chat_title against a table of titles and expected answers, covering word
 * boundaries, letter case, trimming, line breaks, invalid UTF-8 and the length limit.
 */
#include "providers/chat_titles.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

TEST(IsUsableChatTitle, Cases) {
  // One byte over the limit; the 120-byte entry below must still pass.
  const std::string long_title(121, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"refactor parser", true}, {"fixture cleanup", true}, {std::string(120, 'a'), true},
      {"please do it", false},   {"fix the bug", false},    {long_title, false},
      {"NONE", false},           {" untitled ", false},     {"can you reply with ok", false},
      {"two\nlines", false},     {"bad \xff byte", false},  {"   ", false},
  };
  for (const auto& [title, expected] : cases) {
    EXPECT_EQ(is_usable_chat_title(title), expected) << title;
  }
}

}  // namespace
}  // namespace tamrel
