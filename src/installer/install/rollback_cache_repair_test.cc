#include "installer/install/rollback_cache_repair.h"

#include <gtest/gtest.h>

#include "support/installer_config_fixtures.h"
#include "support/test_seams.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ConfigLogFixture;
using testing::fixture_program;
using testing::message_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A rollback folder of the test's and two recording tools in its place.
struct RepairFixture {
  TempDir dir;
  fs::path folder = dir / "Config.Msi";
  fs::path takeown = dir / "tools" / "takeown";
  fs::path icacls = dir / "tools" / "icacls";
  RepairFixture() {
    fs::create_directories(dir / "tools");
    fs::copy_file(fixture_program("fake_provider_cli"), takeown);
    fs::copy_file(fixture_program("fake_provider_cli"), icacls);
    set_msi_rollback_cache_for_testing(folder, takeown, icacls);
  }
  ~RepairFixture() { set_msi_rollback_cache_for_testing({}, {}, {}); }
  std::string runs(const fs::path& tool) const {
    const fs::path file = tool.string() + ".runs";
    return fs::exists(file) ? read_file(file) : "";
  }
  void fail(const fs::path& tool) const { write_file(tool.string() + ".exit", "1"); }
};

std::vector<std::string> tool_labels(const std::vector<std::string>& lines) {
  std::vector<std::string> labels;
  for (const auto& line : lines) {
    const auto at = line.find(" begin: ");
    if (at != std::string::npos) labels.push_back(line.substr(0, at));
  }
  return labels;
}

TEST(RollbackCacheRepair, WithoutTheFolderNothingRuns) {
  ConfigLogFixture f;
  repair_msi_rollback_cache(f.log);
  EXPECT_EQ(f.lines(), (std::vector<std::string>{
                           "MSI_ROLLBACK_CACHE_REPAIR_BEGIN path=",
                           "MSI_ROLLBACK_CACHE_REPAIR_SKIPPED reason=absent path=",
                       }));
}

TEST(RollbackCacheRepair, HealthyFolderRunsTheThreeToolsInOrder) {
  RepairFixture r;
  fs::create_directories(r.folder);
  ConfigLogFixture f;
  repair_msi_rollback_cache(f.log);
  const std::string path = r.folder.string();
  EXPECT_EQ(r.runs(r.takeown), "/F " + path + " /A /R /D Y\n");
  EXPECT_EQ(r.runs(r.icacls), path + " /inheritance:r /T /C\n" + path +
                                  " /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F /T /C\n");
  const auto lines = f.lines();
  EXPECT_EQ(tool_labels(lines), (std::vector<std::string>{"msi-rollback-cache-takeown",
                                                          "msi-rollback-cache-protect-acl",
                                                          "msi-rollback-cache-grant"}));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "MSI_ROLLBACK_CACHE_REPAIR_BEGIN path=" + path);
  EXPECT_EQ(lines[1].rfind("MSI_ROLLBACK_CACHE_REPAIR_ATTRIBUTES value=", 0), 0u) << lines[1];
  EXPECT_EQ(lines.back(), "MSI_ROLLBACK_CACHE_REPAIR_END path=" + path);
}

TEST(RollbackCacheRepair, StopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    bool folder_is_file;
    bool takeown_fails;
    bool icacls_fails;
    std::string error_prefix;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"a file in the folder's place",
       true,
       false,
       false,
       "MSI rollback cache path exists but is not a directory: ",
       {}},
      {"ownership refused",
       false,
       true,
       false,
       "failed to take ownership of MSI rollback cache: ",
       {"msi-rollback-cache-takeown"}},
      {"protection refused",
       false,
       false,
       true,
       "failed to protect the ACL of MSI rollback cache: ",
       {"msi-rollback-cache-takeown", "msi-rollback-cache-protect-acl"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairFixture r;
    if (c.folder_is_file) {
      write_file(r.folder, "");
    } else {
      fs::create_directories(r.folder);
    }
    if (c.takeown_fails) r.fail(r.takeown);
    if (c.icacls_fails) r.fail(r.icacls);
    ConfigLogFixture f;
    EXPECT_EQ(message_of([&] { repair_msi_rollback_cache(f.log); }),
              c.error_prefix + r.folder.string());
    const auto lines = f.lines();
    EXPECT_EQ(tool_labels(lines), c.labels);
    EXPECT_NE(lines.back().rfind("MSI_ROLLBACK_CACHE_REPAIR_END", 0), 0u);
  }
}

}  // namespace
}  // namespace tamrel
