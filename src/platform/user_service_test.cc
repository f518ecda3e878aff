/*
 * Checks the text of the systemd user unit and the installing and removing of user services. The
 * first test compares the unit with its exact text and has systemd-analyze verify it. The second
 * puts a scripted systemctl first on PATH and overrides systemd presence, the unit folder and
 * elevation, so it needs neither root nor a change to the machine's units. Its steps build on each
 * other, and the log of systemctl calls is compared near the end.
 */
#include <gtest/gtest.h>

#include "foundation/process_run.h"
#include "platform/service.h"
#include "platform/testing/platform_overrides.h"
#include "support/temp_dir.h"

namespace tamrel::platform {
namespace {

using tamrel::testing::read_file;
using tamrel::testing::ScopedEnv;
using tamrel::testing::TempDir;
using tamrel::testing::write_file;

ServiceConfig broker_config(const std::string& program) {
  ServiceConfig config;
  config.name = "tamrel-user-broker";
  config.display_name = "Tamrel user broker";
  config.command = {program};
  return config;
}

TEST(UserServices, TheUnitTextPassesSystemdsChecks) {
  const std::string unit =
      systemd_user_unit_text(broker_config("/var/lib/Tamrel/Service/bin/tamrel-user-broker"));
  EXPECT_EQ(unit,
            "[Unit]\n"
            "Description=Tamrel user broker\n"
            "ConditionUser=!@system\n"
            "\n"
            "[Service]\n"
            "Type=exec\n"
            "ExecStart=\"/var/lib/Tamrel/Service/bin/tamrel-user-broker\"\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");

  // The checker needs the program to exist and a runtime folder of the user manager.
  TempDir dir;
  std::filesystem::create_directories(dir / "runtime");
  std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
  ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "runtime").string()};
  // The space in the folder name makes the quotes around ExecStart matter: unquoted, systemd would
  // split the path there and look for a program ending in "bin".
  const std::filesystem::path program = dir / "bin dir" / "tamrel-user-broker";
  write_file(program, "#!/bin/sh\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  write_file(dir / "tamrel-user-broker.service", systemd_user_unit_text(broker_config(program)));
  BoundedProcessResult verified =
      run_process("/usr/bin/systemd-analyze",
                  {"--user", "verify", (dir / "tamrel-user-broker.service").string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.output;
}

TEST(UserServices, EnabledAndDisabledForEveryUser) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  // Appends the arguments of each call as one line, so the log shows both the number of calls and
  // their order.
  write_file(dir / "bin" / "systemctl",
             "#!/bin/sh\necho \"$@\" >> " + (dir / "calls").string() + "\n");
  std::filesystem::permissions(dir / "bin" / "systemctl", std::filesystem::perms::owner_all);
  ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
  const ServiceConfig config = broker_config("/opt/t/tamrel-user-broker");
  const std::filesystem::path unit = dir / "units" / "user" / "tamrel-user-broker.service";
  {
    // Elevation is granted here, so the refusal can come from the absent systemd alone.
    testing::ScopedSystemdPresence absent{false, dir / "units"};
    testing::ScopedElevation root{true};
    EXPECT_EQ(install_user_service(config), kServiceNotSupported);
    EXPECT_EQ(remove_user_service(config.name), kServiceNotSupported);
  }
  testing::ScopedSystemdPresence systemd{true, dir / "units"};
  {
    // Scoped so that this override ends before the elevated one below begins.
    testing::ScopedElevation user{false};
    EXPECT_EQ(install_user_service(config), kServiceAccessDenied);
  }
  testing::ScopedElevation root{true};
  // Asked before anything was installed, so there is no unit to remove.
  EXPECT_EQ(remove_user_service(config.name), kServiceDoesNotExist);
  ASSERT_EQ(install_user_service(config), 0);
  EXPECT_EQ(read_file(unit), systemd_user_unit_text(config));
  EXPECT_EQ(std::filesystem::status(unit).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_EQ(install_user_service(config), 0) << "installing again rewrites the unit";
  EXPECT_EQ(remove_user_service(config.name), 0);
  EXPECT_FALSE(std::filesystem::exists(unit));
  // Two installs and one successful removal give three lines; the refused calls and the removal of
  // the absent unit reached no systemctl.
  EXPECT_EQ(read_file(dir / "calls"),
            "--global enable tamrel-user-broker.service\n"
            "--global enable tamrel-user-broker.service\n"
            "--global disable tamrel-user-broker.service\n");
  ServiceConfig bad = config;
  // The name becomes the unit's file name, so one with a path separator could leave the unit
  // folder.
  bad.name = "../escape";
  EXPECT_EQ(install_user_service(bad), kServiceInvalidName);
}

}  // namespace
}  // namespace tamrel::platform
