/*
 * Checks where provider folders land as the environment changes. ScopedEnv objects set or clear
 * variables for the length of a scope, and the order in which they are declared matters, since
 * later ones override earlier ones. The tests read paths only and need none of the folders to
 * exist.
 */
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
  // USERPROFILE and XDG_CONFIG_HOME are cleared so that values from the machine running the test
  // cannot change the expected paths.
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(resolve_home_directory(), dir / "home");
  EXPECT_EQ(roaming_app_data_directory(), dir / "home" / ".config");
  // Overrides the blank APPDATA above for the rest of the test, so the same call now takes the
  // variable instead of the fallback.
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
    // The spaces around the value check that it is trimmed before it becomes a path. The inner
    // scope has to end before the checks without a home below, which expect CODEX_HOME to be unset
    // again.
    ScopedEnv moved("CODEX_HOME", " " + (dir / "codex").string() + " ");
    EXPECT_EQ(codex_home_directory(), dir / "codex");
    // This path comes from the installer's config code, which must agree with the provider folders
    // on where Codex lives.
    EXPECT_EQ(codex_config_toml_path(), dir / "codex" / "config.toml");
    EXPECT_EQ(codex_sessions_directory(), dir / "codex" / "sessions");
  }
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(codex_home_directory(), std::filesystem::path());
  EXPECT_EQ(codex_config_toml_path(), std::filesystem::path());
  EXPECT_EQ(codex_sessions_directory(), std::filesystem::path());
}

using FolderOf = std::filesystem::path (*)();
// One table row: the label printed on failure, the function to call, and the path expected below
// the home folder, written with forward slashes.
struct NamedFolder {
  const char* name;
  FolderOf folder;
  const char* below_home;
};
// A new folder function that takes no arguments and lies at a fixed place in the home folder needs
// a row here to be covered by both loops below. The roaming data folder is left out because
// APPDATA can move it.
const NamedFolder kHomeFolders[] = {
    {"codex", codex_home_directory, ".codex"},
    {"codex config", codex_config_file, ".codex/config.toml"},
    {"codex sessions", codex_sessions_directory, ".codex/sessions"},
    {"codex global state", codex_global_state_file, ".codex/.codex-global-state.json"},
    {"copilot", copilot_session_state_directory, ".copilot/session-state"},
    {"claude", claude_home_directory, ".claude"},
    {"claude config", claude_config_file, ".claude.json"},
    {"gemini", gemini_home_directory, ".gemini"},
    {"cursor", cursor_home_directory, ".cursor"},
    {"vscode", vscode_extensions_directory, ".vscode/extensions"},
    {"vscode insiders", vscode_insiders_extensions_directory, ".vscode-insiders/extensions"},
};

// Every provider folder gives the same answer without a home folder: none, never a path in the
// current folder (a blank HOME is no home either).
TEST(ProviderFolders, EveryFolderLiesInTheHomeAndNoneWithoutIt) {
  TempDir dir;
  ScopedEnv profile("USERPROFILE", std::nullopt);
  // Codex's rows in the table hold only while CODEX_HOME is unset, as it would otherwise replace
  // the home folder for them.
  ScopedEnv codex("CODEX_HOME", std::nullopt);
  {
    ScopedEnv home("HOME", (dir / "home").string());
    for (const NamedFolder& each : kHomeFolders) {
      EXPECT_EQ(each.folder(), dir / "home" / each.below_home) << each.name;
    }
  }
  for (const char* missing : {"", "   "}) {
    ScopedEnv home("HOME", std::string(missing));
    for (const NamedFolder& each : kHomeFolders) {
      // HOME is printed in quotes so that a failure shows whether the empty or the whitespace
      // value caused it.
      EXPECT_EQ(each.folder(), std::filesystem::path()) << each.name << " HOME='" << missing << "'";
    }
  }
  // CODEX_HOME alone still gives Codex's files, and only those.
  ScopedEnv no_home("HOME", std::nullopt);
  // Declared after the loops, since CODEX_HOME would give Codex's rows a non-empty path and break
  // the checks for a missing home.
  ScopedEnv moved("CODEX_HOME", (dir / "codex").string());
  EXPECT_EQ(codex_config_file(), dir / "codex" / "config.toml");
  EXPECT_EQ(claude_config_file(), std::filesystem::path());
}

// These functions take their base from the caller, so the test sets no environment. A relative
// plug-in folder stays relative, while an empty base gives an empty path and not "projects".
TEST(ProviderFolders, WorkspaceAndPlugInFoldersKeepTheirBase) {
  EXPECT_EQ(cursor_workspace_directory("/w"), std::filesystem::path("/w/.cursor"));
  EXPECT_EQ(codex_plugin_manifest_file("plugins/p"),
            std::filesystem::path("plugins/p/.codex-plugin/plugin.json"));
  EXPECT_EQ(path_below_or_empty("", "projects"), std::filesystem::path());
  EXPECT_EQ(path_below_or_empty("/h", "projects"), std::filesystem::path("/h/projects"));
}

}  // namespace
}  // namespace tamrel
