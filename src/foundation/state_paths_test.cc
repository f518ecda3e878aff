#include "foundation/state_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tamrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

struct RootCase {
  std::optional<std::string> local_app_data, xdg_state_home, user_profile, home;
  std::string expected;  // empty: resolution fails
};

TEST(StateRoot, ResolutionOrder) {
  const RootCase cases[] = {
      {"/l", "/x", "/u", "/h", "/l/Tamrel"},
      {std::nullopt, "/x", "/u", "/h", "/x/tamrel"},
      {std::nullopt, std::nullopt, "/u", "/h", "/u/.tamrel"},
      {std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.tamrel"},
      {std::nullopt, std::nullopt, "/u/", std::nullopt, "/u/.tamrel"},
      // Present but empty still counts as present.
      {"", "/x", "/u", "/h", "Tamrel"},
      {std::nullopt, "", "/u", "/h", "tamrel"},
      {std::nullopt, std::nullopt, "", "/h", ".tamrel"},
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
      EXPECT_THROW(events_log_path(), std::runtime_error);
    } else {
      EXPECT_EQ(resolve_state_root(), c.expected) << c.expected;
    }
  }
}

TEST(StateRoot, PathsFollowTheEnvironmentOnEveryCall) {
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
  ensure_state_directories();
  auto root = dir / "Tamrel";
  for (const char* folder : {"registry", "logs", "mailbox/messages", "test-runs"}) {
    EXPECT_TRUE(std::filesystem::is_directory(root / folder)) << folder;
  }
  EXPECT_FALSE(std::filesystem::exists(root / "a2a"));
  EXPECT_FALSE(std::filesystem::exists(root / "runtime"));
  auto mode = std::filesystem::status(root / "logs").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST(StateDirectories, FileInTheWayStopsAtItsStep) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", dir.path().string());
  write_file(dir / "Tamrel" / "logs", "not a folder");
  try {
    ensure_state_directories();
    FAIL() << "expected failure";
  } catch (const std::runtime_error& error) {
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
  EXPECT_EQ(path.filename(), "tamrel_tests");
}

}  // namespace
}  // namespace tamrel
