#include "installer/providers/user_path.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/desktop.h"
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

struct UserPathFixture {
  TempDir dir;
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  bool home_made = fs::create_directories(dir / "home");
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv profile{"USERPROFILE", std::nullopt};
  // Whatever shell the account running the tests has.
  platform::testing::ScopedLoginShell shell{"/bin/bash"};
  testing::CapturedStdout capture;
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "path");
  fs::path file = dir / "config" / "environment.d" / "60-tamrel-path.conf";
  fs::path bin = dir / "Tamrel" / "bin";
  std::string last_line() {
    log.stream.flush();
    const auto lines = testing::helper_log_texts(log.log_path);
    return lines.empty() ? std::string() : lines.back();
  }
  // The last line about the value itself, before the one that names the login profile.
  std::string path_line() {
    log.stream.flush();
    const auto lines = testing::helper_log_texts(log.log_path);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (!it->starts_with("Login shells read the PATH from: ")) return *it;
    }
    return {};
  }
};

// The profiles of the home that exist, with their bytes.
std::map<std::string, std::string> profiles(const fs::path& home) {
  std::map<std::string, std::string> found;
  for (const char* name : {".profile", ".bash_profile", ".bash_login", ".zprofile"}) {
    if (fs::exists(home / name)) found[name] = read_file(home / name);
  }
  return found;
}

TEST(UserPath, AppendsTheFolderOnce) {
  const struct {
    const char* name;
    const char* before;  // nullptr: no file
    const char* after;   // the value after the run, "{bin}" standing for the folder
  } cases[] = {
      {"no file", nullptr, "{bin}"},
      {"two folders", "/opt/a:/opt/b", "/opt/a:/opt/b:{bin}"},
      {"ends with a separator", "/opt/a:", "/opt/a:{bin}"},
      {"written with a variable", "$HOME/x:{bin}/", "$HOME/x:{bin}/:{bin}"},
  };
  for (const auto& c : cases) {
    UserPathFixture f;
    auto fill = [&](std::string text) {
      for (auto at = text.find("{bin}"); at != std::string::npos; at = text.find("{bin}"))
        text.replace(at, 5, f.bin.string());
      return text;
    };
    if (c.before) {
      ASSERT_FALSE(platform::write_user_path_value(fill(c.before)));
    }
    update_user_path(f.bin, f.log);
    EXPECT_EQ(read_user_path(), fill(c.after)) << c.name;
    EXPECT_EQ(read_file(f.file), "PATH=" + fill(c.after) + ":$PATH\n") << c.name;
    EXPECT_EQ(f.path_line(), "Updated user PATH with: " + f.bin.string()) << c.name;

    // A second run finds it and writes nothing.
    const auto written = fs::last_write_time(f.file);
    fs::last_write_time(f.file, written - std::chrono::hours(1));
    update_user_path(f.bin, f.log);
    EXPECT_EQ(f.path_line(), "User PATH already contains: " + f.bin.string()) << c.name;
    EXPECT_EQ(fs::last_write_time(f.file), written - std::chrono::hours(1)) << c.name;
  }
}

TEST(UserPath, EntriesThatNameTheFolderAlready) {
  UserPathFixture f;
  // Another letter case, and a relative entry that resolves to the folder from the current one.
  const std::string upper = [&] {
    std::string text = f.bin.string();
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  for (const std::string& entry : {upper, fs::relative(f.bin, fs::current_path()).string()}) {
    ASSERT_FALSE(platform::write_user_path_value("/opt/a:" + entry));
    update_user_path(f.bin, f.log);
    EXPECT_EQ(f.path_line(), "User PATH already contains: " + f.bin.string()) << entry;
    EXPECT_EQ(read_user_path(), "/opt/a:" + entry);
  }
}

TEST(UserPath, AnUnreadableFileIsAnErrorAndNothingIsWritten) {
  UserPathFixture f;
  // A folder where the file should be cannot be read as one.
  fs::create_directories(f.file);
  EXPECT_TRUE(testing::message_of([&] {
                update_user_path(f.bin, f.log);
              }).starts_with("could not read user PATH file: " + f.file.string() + ": "));
  EXPECT_TRUE(fs::is_directory(f.file));
  EXPECT_EQ(f.path_line().find("Updated user PATH"), std::string::npos);
}

// Login shells read a profile, not environment.d: the same folders go into a marked block
// there, and taking them out gives the user's file back byte for byte.
TEST(UserPath, TheLoginProfileBlockComesAndGoes) {
  const struct {
    const char* name;
    const char* before;  // nullptr: no file
  } cases[] = {
      {"no file", nullptr},
      {"last line ended", "export EDITOR=vi\n"},
      {"last line open", "# mine\nexport EDITOR=vi"},
      {"empty", ""},
      {"a blank line last", "umask 022\n\n"},
  };
  for (const auto& c : cases) {
    UserPathFixture f;
    const fs::path profile = f.dir / "home" / ".profile";
    if (c.before) write_file(profile, c.before);
    update_user_path(f.bin, f.log);
    const std::string with_block = read_file(profile);
    EXPECT_TRUE(with_block.starts_with(c.before ? c.before : "")) << c.name;
    EXPECT_NE(with_block.find("PATH='" + f.bin.string() + "'\":$PATH\"; export PATH"),
              std::string::npos)
        << c.name << "\n"
        << with_block;
    EXPECT_EQ(fs::status(profile).permissions(), fs::perms(0644)) << c.name;
    EXPECT_EQ(fs::status(f.file).permissions(), fs::perms(0644)) << c.name;

    // A second folder rewrites the one block.
    update_user_path(f.dir / "other", f.log);
    const std::string rewritten = read_file(profile);
    EXPECT_EQ(split_string(rewritten, '#').size(), split_string(with_block, '#').size()) << c.name;
    EXPECT_NE(rewritten.find(f.bin.string() + ":" + (f.dir / "other").string()), std::string::npos)
        << c.name;

    write_user_path("");
    if (c.before) {
      EXPECT_EQ(read_file(profile), c.before) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(profile)) << c.name;
    }
  }
}

// The block goes into the one profile the account's login shell reads, the install names it
// in its log, and the cleanup gives every profile back byte for byte. A bash login reads the
// first of .bash_profile, .bash_login and .profile that exists and never the others, so a
// two-line .bash_profile that sources only .bashrc would hide a block in .profile.
TEST(UserPath, TheBlockGoesWhereTheLoginShellReads) {
  const std::string bashrc_only = "[ -f ~/.bashrc ] && . ~/.bashrc\n";
  const struct {
    const char* name;
    const char* shell;
    std::vector<std::pair<std::string, std::string>> files;  // the user's, below the home
    const char* chosen;
  } cases[] = {
      {"bash, only .profile", "/bin/bash", {{".profile", "umask 022\n"}}, ".profile"},
      {"bash, .bash_profile",
       "/bin/bash",
       {{".profile", "umask 022\n"}, {".bash_profile", bashrc_only}},
       ".bash_profile"},
      {"bash, .bash_login",
       "/usr/bin/bash",
       {{".profile", "umask 022\n"}, {".bash_login", "export A=1"}},
       ".bash_login"},
      {"bash, both",
       "/bin/bash",
       {{".bash_login", "export A=1\n"}, {".bash_profile", bashrc_only}},
       ".bash_profile"},
      {"bash, nothing yet", "/bin/bash", {}, ".profile"},
      {"no shell known", "", {{".bash_profile", bashrc_only}}, ".bash_profile"},
      {"zsh",
       "/usr/bin/zsh",
       {{".profile", "umask 022\n"}, {".bash_profile", bashrc_only}},
       ".zprofile"},
      {"zsh with its own", "/bin/zsh", {{".zprofile", "path+=(~/go/bin)"}}, ".zprofile"},
      {"sh reads .profile alone", "/bin/sh", {{".bash_profile", bashrc_only}}, ".profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserPathFixture f;
    platform::testing::ScopedLoginShell shell{c.shell};
    const fs::path home = f.dir / "home";
    for (const auto& [name, text] : c.files) write_file(home / name, text);
    const auto before = profiles(home);
    update_user_path(f.bin, f.log);
    EXPECT_EQ(f.last_line(), "Login shells read the PATH from: " + (home / c.chosen).string());
    const std::string chosen = read_file(home / c.chosen);
    EXPECT_NE(chosen.find("PATH='" + f.bin.string() + "'"), std::string::npos) << chosen;
    // Every other profile is as it was, and none was made.
    auto others = profiles(home);
    others.erase(c.chosen);
    auto others_before = before;
    others_before.erase(c.chosen);
    EXPECT_EQ(others, others_before);

    write_user_path("");
    EXPECT_EQ(profiles(home), before);
  }
}

// When the profile the login shell reads changes between two installs (a .bash_profile made
// since, another shell), the block moves: it is never in two profiles at once.
TEST(UserPath, TheBlockMovesWithTheProfileTheLoginShellReads) {
  UserPathFixture f;
  const fs::path home = f.dir / "home";
  write_file(home / ".profile", "umask 022\n");
  update_user_path(f.bin, f.log);
  ASSERT_NE(read_file(home / ".profile").find(f.bin.string()), std::string::npos);

  write_file(home / ".bash_profile", "[ -f ~/.bashrc ] && . ~/.bashrc\n");
  update_user_path(f.bin, f.log);
  EXPECT_EQ(f.last_line(), "Login shells read the PATH from: " + (home / ".bash_profile").string());
  EXPECT_EQ(read_file(home / ".profile"), "umask 022\n");
  EXPECT_NE(read_file(home / ".bash_profile").find(f.bin.string()), std::string::npos);

  {
    platform::testing::ScopedLoginShell zsh{"/usr/bin/zsh"};
    update_user_path(f.bin, f.log);
    EXPECT_EQ(read_file(home / ".bash_profile"), "[ -f ~/.bashrc ] && . ~/.bashrc\n");
    EXPECT_NE(read_file(home / ".zprofile").find(f.bin.string()), std::string::npos);
  }
  // The cleanup finds the block wherever it stands, whatever the shell is now.
  write_user_path("");
  EXPECT_FALSE(fs::exists(home / ".zprofile"));
  EXPECT_EQ(read_file(home / ".profile"), "umask 022\n");
  EXPECT_EQ(read_file(home / ".bash_profile"), "[ -f ~/.bashrc ] && . ~/.bashrc\n");
}

// A .bash_profile that is a link to .profile (one file under two names) holds one block.
TEST(UserPath, OneFileUnderTwoProfileNamesHoldsOneBlock) {
  UserPathFixture f;
  const fs::path home = f.dir / "home";
  write_file(home / ".profile", "umask 022\n");
  fs::create_symlink(".profile", home / ".bash_profile");
  update_user_path(f.bin, f.log);
  const std::string text = read_file(home / ".profile");
  EXPECT_NE(text.find(f.bin.string()), std::string::npos) << text;
  EXPECT_EQ(text.find(">>> tamrel PATH"), text.rfind(">>> tamrel PATH")) << text;
  EXPECT_TRUE(fs::is_symlink(home / ".bash_profile"));
  write_user_path("");
  EXPECT_EQ(read_file(home / ".profile"), "umask 022\n");
  EXPECT_TRUE(fs::is_symlink(home / ".bash_profile"));
}

// A profile that links into a dotfiles folder stays a link: the block goes into the file it names
// and comes out of it again. A link that leads nowhere is refused only where a block must be
// written.
TEST(UserPath, AProfileThatIsALinkStaysALink) {
  UserPathFixture f;
  const fs::path profile = f.dir / "home" / ".profile";
  const fs::path dotfile = f.dir / "dotfiles" / "profile";
  write_file(dotfile, "export EDITOR=vi\n");
  fs::create_symlink(dotfile, profile);
  update_user_path(f.bin, f.log);
  EXPECT_TRUE(fs::is_symlink(profile));
  EXPECT_NE(read_file(dotfile).find("PATH='" + f.bin.string() + "'"), std::string::npos);
  write_user_path("");
  EXPECT_TRUE(fs::is_symlink(profile));
  EXPECT_EQ(read_file(dotfile), "export EDITOR=vi\n");

  fs::remove(dotfile);
  // Nothing to take out of a profile that leads nowhere: the removal succeeds.
  EXPECT_NO_THROW(write_user_path(""));
  EXPECT_EQ(testing::message_of([&] { update_user_path(f.bin, f.log); }),
            "could not write file: " + profile.string() +
                ": it is a link whose target cannot "
                "be read");
  EXPECT_TRUE(fs::is_symlink(profile));
  EXPECT_FALSE(fs::exists(dotfile));
}

TEST(UserPath, APrivateFileOfAnEarlierInstallBecomesReadable) {
  UserPathFixture f;
  write_file(f.file, "PATH=/opt/a:$PATH\n");
  fs::permissions(f.file, fs::perms(0600));
  update_user_path(f.bin, f.log);
  EXPECT_EQ(fs::status(f.file).permissions(), fs::perms(0644));
}

TEST(UserPath, AFolderWithAQuoteStaysOneShellWord) {
  UserPathFixture f;
  const fs::path odd = f.dir / "it's here";
  update_user_path(odd, f.log);
  const std::string text = read_file(f.dir / "home" / ".profile");
  const std::string quoted = "'" + f.dir.path().string() + "/it'\\''s here'";
  EXPECT_NE(text.find("*:" + quoted + ":*)"), std::string::npos) << text;
  EXPECT_NE(text.find("PATH=" + quoted + "\":$PATH\""), std::string::npos) << text;
}

TEST(UserPath, ProcessPathFolders) {
  TempDir dir;
  ScopedEnv path("PATH", "/usr/bin::relative/bin:/USR/BIN:" + (dir / "x" / ".." / "bin").string() +
                             ":/usr/bin");
  EXPECT_EQ(process_path_directories(), (PathList{"/usr/bin", dir / "bin"}));
}

}  // namespace
}  // namespace tamrel
