#include "providers/provider_folders.h"

#include <gtest/gtest.h>

#include "foundation/state_paths.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(RoamingAppData, BlankAppDataFallsBackToTheHomeFolder) {
  TempDir dir;
  ScopedEnv app_data("APPDATA", "   ");
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(resolve_home_directory(), dir / "home");
  EXPECT_EQ(roaming_app_data_directory(), dir / "home" / ".config");
  ScopedEnv set_app_data("APPDATA", (dir / "roaming").string());
  EXPECT_EQ(roaming_app_data_directory(), dir / "roaming");
}

}  // namespace
}  // namespace tamrel
