/*
 * Checks sealing and opening of secrets against real key files in a temporary folder. Each test
 * seals first, because sealing is what creates the key, then tampers with the blob or the key file
 * and expects a given error number. The numbers are Linux errno values: 2 for a missing key, 13
 * for a refused one, 22 for a malformed blob and 74 for failed authentication.
 */
#include "platform/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tamrel::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Points both key locations into a fresh folder, so no real key is touched. dir_ must stay the
// first member: the two overrides build their paths from it, and members are destroyed in reverse
// order.
class Secrets : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  ScopedEnv machine_{"PROGRAMDATA", (dir_ / "programdata").string()};
};

TEST_F(Secrets, KeyFilesAreCreatedPrivateAndBlobsCarryTheirScope) {
  SecretResult sealed = seal_secret(SecretScope::machine, "s", "Tamrel local machine secret", "l");
  ASSERT_EQ(sealed.error, 0);
  EXPECT_EQ(sealed.bytes.substr(0, 5), std::string("TMS1\x02"));
  fs::path key = secret_key_path(SecretScope::machine);
  EXPECT_EQ(key, dir_ / "programdata" / "Tamrel" / "keys" / "machine-secret.key");
  struct stat info;
  ASSERT_EQ(stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  EXPECT_EQ(open_secret(SecretScope::machine, sealed.bytes, "l").bytes, "s");
  // No user key exists at this point, yet 74 is expected and not 2: the wrong scope has to be
  // noticed without reading a key.
  EXPECT_EQ(open_secret(SecretScope::user, sealed.bytes, "l").error, 74);
  EXPECT_EQ(open_secret(SecretScope::machine, "short", "l").error, 22);
  std::string foreign = sealed.bytes;
  foreign[0] = 'X';
  EXPECT_EQ(open_secret(SecretScope::machine, foreign, "l").error, 22);
}

TEST_F(Secrets, UnsafeKeyFilesAreRefused) {
  SecretResult sealed = seal_secret(SecretScope::user, "s", "Tamrel local user secret", "");
  ASSERT_EQ(sealed.error, 0);
  fs::path key = secret_key_path(SecretScope::user);
  EXPECT_EQ(key, dir_ / "config" / "tamrel" / "user-secret.key");

  chmod(key.c_str(), 0640);
  EXPECT_EQ(open_secret(SecretScope::user, sealed.bytes, "").error, 13);
  EXPECT_EQ(seal_secret(SecretScope::user, "s", "d", "").error, 13);
  chmod(key.c_str(), 0600);
  EXPECT_EQ(open_secret(SecretScope::user, sealed.bytes, "").bytes, "s");

  if (geteuid() == 0) {
    // Only root may give a file away, so this step runs for root alone.
    ASSERT_EQ(chown(key.c_str(), 12345, 12345), 0);
    EXPECT_EQ(open_secret(SecretScope::user, sealed.bytes, "").error, 13);
    ASSERT_EQ(chown(key.c_str(), 0, 0), 0);
  }

  // The link leads to the same good key, so the refusal can only come from the link itself.
  fs::rename(key, dir_ / "real.key");
  fs::create_symlink(dir_ / "real.key", key);
  EXPECT_EQ(open_secret(SecretScope::user, sealed.bytes, "").error, 13);
  fs::remove(key);
  // Opening must not create a key, since a new one could never open the old blob.
  EXPECT_EQ(open_secret(SecretScope::user, sealed.bytes, "").error, 2);
}

TEST_F(Secrets, ProcessesRacingToCreateTheKeyShareOne) {
  constexpr int kProcesses = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SecretResult sealed = seal_secret(SecretScope::user, "shared", "d", "");
      if (sealed.error) _exit(1);
      testing::write_file(dir_ / ("blob" + std::to_string(i)), sealed.bytes);
      // _exit skips destructors and exit handlers, so a child does not run the fixture's cleanup
      // on the folder it shares with the parent.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kProcesses; ++i) {
    std::string blob = testing::read_file(dir_ / ("blob" + std::to_string(i)));
    EXPECT_EQ(open_secret(SecretScope::user, blob, "").bytes, "shared") << i;
  }
  // One entry means that the losers of the race left no temporary or lock file beside the key.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir_ / "config" / "tamrel"), fs::directory_iterator()),
      1);
}

TEST_F(Secrets, MachineKeyOwnedByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  SecretResult sealed = seal_secret(SecretScope::machine, "s", "d", "");
  ASSERT_EQ(sealed.error, 0);
  fs::path key = secret_key_path(SecretScope::machine);
  ASSERT_EQ(chown(key.c_str(), 12345, 12345), 0);
  EXPECT_EQ(open_secret(SecretScope::machine, sealed.bytes, "").error, 13);
}

}  // namespace
}  // namespace tamrel::platform
