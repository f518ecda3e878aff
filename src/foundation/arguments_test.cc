#include "foundation/arguments.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::ScopedEnv;

// The one environment accessor: the exact name wins whenever it is set (even empty, and
// wherever it stands among the variables); otherwise a name equal to it ignoring case.
TEST(EnvironmentAccess, ExactNameFirstThenAnyCase) {
  ScopedEnv exact("TAMREL_ENV_PROBE", std::nullopt);
  {
    ScopedEnv other("Tamrel_Env_Probe", "  other  ");
    EXPECT_EQ(getenv_trimmed("TAMREL_ENV_PROBE"), "other");
    ScopedEnv set_exact("TAMREL_ENV_PROBE", " exact ");
    EXPECT_EQ(getenv_trimmed("TAMREL_ENV_PROBE"), "exact");
  }
  {
    ScopedEnv set_exact("TAMREL_ENV_PROBE", "");
    ScopedEnv other("tamrel_env_probe", "other");
    EXPECT_EQ(getenv_trimmed("TAMREL_ENV_PROBE"), "");
    EXPECT_EQ(getenv_trimmed("tamrel_env_probe"), "other");
  }
  EXPECT_EQ(getenv_trimmed("TAMREL_ENV_PROBE"), "");
}

TEST(Arguments, OptionsFlagsAndFirstNonEmpty) {
  const Arguments args = {"send", "--to", "a", "--quiet", "--to", "b", "--last"};
  EXPECT_EQ(option_value(args, "--to"), "a");
  EXPECT_EQ(option_value(args, "--last"), "");
  EXPECT_TRUE(has_flag(args, "--quiet"));
  EXPECT_FALSE(has_flag(args, "--QUIET"));
  EXPECT_EQ(first_non_empty_trimmed({" ", "\t b \n", "c"}), "b");
  EXPECT_EQ(first_non_empty_trimmed({" ", ""}), "");
}

}  // namespace
}  // namespace tamrel
