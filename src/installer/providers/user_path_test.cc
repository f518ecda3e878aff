#include "installer/providers/user_path.h"

#include <gtest/gtest.h>

#include "platform/desktop.h"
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
  testing::CapturedStdout capture;
  InstallerHelperLog log = open_helper_log(dir / "logs", {}, "path");
  fs::path file = dir / "config" / "environment.d" / "60-tamrel-path.conf";
  fs::path bin = dir / "Tamrel" / "bin";
  std::string last_line() {
    log.stream.flush();
    const auto lines = testing::helper_log_texts(log.log_path);
    return lines.empty() ? std::string() : lines.back();
  }
};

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
    EXPECT_EQ(f.last_line(), "Updated user PATH with: " + f.bin.string()) << c.name;

    // A second run finds it and writes nothing.
    const auto written = fs::last_write_time(f.file);
    fs::last_write_time(f.file, written - std::chrono::hours(1));
    update_user_path(f.bin, f.log);
    EXPECT_EQ(f.last_line(), "User PATH already contains: " + f.bin.string()) << c.name;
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
    EXPECT_EQ(f.last_line(), "User PATH already contains: " + f.bin.string()) << entry;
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
  EXPECT_EQ(f.last_line().find("Updated user PATH"), std::string::npos);
}

// Login shells read ~/.profile, not environment.d: the same folders go into a marked block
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
