// The "cleanup" word of the installer program, run as the package runs it, in a fixture home.
#include <gtest/gtest.h>

#include "foundation/process_run.h"
#include "installer/core/placement_record.h"
#include "support/installer_config_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

TEST(InstallerCleanupProgram, FixtureInstallationIsTakenOutAndVerified) {
  testing::FixtureHome home;
  const fs::path root = home.dir / "install";
  testing::write_file(root / "bin" / "tamrel", "program");
  testing::write_file(root / "manifest.json",
                      R"({"artifacts": [{"logical_name": "payload/tamrel.exe", "sha256": "00"}]})");
  for (const char* placed : {"bin/tamrel", "manifest.json"})
    record_placed_file(root, root / placed);
  // The entry an earlier install wrote (it runs the installed program) and one of the user's.
  testing::write_file(home.home / ".claude.json",
                      R"({"numStartups": 3, "mcpServers": {"tamrel": {"command": ")" +
                          (root / "bin" / "tamrel").string() +
                          R"(", "args": ["mcp-server"]}, "quarn": {"command": "t"}}})");
  const fs::path logs = home.dir / "logs";
  const auto run = run_process(
      (testing::tamrel_program().parent_path() / "tamrel-installer").string(),
      {"cleanup", "--install-root", root.string(), "--log-dir", logs.string(), "--noninteractive"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.standard_output.find("\nTamrel cleanup completed.\nLog: " + logs.string() +
                                     "/installer-helper-"),
            std::string::npos)
      << run.standard_output;
  EXPECT_FALSE(fs::exists(root / "bin"));
  EXPECT_FALSE(fs::exists(root / "manifest.json"));
  EXPECT_EQ(testing::read_file(home.home / ".claude.json"),
            R"({"numStartups": 3, "mcpServers": {"quarn": {"command": "t"}}})");
}

}  // namespace
}  // namespace tamrel
