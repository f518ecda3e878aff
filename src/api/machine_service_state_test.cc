/*
 * Runs the preparation and the default configuration against a real folder tree in a temporary
 * directory and checks modes, error codes, messages and file contents. The fixture points the
 * machine root at that directory through the environment, so each test starts from an empty layout
 * of its own. The tests go through a first and a repeated start, configurations that exist or are
 * named differently, wrong kinds of file, paths another user could change, and racing writers.
 */
#include "api/machine_service_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "api/pairing_code.h"
#include "api/service_host.h"
#include "platform/env_paths.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Masking with 07777 drops the file type and keeps the permission and special bits. lstat reports
// a link's own mode, so a link cannot pass for its target.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The order of the members matters: the variable needs the directory's path, and the layout is
// computed from a machine root looked up once the variable is set. Moving layout up would compute
// it before the variable points at the temporary directory.
class MachineState : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv machine{"PROGRAMDATA", (dir / "machine").string()};
  ServiceLayout layout = machine_service_layout(platform::machine_root());

  // Returns only the code; success leaves it at 0, the default of MachineStepResult.
  std::uint32_t initialize(const fs::path& config) {
    ServiceHostContext context;
    context.layout = layout;
    context.config_path = config;
    return initialize_service_state(context).error_code;
  }
};

TEST_F(MachineState, FoldersGetTheirRulesAndTheDefaultConfigurationItsPrivateOne) {
  ASSERT_EQ(initialize(layout.config_file), 0u);
  const struct {
    fs::path path;
    mode_t mode;
  } expected[] = {
      {layout.service_dir, 0755},
      {layout.service_bin_dir, 0755},
      {layout.service_state_dir, 0700},
      {layout.service_state_root, 0700},
      {layout.config_file.parent_path(), 0700},
      {layout.logs_dir, 0700},
      {layout.config_file, 0600},
  };
  for (const auto& [path, mode] : expected) EXPECT_EQ(mode_of(path), mode) << path;
  EXPECT_FALSE(fs::exists(layout.user_broker_executable));  // not installed yet: skipped

  const std::string text = read_file(layout.config_file);
  const std::string before =
      "{\n  \"host\": \"127.0.0.1\",\n  \"port\": \"37661\",\n"
      "  \"pairing_code\": \"dpapi-machine-v1:";
  const std::string after =
      "\",\n  \"public_bind\": false,\n  \"behind_tls_terminator\": false\n}\n";
  ASSERT_TRUE(text.starts_with(before)) << text;
  ASSERT_TRUE(text.ends_with(after)) << text;
  // The last 17 characters of `before` are the "dpapi-machine-v1:" mark, which belongs to the
  // stored value. `before` is 80 bytes long, so the cut starts at 63 and ends where `after`
  // begins.
  const std::string stored =
      text.substr(before.size() - 17, text.size() - after.size() - before.size() + 17);
  UnprotectedPairingSecret opened = unprotect_pairing_secret(stored);
  EXPECT_TRUE(opened.was_protected);
  EXPECT_TRUE(opened.code.starts_with("tpc-"));
  // The prefix has 4 characters, followed by three groups of 8 and two dashes: 4 + 24 + 2 = 30.
  EXPECT_EQ(opened.code.size(), 30u);
  // The clear code must not appear in the file, only its sealed form.
  EXPECT_EQ(text.find(opened.code), std::string::npos);
  EXPECT_EQ(text, default_service_config_text(stored));

  // A second start keeps the file byte for byte.
  ASSERT_EQ(initialize(layout.config_file), 0u);
  EXPECT_EQ(read_file(layout.config_file), text);
}

TEST_F(MachineState, AnExistingConfigurationIsKeptAndItsRuleApplied) {
  ASSERT_TRUE(prepare_machine_service_state(layout).succeeded);
  // The port differs from the default and there is no pairing code, so a rewrite with the default
  // text would show in the comparison below.
  const std::string mine = "{\"host\": \"127.0.0.1\", \"port\": \"4000\"}\n";
  write_file(layout.config_file, mine);
  ::chmod(layout.config_file.c_str(), 0644);
  write_file(layout.user_broker_executable, "#!/bin/sh\n");
  ::chmod(layout.user_broker_executable.c_str(), 0700);
  // Shared where it should be private: root's alone still, so the rule is simply applied.
  ::chmod(layout.logs_dir.c_str(), 0755);

  // The modes set above give group and others no write access, so the check lets them pass and the
  // rules are then applied. With write access for others the preparation would be refused instead,
  // as a later test shows.
  ASSERT_EQ(initialize(layout.config_file), 0u);
  EXPECT_EQ(read_file(layout.config_file), mine);
  EXPECT_EQ(mode_of(layout.config_file), 0600);
  EXPECT_EQ(mode_of(layout.user_broker_executable), 0755);  // a program every user may run
  EXPECT_EQ(mode_of(layout.logs_dir), 0700);
}

TEST_F(MachineState, TheServiceServesOnlyItsLayoutsConfiguration) {
  const fs::path state = layout.service_state_root;
  struct Case {
    fs::path config;
    std::uint32_t code;
  };
  // The first three spell the layout's path with ".", "logs/.." and a doubled slash, which
  // normalising removes. The last three fail: case counts in the comparison, another folder is
  // another file, and a relative path is not made absolute first.
  for (const Case& c : {Case{state / "." / "config" / "api-service.json", 0},
                        Case{state / "logs" / ".." / "config" / "api-service.json", 0},
                        Case{state.string() + "//config/api-service.json", 0},
                        Case{state / "config" / "API-service.json", 87},
                        Case{dir / "api-service.json", 87}, Case{"config/api-service.json", 87}}) {
    EXPECT_EQ(initialize(c.config), c.code) << c.config;
  }
  // The layout is left empty here, so the call is refused for its root before the configuration
  // path is compared.
  ServiceHostContext rootless;
  rootless.config_path = layout.config_file;
  EXPECT_EQ(initialize_service_state(rootless).error_code, 87u);
}

// The folder is neither a regular file nor an error to the status check, so a temporary file is
// written and only the move fails. The folder must then be the single entry left beside it, which
// shows that the temporary file was removed.
TEST_F(MachineState, AFolderWhereTheConfigurationBelongsGives29AndLeavesNothing) {
  fs::create_directories(layout.config_file);
  EXPECT_EQ(initialize(layout.config_file), 29u);
  EXPECT_TRUE(fs::is_directory(layout.config_file));
  EXPECT_EQ(std::distance(fs::directory_iterator(layout.config_file.parent_path()),
                          fs::directory_iterator()),
            1);
}

// The plain file gets past the ownership and mode check, so the failure comes from creating the
// folder, and its errno is passed on unchanged.
TEST_F(MachineState, AFileWhereAFolderBelongsFailsThePreparation) {
  fs::create_directories(layout.service_dir);
  write_file(layout.service_state_dir, "not a folder");
  MachineStepResult result = prepare_machine_service_state(layout);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.error_code, static_cast<std::uint32_t>(ENOTDIR));
  EXPECT_EQ(result.message, "could not create machine service state directory");
  EXPECT_FALSE(write_default_service_config(layout));
}

// Calls the rule directly, without the path check that the preparation makes first. The link
// points to a folder that exists, so its failure is due to the link and not to a missing target.
TEST_F(MachineState, AFailedRuleNamesTheCall) {
  MachineStepResult missing = apply_machine_service_acl(dir / "absent", true, true);
  EXPECT_FALSE(missing.succeeded);
  EXPECT_EQ(
      missing.message,
      "setting the machine service folder's access failed: no such file or directory (errno " +
          std::to_string(ENOENT) + ")");
  fs::create_symlink(dir.path(), dir / "link");
  EXPECT_FALSE(apply_machine_service_acl(dir / "link", true, true).succeeded);
}

TEST_F(MachineState, AChainAnotherUserCouldChangeIsRefusedWithItsPathAndNothingIsTakenOver) {
  ASSERT_EQ(initialize(layout.config_file), 0u);
  const std::string sealed = read_file(layout.config_file);
  // The preparation checks the key folder but does not create it, so the test makes it here.
  const fs::path keys = layout.root / "keys";
  fs::create_directories(keys);
  struct Case {
    const char* name;
    fs::path path;
    fs::perms mode;
    std::string reason;
  };
  const Case cases[] = {
      {"the machine root", layout.root, fs::perms::all, " is writable by group or others"},
      {"the key folder", keys, fs::perms::all, " is writable by group or others"},
      {"the service folder", layout.service_dir, fs::perms::owner_all | fs::perms::group_all,
       " is writable by group or others"},
      {"the configuration folder", layout.config_file.parent_path(),
       fs::perms::owner_all | fs::perms::others_write, " is writable by group or others"},
      {"the configuration", layout.config_file,
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write,
       " is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is saved and put back after each case; otherwise the next case would be refused for
    // this path instead of its own.
    const fs::perms before = fs::symlink_status(c.path).permissions();
    fs::permissions(c.path, c.mode);
    MachineStepResult refused = prepare_machine_service_state(layout);
    EXPECT_FALSE(refused.succeeded);
    EXPECT_EQ(refused.error_code, static_cast<std::uint32_t>(EACCES));
    EXPECT_EQ(refused.message, "machine service path is not safe: " + c.path.string() + c.reason);
    // Left as found: only root may decide what another user's changes were worth.
    EXPECT_EQ(fs::symlink_status(c.path).permissions(), c.mode);
    // The same refusal reaches the service host as the general write error, without EACCES.
    EXPECT_EQ(initialize(layout.config_file), kErrorWriteFault);
    fs::permissions(c.path, before);
  }
  {
    // The link leads to the very configuration that was accepted before, so only its being a link
    // can cause the refusal. Removing it deletes the link and not the target, which is then moved
    // back.
    SCOPED_TRACE("a link where the configuration belongs");
    fs::rename(layout.config_file, dir / "elsewhere.json");
    fs::create_symlink(dir / "elsewhere.json", layout.config_file);
    MachineStepResult refused = prepare_machine_service_state(layout);
    EXPECT_EQ(refused.message, "machine service path is not safe: " + layout.config_file.string() +
                                   " is a symbolic link");
    fs::remove(layout.config_file);
    fs::rename(dir / "elsewhere.json", layout.config_file);
  }
  // Giving a folder to another user takes root's rights, so this case is left out for other users.
  if (::geteuid() == 0) {
    SCOPED_TRACE("a machine root another user owns");
    ASSERT_EQ(::chown(layout.root.c_str(), 54321, 54321), 0);
    EXPECT_EQ(prepare_machine_service_state(layout).message,
              "machine service path is not safe: " + layout.root.string() +
                  " is owned by uid 54321, not root");
    // The refusal must not have taken the folder back for root: the foreign owner is still there
    // afterwards.
    struct stat info {};
    ASSERT_EQ(::stat(layout.root.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 54321u);
    ASSERT_EQ(::chown(layout.root.c_str(), 0, 0), 0);
  }
  // With everything put back the preparation succeeds again, and the sealed configuration has kept
  // its bytes through all the refusals.
  EXPECT_TRUE(prepare_machine_service_state(layout).succeeded);
  EXPECT_EQ(read_file(layout.config_file), sealed);
}

// Each of the eight writers must report success, whether it published its own file or found
// another's in place. A single remaining entry shows that the losers removed their temporary
// files.
TEST_F(MachineState, RacingStartsAllSucceedAndLeaveOneFile) {
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&] { succeeded += write_default_service_config(layout) ? 1 : 0; });
  // Joining first makes sure that no writer is still creating or removing files when the folder is
  // listed.
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(succeeded.load(), kWriters);
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(layout.config_file.parent_path()))
    left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{layout.config_file});
  EXPECT_EQ(mode_of(layout.config_file), 0600);
}

}  // namespace
}  // namespace tamrel
