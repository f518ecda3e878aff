// The PATH block as real login shells read it: a new login shell of the home finds the program
// in the folder the "path" feature added, and none finds it once the block is gone.
#include <gtest/gtest.h>

#include <map>

#include "foundation/process_run.h"
#include "installer/providers/user_path.h"
#include "platform/testing/platform_overrides.h"
#include "support/installer_test_helpers.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The first of the shell's usual places that holds it; empty when it is not installed.
fs::path installed_shell(const std::string& name) {
  for (const char* folder : {"/usr/bin", "/bin"}) {
    const fs::path program = fs::path(folder) / name;
    if (fs::exists(program)) return program;
  }
  return {};
}

// What `command -v tamrel` says in a new login shell of the home, with nothing inherited.
std::string found_by_login_shell(const fs::path& shell, const fs::path& home) {
  const BoundedProcessResult run = run_process(
      "/usr/bin/env", {"-i", "HOME=" + home.string(), shell.string(), "-lc", "command -v tamrel"});
  return run.standard_output;
}

TEST(LoginShellPath, ANewLoginShellFindsTheProgram) {
  const std::string bashrc_only = "[ -f ~/.bashrc ] && . ~/.bashrc\n";
  const struct {
    const char* name;
    const char* shell;
    std::map<std::string, std::string> files;  // the user's, below the home
  } cases[] = {
      {"a .bash_profile that never reads .profile",
       "bash",
       {{".profile", "umask 022\n"}, {".bash_profile", bashrc_only}, {".bashrc", "alias l=ls\n"}}},
      {"a .bash_login", "bash", {{".profile", "umask 022\n"}, {".bash_login", "export A=1"}}},
      {"only .profile", "bash", {{".profile", "# mine\nexport EDITOR=vi"}}},
      {"a zsh account", "zsh", {{".profile", "umask 022\n"}, {".zshrc", "setopt no_beep\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path shell = installed_shell(c.shell);
    if (shell.empty()) {
      std::cout << c.shell << " is not installed here: " << c.name << " is not run\n";
      continue;
    }
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home);
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv profile_env{"USERPROFILE", std::nullopt};
    ScopedEnv config{"XDG_CONFIG_HOME", (home / ".config").string()};
    platform::testing::ScopedLoginShell account_shell{shell.string()};
    for (const auto& [name, text] : c.files) write_file(home / name, text);
    const fs::path bin = home / ".tamrel" / "bin";
    write_file(bin / "tamrel", "#!/bin/sh\n");
    fs::permissions(bin / "tamrel", fs::perms(0755));
    ASSERT_EQ(found_by_login_shell(shell, home), "");

    {
      testing::CapturedStdout quiet;
      InstallerHelperLog log = open_helper_log(dir / "logs", {}, "path");
      update_user_path(bin, log);
    }
    EXPECT_EQ(found_by_login_shell(shell, home), (bin / "tamrel").string() + "\n");

    write_user_path("");
    for (const auto& [name, text] : c.files) EXPECT_EQ(read_file(home / name), text) << name;
    EXPECT_FALSE(fs::exists(home / ".zprofile"));
    EXPECT_EQ(found_by_login_shell(shell, home), "");
  }
}

}  // namespace
}  // namespace tamrel
