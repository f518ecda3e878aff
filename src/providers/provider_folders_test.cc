#include "providers/provider_folders.h"

#include <gtest/gtest.h>

#include "cli/smoke_test_command.h"
#include "foundation/state_paths.h"
#include "installer/config/codex_config.h"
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

// CODEX_HOME moves Codex's whole folder, for every reader of it; without a home folder there is
// no Codex folder to read or write.
TEST(ProviderFolders, CodexHomeFollowsCodexHomeEverywhere) {
  TempDir dir;
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv codex("CODEX_HOME", std::nullopt);
  EXPECT_EQ(codex_home_directory(), dir / "home" / ".codex");
  EXPECT_EQ(copilot_session_state_directory(), dir / "home" / ".copilot" / "session-state");
  {
    ScopedEnv moved("CODEX_HOME", " " + (dir / "codex").string() + " ");
    EXPECT_EQ(codex_home_directory(), dir / "codex");
    EXPECT_EQ(codex_config_toml_path(), dir / "codex" / "config.toml");
    EXPECT_EQ(codex_sessions_directory(), dir / "codex" / "sessions");
  }
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(codex_home_directory(), std::filesystem::path());
  EXPECT_EQ(codex_config_toml_path(), std::filesystem::path());
  EXPECT_EQ(codex_sessions_directory(), std::filesystem::path());
}

}  // namespace
}  // namespace tamrel
