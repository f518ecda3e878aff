/*
 * Checks how environment variables, the user and machine folders, the PATH search and the private
 * temp folder resolve. The tests set variables through scoped objects, call the function under
 * test and compare the path it returns, so the order in which those objects are declared decides
 * what each call sees. Searches and temp folders run against real files below a temporary
 * directory. Checks that need another owner or root's stricter rules run only when the effective
 * uid is 0.
 */
#include "platform/env_paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <functional>

#include "support/temp_dir.h"

namespace tamrel::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// The mode replaces whatever the umask left. The default 0700 is executable and not writable by
// group or others, so a file made by root also passes the stricter checks of a root search.
void make_program(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
  testing::write_file(path, "#!/bin/sh\n");
  fs::permissions(path, perms);
}

TEST(EnvPaths, WindowsVariablesIgnoreCaseAndKeepEmptyValues) {
  // With the exact name removed, only the mixed-case variable can answer, which reaches the
  // case-insensitive match.
  ScopedEnv unset("TAMREL_TEST_VAR", std::nullopt);
  ScopedEnv mixed("Tamrel_Test_Var", "mixed");
  EXPECT_EQ(getenv_windows("TAMREL_TEST_VAR"), "mixed");
  // Both spellings exist now. The exact one wins although it is empty, so an empty value must not
  // fall through to "mixed".
  ScopedEnv exact("TAMREL_TEST_VAR", "");
  EXPECT_EQ(getenv_windows("TAMREL_TEST_VAR"), "");
  EXPECT_EQ(getenv_windows("TAMREL_TEST_ABSENT"), std::nullopt);
  // Only the whole name matches: neither a prefix of a set name nor a longer one.
  ScopedEnv other("Tamrel_Test_Other", "x=y");
  EXPECT_EQ(getenv_windows("TAMREL_TEST_OTHER"), "x=y");
  EXPECT_EQ(getenv_windows("TAMREL_TEST_OTHE"), std::nullopt);
  EXPECT_EQ(getenv_windows("TAMREL_TEST_OTHERS"), std::nullopt);
  // The raw entry is "Tamrel_Test_Other=x=y"; splitting it at its second "=" would wrongly match
  // this name.
  EXPECT_EQ(getenv_windows("TAMREL_TEST_OTHER=x"), std::nullopt);
}

TEST(EnvPaths, SearchFoldersAreThePathsAbsoluteEntries) {
  // Splits into "", ".", "rel", "/a", "", "/b/" and "rel/x". Only the two absolute entries remain,
  // in order and with the trailing slash kept.
  ScopedEnv path("PATH", ":.:rel:/a::/b/:rel/x");
  EXPECT_EQ(path_search_folders(), (std::vector<fs::path>{"/a", "/b/"}));
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_TRUE(path_search_folders().empty());
}

TEST(EnvPaths, DataFoldersFallBackToXdgThenHome) {
  // Makes /h the user's own home, which decides below whether a given home may use the XDG folder.
  ScopedEnv profile("USERPROFILE", std::nullopt), home("HOME", "/h");
  {
    ScopedEnv app("APPDATA", std::nullopt), xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(roaming_app_data(), "/h/.config");
    EXPECT_EQ(roaming_app_data("/other"), "/other/.config");
  }
  {
    ScopedEnv app("APPDATA", std::nullopt), xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(roaming_app_data(), "/xdg");
    // /h is the user's own home, so XDG_CONFIG_HOME applies; /other belongs to someone else and
    // keeps its own .config.
    EXPECT_EQ(roaming_app_data("/h"), "/xdg");
    EXPECT_EQ(roaming_app_data("/other"), "/other/.config");
    EXPECT_EQ(user_config_dir(), "/xdg/tamrel");
  }
  {
    ScopedEnv app("APPDATA", "/roaming"), xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(roaming_app_data(), "/roaming");
  }
  ScopedEnv local("LOCALAPPDATA", std::nullopt), data("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(local_app_data(), "/h/.local/share");
}

TEST(EnvPaths, MachineRoot) {
  {
    ScopedEnv data("PROGRAMDATA", "/pd");
    EXPECT_EQ(machine_root(), "/pd/Tamrel");
  }
  ScopedEnv data("PROGRAMDATA", std::nullopt);
  EXPECT_EQ(machine_root(), "/var/lib/Tamrel");
}

TEST(EnvPaths, ProgramNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"codex.exe", "codex"}, {"Codex.EXE", "Codex"}, {"sc.exe", "tamrel-sc"},
      {"CMD.exe", "/bin/sh"}, {"code.cmd", ""},       {"x.BAT", ""},
      {"setup.ps1", ""},      {"agent", "agent"},
  };
  for (auto [windows, linux_name] : cases) EXPECT_EQ(linux_program_name(windows), linux_name);
}

TEST(EnvPaths, SearchPathNeverUsesCurrentFolderOrUnsafeFiles) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "cwd");
  make_program(dir / "b" / "tool");
  make_program(dir / "cwd" / "tool");
  testing::write_file(dir / "a" / "tool", "not executable");
  fs::create_directories(dir / "a" / "dirtool");
  // The empty and relative entries come first, then a/ with a tool that lacks the execute bit, so
  // the result must come from b/.
  std::string path_value = ":rel:" + (dir / "a").string() + ":" + (dir / "b").string();

  fs::path old_cwd = fs::current_path();
  // The current folder holds a runnable tool, so a search that honoured the empty entry would
  // return the wrong file.
  fs::current_path(dir / "cwd");
  EXPECT_EQ(search_path("tool", path_value), dir / "b" / "tool");
  EXPECT_EQ(search_path("dirtool", path_value), std::nullopt);
  EXPECT_EQ(search_path("./tool", path_value), std::nullopt);
  fs::current_path(old_cwd);

  // Only root refuses files that a group can write to, and b/tool was the last usable candidate.
  if (geteuid() == 0) {
    fs::permissions(dir / "b" / "tool", fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(search_path("tool", path_value), std::nullopt);
  }
}

TEST(EnvPaths, PrivateTempDirIsCreatedPrivateAndFallsBackWhenNotOurOwn) {
  TempDir dir;
  // TMPDIR hosts the first choice and LOCALAPPDATA moves state_root(), and with it the fallback,
  // into the same temporary directory.
  ScopedEnv temp("TEMP", std::nullopt), tmpdir("TMPDIR", dir.path().string());
  ScopedEnv local("LOCALAPPDATA", (dir / "state").string());
  fs::path made = private_temp_dir();
  EXPECT_EQ(made, dir / ("tamrel-" + std::to_string(geteuid())));
  struct stat info;
  ASSERT_EQ(lstat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Squatted: open to others, a link elsewhere, or (as root) owned by another user.
  const fs::path fallback = dir / "state" / "Tamrel" / "tmp";
  // The steps run in order, each on what the previous one left. Every one must spoil the first
  // choice by itself.
  std::vector<std::function<void()>> squats = {[&] { chmod(made.c_str(), 0755); },
                                               [&] {
                                                 fs::remove(made);
                                                 fs::create_directory_symlink(dir / "elsewhere",
                                                                              made);
                                               }};
  if (geteuid() == 0) {
    // A real folder with mode 0700 replaces the link, so that the owner is the only thing wrong.
    squats.push_back([&] {
      fs::remove(made);
      fs::create_directory(made);
      chmod(made.c_str(), 0700);
      ASSERT_EQ(lchown(made.c_str(), 12345, 12345), 0);
    });
  }
  for (const auto& squat : squats) {
    squat();
    EXPECT_EQ(private_temp_dir(), fallback);
    ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }

  // The first choice is still spoiled, so opening the fallback to others leaves no usable folder
  // and the call must throw.
  chmod(fallback.c_str(), 0755);
  try {
    private_temp_dir();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("(set TMPDIR to a private folder)"), std::string::npos);
  }
  // TEMP is returned as given, ahead of both folders that still fail their checks.
  ScopedEnv given("TEMP", "/given");
  EXPECT_EQ(private_temp_dir(), "/given");
}

TEST(EnvPaths, ExecutablePath) {
  EXPECT_EQ(current_executable_path().filename(), "tamrel_tests");
}

}  // namespace
}  // namespace tamrel::platform
