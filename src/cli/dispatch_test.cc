#include "cli/dispatch.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

TEST(Dispatch, VersionAndUsageExitCodes) {
  EXPECT_EQ(run_tamrel({"--version"}), 0);
  EXPECT_EQ(run_tamrel({}), 2);
}

}  // namespace
}  // namespace tamrel
