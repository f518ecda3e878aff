/*
 * Runs the probe against a throwaway folder tree, with the environment variables it reads pointed
 * there, so programs installed on the host do not affect the results. Most tests add files or
 * folders step by step and check how the reported location moves, which exercises the order of
 * candidates as well as their detection. The candidate-list test instead passes hand-made roots
 * and needs no files, because building the list does not look at the disk.
 */
#include "pipeline/provider_install_probe.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The owner's execute bit is what makes the file usable to the PATH search; the script is not run
// here.
void make_program(const fs::path& path) {
  testing::write_file(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
}

// Every variable the probe reads, pointed into one temporary tree.
struct ProbeEnvironment {
  // Must stay the first member: the paths and variables below are initialised from it in
  // declaration order, and it is destroyed after them.
  TempDir dir;
  fs::path home = dir / "home";
  fs::path local = dir / "local";
  fs::path roaming = dir / "roaming";
  fs::path bin = dir / "bin";
  ScopedEnv profile{"USERPROFILE", home.string()};
  ScopedEnv local_env{"LOCALAPPDATA", local.string()};
  ScopedEnv roaming_env{"APPDATA", roaming.string()};
  // Set machine-wide folders are no install place here.
  ScopedEnv program_files{"ProgramFiles", (dir / "pf").string()};
  ScopedEnv path{"PATH", bin.string()};
  ScopedEnv nvm{"NVM_SYMLINK", std::nullopt};
};

// Tells the two negative answers apart: no table for the provider, or a table whose places are all
// empty.
TEST(ProviderInstallProbe, OnlyTheElevenLocalProvidersAreProbed) {
  ProbeEnvironment env;
  for (const char* provider : {"remote", "mailbox", "a2a", "something-else", ""}) {
    const ProviderInstallProbe probe = probe_provider_installations(provider);
    EXPECT_FALSE(probe.supported) << provider;
    EXPECT_FALSE(probe.detected) << provider;
  }
  // The alias resolves to "codex_cli", which has a table, but nothing has been created in the tree
  // yet.
  const ProviderInstallProbe missing = probe_provider_installations("codex-cli");
  EXPECT_TRUE(missing.supported);
  EXPECT_FALSE(missing.detected);
  EXPECT_EQ(missing.location, "");
}

TEST(ProviderInstallProbe, InstallFoldersComeBeforePathAndAliasesAreProbedByKey) {
  ProbeEnvironment env;
  // With the install folders still absent, the search falls through to PATH. The later steps add
  // earlier candidates and expect them to take over.
  make_program(env.bin / "claude");
  EXPECT_EQ(probe_provider_installations("claude").location, (env.bin / "claude").string());

  // A folder where the Claude program should be does not count; a file does.
  fs::create_directories(env.roaming / "npm" / "claude");
  EXPECT_EQ(probe_provider_installations("claude").location, (env.bin / "claude").string());
  // The folder has to go before a file can take the same name.
  fs::remove(env.roaming / "npm" / "claude");
  // An empty file without execute permission is enough, since install-folder candidates are not
  // put through the program search.
  testing::write_file(env.roaming / "npm" / "claude", "");
  EXPECT_EQ(probe_provider_installations("claude").location,
            (env.roaming / "npm" / "claude").string());

  // For the other providers an install-folder entry counts whatever its kind.
  fs::create_directories(env.local / "OpenAI" / "Codex" / "bin" / "codex");
  const ProviderInstallProbe codex_cli = probe_provider_installations("codex_cli");
  EXPECT_TRUE(codex_cli.detected);
  EXPECT_EQ(codex_cli.location, (env.local / "OpenAI" / "Codex" / "bin" / "codex").string());

  // This is the table's one entry under the user profile. The npm candidates before it do not
  // exist, so it is reached, and PATH is not needed.
  fs::create_directories(env.home / ".local" / "bin");
  testing::write_file(env.home / ".local" / "bin" / "opencode", "");
  EXPECT_EQ(probe_provider_installations("opencode").location,
            (env.home / ".local" / "bin" / "opencode").string());
}

TEST(ProviderInstallProbe, PathCandidatesMustBeUsablePrograms) {
  ProbeEnvironment env;
  testing::write_file(env.bin / "copilot", "not executable");
  EXPECT_FALSE(probe_provider_installations("copilot-cli").detected);
  // Only the permissions change between the two checks, so they alone decide the result.
  fs::permissions(env.bin / "copilot", fs::perms::owner_all);
  EXPECT_EQ(probe_provider_installations("copilot-cli").location, (env.bin / "copilot").string());

  // "Code.exe" is the program "code" here.
  make_program(env.bin / "code");
  // The "Programs/Microsoft VS Code" folder is absent, which lets the PATH candidate answer.
  EXPECT_EQ(probe_provider_installations("vscode").location, (env.bin / "code").string());
}

TEST(ProviderInstallProbe, TheCurrentFolderIsNeverSearched) {
  ProbeEnvironment env;
  fs::create_directories(env.dir / "cwd");
  make_program(env.dir / "cwd" / "agy");
  // The working folder belongs to the whole process, so it is saved here and put back before the
  // expectations run and the temporary tree goes away.
  const fs::path before = fs::current_path();
  fs::current_path(env.dir / "cwd");
  // The pieces are "", ".", "bin" and the absolute bin folder. Two of them would lead to the
  // current folder, where agy does exist, but only the absolute one is kept, hence the size of 1
  // below.
  ScopedEnv path("PATH", ":.:bin:" + env.bin.string());
  const ProviderInstallProbe probe = probe_provider_installations("agy");
  fs::current_path(before);
  EXPECT_TRUE(probe.supported);
  EXPECT_FALSE(probe.detected) << probe.location;
  EXPECT_EQ(collect_provider_search_roots().path_directories.size(), 1u);
}

TEST(ProviderInstallProbe, PathFoldersAreListedOnce) {
  ProbeEnvironment env;
  const std::string bin = env.bin.string();
  // With bin as /t/bin, the pieces are " /t/bin ", "/t/BIN", "" and "/t/bin/". The first is
  // trimmed and kept, the second folds to the same key, the empty one drops out and the last is
  // kept.
  ScopedEnv path("PATH", " " + bin + " :" + env.dir.path().string() + "/BIN::" + bin + "/");
  ScopedEnv nvm("NVM_SYMLINK", bin);
  const std::vector<fs::path> dirs = collect_provider_search_roots().path_directories;
  // Case-folded keys make the upper-case copy a duplicate; a trailing slash gives a new key.
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], env.bin);
  EXPECT_EQ(dirs[1], fs::path(bin + "/"));

  // An empty PATH contributes no folder, so NVM_SYMLINK, a duplicate until now, becomes the sole
  // entry.
  ScopedEnv empty_path("PATH", "");
  const std::vector<fs::path> only_nvm = collect_provider_search_roots().path_directories;
  ASSERT_EQ(only_nvm.size(), 1u);
  EXPECT_EQ(only_nvm[0], env.bin);
}

TEST(ProviderInstallProbe, MachineWideFoldersAreNoInstallPlace) {
  ProbeEnvironment env;
  fs::create_directories(env.dir / "pf" / "Cursor");
  testing::write_file(env.dir / "pf" / "Claude" / "claude", "");
  testing::write_file(env.local / "Microsoft" / "WinGet" / "Links" / "codex", "");
  for (const char* provider : {"cursor", "claude", "codex-cli"}) {
    EXPECT_FALSE(probe_provider_installations(provider).detected) << provider;
  }
  // The same provider is found once its folder lies under the per-user root, which shows that the
  // location caused the earlier misses.
  fs::create_directories(env.local / "Programs" / "Cursor");
  EXPECT_TRUE(probe_provider_installations("cursor").detected);
}

// Pins the exact order: install folders in table order, then each PATH folder. The
// "npm/claude.cmd" entry and the ".cmd" and ".bat" names leave no trace, so four candidates
// remain.
TEST(ProviderInstallProbe, CandidatesFollowTheTableAndSkipMissingRoots) {
  ProviderSearchRoots roots;
  roots.local_app_data = "/l";
  roots.app_data = "/a";
  roots.path_directories = {"/p1", "/p2"};
  std::vector<std::string> paths;
  for (const auto& candidate : provider_install_candidates("claude_code_cli", roots)) {
    paths.push_back(candidate.path.string() + (candidate.program_search ? " (path)" : ""));
  }
  const std::vector<std::string> expected = {
      "/a/npm/claude",
      "/l/Programs/Claude/claude",
      "/p1/claude (path)",
      "/p2/claude (path)",
  };
  EXPECT_EQ(paths, expected);
  EXPECT_TRUE(provider_install_candidates("remote", roots).empty());
}

TEST(ProviderInstallProbe, CodexDesktopPackageFallback) {
  ProbeEnvironment env;
  fs::create_directories(env.local / "Packages" / "Other.App_1");
  // The lower-case name still matches the prefix "OpenAI.Codex_", because both sides are folded
  // before comparison.
  fs::create_directories(env.local / "Packages" / "openai.codex_2p2nqsd0c76g0");
  const ProviderInstallProbe probe = probe_provider_installations("codex");
  EXPECT_TRUE(probe.detected);
  EXPECT_EQ(probe.location, (env.local / "Packages" / "openai.codex_2p2nqsd0c76g0").string());

  fs::path found;
  // A directory that does not exist gives false instead of an exception.
  EXPECT_FALSE(find_directory_entry_with_prefix(env.dir / "absent", "x", found));
  EXPECT_FALSE(find_directory_entry_with_prefix(env.local / "Packages", "Missing", found));

  // The package folder is still present, yet the ordinary folder now wins because the fallback
  // runs after all table candidates.
  fs::create_directories(env.local / "OpenAI" / "Codex");
  EXPECT_EQ(probe_provider_installations("codex").location,
            (env.local / "OpenAI" / "Codex").string());
}

}  // namespace
}  // namespace tamrel
