/*
 * Pins down how the per-user state root is chosen from the environment, what the paths built on it
 * look like, and which folders get created with which mode. Each root test sets the variables it
 * depends on through ScopedEnv and then calls the functions, which read the environment afresh.
 * The tests that create folders point the root into a TempDir, so the real state folder stays out
 * of it. The last test is separate and asks only for the path of the running program.
 */
#include "foundation/state_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/env_paths.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The four variables stand in the order the lookup tries them. A nullopt leaves a variable unset,
// while "" sets it to nothing; the cases need both, as the two must give the same answer.
struct RootCase {
  std::optional<std::string> local_app_data, xdg_state_home, user_profile, home;
  std::string expected;  // empty: resolution fails
};

TEST(StateRoot, ResolutionOrder) {
  // The first four rows take away the strongest remaining variable one at a time. The folder name
  // changes with the source: Tamrel below LOCALAPPDATA, tamrel below XDG_STATE_HOME and .tamrel
  // below a home folder.
  const RootCase cases[] = {
      {"/l", "/x", "/u", "/h", "/l/Tamrel"},
      {std::nullopt, "/x", "/u", "/h", "/x/tamrel"},
      {std::nullopt, std::nullopt, "/u", "/h", "/u/.tamrel"},
      {std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.tamrel"},
      {std::nullopt, std::nullopt, "/u/", std::nullopt, "/u/.tamrel"},
      // Set but empty counts as unset, and so does a relative XDG_STATE_HOME: as paths they
      // would resolve against whatever folder the command runs in.
      {"", "/x", "/u", "/h", "/x/tamrel"},
      {std::nullopt, "", "/u", "/h", "/u/.tamrel"},
      {std::nullopt, "rel", std::nullopt, "/h", "/h/.tamrel"},
      {std::nullopt, "./x", std::nullopt, "/h", "/h/.tamrel"},
      {std::nullopt, std::nullopt, "", "/h", "/h/.tamrel"},
      {"", "", "", "", ""},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const RootCase& c : cases) {
    ScopedEnv a("LOCALAPPDATA", c.local_app_data), b("XDG_STATE_HOME", c.xdg_state_home),
        d("USERPROFILE", c.user_profile), e("HOME", c.home);
    if (c.expected.empty()) {
      try {
        resolve_state_root();
        ADD_FAILURE() << "expected failure";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "could not resolve state directory: LOCALAPPDATA, USERPROFILE, and HOME are "
                     "unset");
      }
      // A path built on the root must pass the failure on; a relative logs/events.jsonl would land
      // in whatever folder is current.
      EXPECT_THROW(events_log_path(), std::runtime_error);
    } else {
      EXPECT_EQ(resolve_state_root(), c.expected) << c.expected;
    }
  }
}

// Run from a scratch folder with a folder variable that is empty (a script's `export X=$UNSET`)
// or relative: every folder falls back to its default, and nothing lands in the scratch folder.
TEST(StateRoot, EmptyOrRelativeFolderVariablesFallBackToTheirDefaults) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path home = dir / "home", scratch = dir / "scratch";
  fs::create_directories(home);
  fs::create_directories(scratch);
  // HOME and TMPDIR are the only two left set, so each expected path below can come only from
  // them, or from the one variable a case overrides.
  ScopedEnv h("HOME", home.string()), tmpdir("TMPDIR", dir.path().string());
  ScopedEnv a("LOCALAPPDATA", std::nullopt), b("USERPROFILE", std::nullopt),
      c("APPDATA", std::nullopt), d("TEMP", std::nullopt), e("XDG_STATE_HOME", std::nullopt),
      f("XDG_CONFIG_HOME", std::nullopt), g("XDG_DATA_HOME", std::nullopt);
  // The current folder belongs to the whole process, so it is put back for the tests that follow.
  // `before` is initialized ahead of the constructor body and so holds the old folder. Being
  // declared after `dir`, this object is destroyed first, and the process has left scratch by the
  // time `dir` goes.
  const struct InFolder {
    fs::path before = fs::current_path();
    explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before); }
  } in_scratch(scratch);
  const std::pair<const char*, const char*> cases[] = {
      {"XDG_STATE_HOME", ""},  {"XDG_STATE_HOME", "rel"},
      {"XDG_CONFIG_HOME", ""}, {"XDG_CONFIG_HOME", "rel"},
      {"XDG_DATA_HOME", ""},   {"XDG_DATA_HOME", "rel/x"},
      {"LOCALAPPDATA", ""},    {"USERPROFILE", ""},
      {"APPDATA", ""},         {"TEMP", ""},
      {"TMPDIR", ""},          {"TMPDIR", "rel"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    ScopedEnv set(name, std::string(value));
    EXPECT_EQ(resolve_state_root(), home / ".tamrel");
    EXPECT_EQ(platform::user_config_dir(), home / ".config" / "tamrel");
    EXPECT_EQ(platform::roaming_app_data(), home / ".config");
    EXPECT_EQ(platform::local_app_data(), home / ".local" / "share");
    EXPECT_EQ(platform::user_home(), home);
    const fs::path temp = platform::private_temp_dir();
    EXPECT_TRUE(temp.is_absolute()) << temp;
    // The TMPDIR cases replace the very value that points into `dir`, so for them only an absolute
    // result can be asked for.
    if (std::string_view(name) != "TMPDIR") {
      EXPECT_EQ(temp.parent_path(), dir.path());
    }
    ensure_state_directories();
    EXPECT_TRUE(fs::is_directory(home / ".tamrel" / "registry"));
    // Were "rel" taken as it stands, the call above would make rel/tamrel/registry right here.
    EXPECT_TRUE(fs::is_empty(scratch));
  }
  {
    // No home to fall back on: the state root is refused rather than made here.
    ScopedEnv empty_home("HOME", "");
    EXPECT_THROW(resolve_state_root(), std::runtime_error);
    EXPECT_THROW(ensure_state_directories(), std::runtime_error);
    EXPECT_TRUE(platform::user_home().is_absolute()) << "the account's own home";
    EXPECT_TRUE(platform::user_config_dir().is_absolute());
  }
  EXPECT_TRUE(fs::is_empty(scratch));
}

TEST(StateRoot, PathsFollowTheEnvironmentOnEveryCall) {
  // Both settings are alive at once and the later one wins. `before` was computed under the first
  // and keeps its value, so only a new call sees the change.
  ScopedEnv first("LOCALAPPDATA", "/one");
  auto before = events_log_path();
  ScopedEnv second("LOCALAPPDATA", "/two");
  EXPECT_EQ(before, "/one/Tamrel/logs/events.jsonl");
  EXPECT_EQ(events_log_path(), "/two/Tamrel/logs/events.jsonl");
  EXPECT_EQ(agents_registry_path(), "/two/Tamrel/registry/agents.tsv");
  EXPECT_EQ(nodes_registry_path(), "/two/Tamrel/registry/nodes.tsv");
  EXPECT_EQ(delivery_log_path(), "/two/Tamrel/logs/delivery.jsonl");
  EXPECT_EQ(create_lifecycle_log_path(), "/two/Tamrel/logs/create-lifecycle.jsonl");
  EXPECT_EQ(mailbox_messages_dir(), "/two/Tamrel/mailbox/messages");
  EXPECT_EQ(a2a_state_db_path(), "/two/Tamrel/a2a/state.sqlite3");
}

TEST(StateDirectories, CreatesOnlyTheFixedTreeAndRepeats) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", dir.path().string());
  ensure_state_directories();
  // The second call finds the whole tree in place and must accept it without throwing.
  ensure_state_directories();
  auto root = dir / "Tamrel";
  for (const char* folder : {"registry", "logs", "mailbox/messages", "test-runs"}) {
    EXPECT_TRUE(std::filesystem::is_directory(root / folder)) << folder;
  }
  // The database path points into a2a, yet this call does not make that folder, so code that opens
  // the database cannot count on it from here.
  EXPECT_FALSE(std::filesystem::exists(root / "a2a"));
  EXPECT_FALSE(std::filesystem::exists(root / "runtime"));
  auto mode = std::filesystem::status(root / "logs").permissions();
  // Exactly 0700: the owner has full access, and a single group or other bit would fail the
  // comparison.
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST(StateDirectories, FileInTheWayStopsAtItsStep) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", dir.path().string());
  // A plain file takes the name of the second folder in the fixed order, so registry succeeds
  // before the failure, and mailbox and test-runs are not reached.
  write_file(dir / "Tamrel" / "logs", "not a folder");
  try {
    ensure_state_directories();
    FAIL() << "expected failure";
  } catch (const std::runtime_error& error) {
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(std::string(error.what()).rfind("could not create log directory: ", 0), 0u)
        << error.what();
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Tamrel" / "registry"));
  EXPECT_FALSE(std::filesystem::exists(dir / "Tamrel" / "mailbox"));
  EXPECT_FALSE(std::filesystem::exists(dir / "Tamrel" / "test-runs"));
}

TEST(StateRoot, ExecutablePathIsThisProgram) {
  auto path = current_executable_path();
  EXPECT_TRUE(path.is_absolute());
  // This is the name of the test binary, so renaming that build target means changing it here too.
  EXPECT_EQ(path.filename(), "tamrel_tests");
}

}  // namespace
}  // namespace tamrel
