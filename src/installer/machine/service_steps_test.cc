/*
 * Runs the machine steps against a temporary machine root and payload, then checks thrown
 * messages, files, permissions and helper log lines. MachineFixture supplies the folders and the
 * layout; the tests of refusals and of removing nothing use it alone. SystemdMachineSteps puts a
 * scripted systemctl first on PATH and compares the calls it records, while
 * BuiltInManagerMachineSteps installs the built programs and needs root on a machine without
 * systemd. A payload must be complete before its manifest is written, because the manifest holds
 * the programs' hashes. The scoped overrides of elevation and systemd have to stay alive for as
 * long as a step runs.
 */
#include "installer/machine/service_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "foundation/command_line.h"
#include "foundation/process_run.h"
#include "installer/core/helper_log.h"
#include "platform/testing/platform_overrides.h"
#include "support/api_env.h"
#include "support/install_payload.h"
#include "support/installer_test_helpers.h"
#include "support/named_process.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStdout;
using testing::helper_log_texts;
using testing::message_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The same id serves as the command's feature argument, as the name in the missing-file message
// and as the start of the payload log lines.
constexpr const char* kFeature = "local-agent-api-service";

// Creates the parent folders too, so a test can name a path in a tree that does not exist yet. The
// default text is a script that succeeds at once. Calling it again for the same path swaps the
// program, which the timeout test uses to replace systemctl.
void make_program(const fs::path& path, const std::string& text = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(path.parent_path());
  write_file(path, text);
  fs::permissions(path, fs::perms(0755));
}

// Compares whole texts, so a line with anything added at its end does not count. Use
// log_has_prefix where the end of the line is left open.
bool log_has(const fs::path& log, const std::string& text) {
  for (const std::string& line : helper_log_texts(log)) {
    if (line == text) return true;
  }
  return false;
}

// For lines whose beginning is fixed but whose remainder the test does not pin down.
bool log_has_prefix(const fs::path& log, const std::string& prefix) {
  for (const std::string& line : helper_log_texts(log)) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// A machine root and a payload in a temporary folder; the helper log beside them.
struct MachineFixture {
  // Must stay the first member: machine_root and log are initialised from env.dir, and members are
  // initialised in the order of declaration.
  testing::ApiTestEnv env;
  // The last folder has to be called exactly "Tamrel", or install_api_service_step refuses the
  // root.
  fs::path machine_root = env.dir / "machine" / "Tamrel";
  InstallerLayout layout;
  CapturedStdout captured;
  InstallerHelperLog log = open_helper_log(env.dir / "logs", env.dir / "warnings.log", "test");

  // Only fills in paths. No payload program exists until fake_payload runs or a test copies
  // programs in.
  MachineFixture() {
    layout.machine_data_root = machine_root;
    layout.payload_root = env.dir / "payload";
    layout.payload_exe = layout.payload_root / "tamrel";
    layout.payload_api_service_exe = layout.payload_root / "tamrel-api-service";
    layout.payload_relay_exe = layout.payload_root / "tamrel-relay";
    layout.artifact_manifest_source = env.dir / "manifest.json";
  }
  // Derived from machine_root, not from layout.machine_data_root, so a test that redirects the
  // layout does not change what this returns.
  ServiceLayout machine() const { return machine_service_layout(machine_root); }
  // The manifest comes last because write_manifest hashes the files it finds; a program changed
  // afterwards would no longer agree with its entry.
  void fake_payload() {
    make_program(layout.payload_exe);
    make_program(layout.payload_api_service_exe);
    make_program(layout.payload_root / "tamrel-user-broker");
    make_program(layout.payload_root / "tamrel-sc");
    make_program(layout.payload_relay_exe);
    write_manifest();
  }
  // The manifest that vouches for the payload's programs as they are now.
  void write_manifest() const {
    std::vector<testing::ManifestEntry> entries;
    for (const char* name :
         {"tamrel", "tamrel-api-service", "tamrel-user-broker", "tamrel-relay", "tamrel-sc"}) {
      const fs::path program = layout.payload_root / name;
      // A program that is not in the payload gets no entry. The built-in manager tests depend on
      // this, since they copy no relay program.
      if (!fs::exists(program)) continue;
      // Only "tamrel" is listed with a suffix: its file on disk is payload_root/tamrel, but its
      // entry reads payload/tamrel.exe. The others are listed under their plain names, such as
      // payload/tamrel-sc.
      entries.push_back(
          {std::string("payload/") + name + (std::string(name) == "tamrel" ? ".exe" : ""),
           testing::file_sha256_text(program)});
    }
    testing::write_payload_file(layout.artifact_manifest_source,
                                testing::artifact_manifest_text(entries));
  }
  std::vector<std::string> texts() const { return helper_log_texts(log.log_path); }
};

TEST(ServiceArgumentQuoting, SplittingGivesEveryTextBack) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "\"plain\""}, {"with space", "\"with space\""}, {"C:\\dir\\", "\"C:\\dir\\\\\""},
      {"a\"b", "\"a\\\"b\""}, {"a\\\"b", "\"a\\\\\\\"b\""},     {"", "\"\""},
  };
  for (const Case& c : cases) {
    // The exact form and the round trip are checked separately: the first pins down the quoting
    // itself, the second shows that splitting undoes it.
    EXPECT_EQ(quote_service_argument(c.text), c.quoted) << c.text;
    EXPECT_EQ(split_windows_command_line(quote_service_argument(c.text)),
              std::vector<std::string>{c.text})
        << c.text;
  }
  // A program in a folder with a space and a configuration path ending in a backslash come back
  // as the service's three-word tail.
  ServiceLayout layout = machine_service_layout("/opt/Program Data/Tamrel");
  // With a single backslash at the end, the closing quote would be read as an escaped one and the
  // last argument would not end where it should.
  layout.config_file = "/opt/Program Data/cfg\\";
  const ServiceInstallSpec spec = api_service_install_spec(layout);
  EXPECT_EQ(split_windows_command_line(spec.command_line),
            (std::vector<std::string>{layout.api_service_executable.string(), "--service-name",
                                      "TamrelApi", "--config", "/opt/Program Data/cfg\\"}));
}

// Each refusal must come before the first write, which is why the machine root may not even exist
// at the end.
TEST(MachineSteps, EveryStepRefusesWithoutElevation) {
  MachineFixture f;
  f.fake_payload();
  platform::testing::ScopedElevation user(false);
  EXPECT_EQ(message_of([&] { install_api_service_step(f.layout, f.log); }),
            "Local agent API service installation must run as root.");
  EXPECT_EQ(message_of([&] { install_relay_support_step(f.layout, f.log); }),
            "Relay support installation must run as root.");
  EXPECT_EQ(message_of([&] { remove_api_service(f.layout, f.log); }),
            "Local agent API service removal must run as root.");
  EXPECT_FALSE(fs::exists(f.machine_root));
}

TEST(MachineSteps, AMissingPayloadProgramStopsBeforeAnythingIsTouched) {
  MachineFixture f;
  f.fake_payload();
  // Removed after the manifest was written, so the manifest still lists the broker and only the
  // file is missing.
  fs::remove(f.layout.payload_root / "tamrel-user-broker");
  platform::testing::ScopedElevation root(true);
  EXPECT_EQ(message_of([&] { install_api_service_step(f.layout, f.log); }),
            "Install feature 'local-agent-api-service' requires missing file: " +
                (f.layout.payload_root / "tamrel-user-broker").string());
  EXPECT_FALSE(fs::exists(f.machine_root));
}

// The service adopts only a root named "Tamrel"; any other would start and stop at once.
TEST(MachineSteps, AMachineRootTheServiceCannotAdoptIsRefusedFirst) {
  // The comparison is exact: "tamrel" differs only in case and "Tamrel.old" only by what follows
  // the name, and both are refused.
  for (const char* name : {"machine-data", "tamrel", "Tamrel.old"}) {
    MachineFixture f;
    f.fake_payload();
    // Only the layout is redirected; f.machine_root still names the accepted folder.
    f.layout.machine_data_root = f.env.dir / "machine" / name;
    platform::testing::ScopedElevation root(true);
    const std::string message = message_of([&] { install_api_service_step(f.layout, f.log); });
    EXPECT_EQ(message,
              "Local agent API service installation refused: the machine data root must be a "
              "folder named \"Tamrel\", since the service finds no other: " +
                  f.layout.machine_data_root.string())
        << name;
    // Checks the parent folder as well, so even an empty directory left behind by the refused step
    // would fail the test.
    EXPECT_FALSE(fs::exists(f.env.dir / "machine")) << name;
  }
}

TEST(MachineSteps, RemoveFeatureRefusesUnknownFeaturesBeforeAuthorization) {
  MachineFixture f;
  EXPECT_EQ(message_of([&] { run_remove_feature_command({"remove-feature"}, f.log); }),
            "remove-feature requires a feature name.");
  // The flag is given here, so the refusal can only be about the name.
  EXPECT_EQ(
      message_of([&] {
        run_remove_feature_command({"remove-feature", "remote-deploy", "--a2a-selected"}, f.log);
      }),
      "Unknown removable optional feature: remote-deploy");
  // Covers the two calls above: neither may have logged anything about authorization.
  for (const std::string& line : f.texts()) EXPECT_EQ(line.find("authoriz"), std::string::npos);
  // Known, but the A2A features were not selected: refused before elevation or any change.
  platform::testing::ScopedElevation user(false);
  // The user is not elevated either, so getting the message about the flag shows that the flag is
  // checked before elevation.
  const std::string refused = message_of([&] {
    run_remove_feature_command({"remove-feature", kFeature}, f.log);
  });
  EXPECT_TRUE(refused.starts_with("A2A action 'local-agent-api-service' requires --a2a-selected."))
      << refused;
  // A near miss of the flag is no flag.
  EXPECT_TRUE(message_of([&] {
                // The flag has to match as a whole word; a value attached to it makes it a
                // different argument.
                run_remove_feature_command({"remove-feature", kFeature, "--a2a-selected=1"}, f.log);
              }).starts_with("A2A action"));
}

TEST(MachineSteps, RemovingWhatWasNeverInstalledSucceeds) {
  MachineFixture f;
  platform::testing::ScopedElevation root(true);
  platform::testing::ScopedSystemdPresence no_systemd(false);
  // Nothing was installed, so each part of the removal has to treat absence as success; a throw
  // here would fail the test.
  remove_api_service(f.layout, f.log);
  EXPECT_TRUE(log_has(f.log.log_path, std::string(kFeature) + " payload already absent path=" +
                                          f.machine().api_service_executable.string()));
  EXPECT_TRUE(log_has(f.log.log_path,
                      "Local agent API service payload removed; machine config and state "
                      "preserved."));
}

// The systemd form: units in a temporary folder and a systemctl that records its calls and
// keeps the unit's state in a file.
class SystemdMachineSteps : public ::testing::Test {
 protected:
  // Each call is appended to the calls file before it is handled. start and stop write the state
  // file, and show reads it back, answering "inactive" while no such file exists. Other verbs,
  // such as enable and daemon-reload, match no case and simply succeed. Because start turns the
  // state active at once, a wait for the running state can end at its next query.
  SystemdMachineSteps() {
    make_program(
        f.env.dir / "bin" / "systemctl",
        "#!/bin/sh\n"
        "echo \"$@\" >> '" +
            calls().string() +
            "'\n"
            "state='" +
            (f.env.dir / "active").string() +
            "'\n"
            "case \"$1\" in\n"
            "  start) echo active > \"$state\" ;;\n"
            "  stop) echo inactive > \"$state\" ;;\n"
            "  show) printf 'ActiveState=%s\\nSubState=x\\nExecMainStatus=0\\nMainPID=0\\n'"
            " \"$(cat \"$state\" 2>/dev/null || echo inactive)\" ;;\n"
            "esac\n");
    f.fake_payload();
  }
  fs::path calls() const { return f.env.dir / "calls"; }
  fs::path units() const { return f.env.dir / "units"; }
  // The calls other than the state queries.
  std::vector<std::string> changes() const {
    // How many "show" calls there are depends on how often a wait polls, so they are dropped to
    // leave a list that is the same on every run.
    std::vector<std::string> lines;
    for (const std::string& line : split_string(read_file(calls()), '\n')) {
      if (!line.empty() && !line.starts_with("show ")) lines.push_back(line);
    }
    return lines;
  }

  // Declared before the overrides that use its folder. Destruction runs in reverse, so PATH and
  // the systemd override are undone before the folder goes away.
  MachineFixture f;
  // The scripted systemctl is found first; the system folders stay on the path because the script
  // itself calls cat.
  ScopedEnv path{"PATH", (f.env.dir / "bin").string() + ":/usr/bin:/bin"};
  platform::testing::ScopedElevation root{true};
  platform::testing::ScopedSystemdPresence systemd{true, f.env.dir / "units"};
  // In order: two seconds for a service to change state, ten milliseconds between queries, and the
  // defaults for closing the relay.
  MachineStepTimings timings{std::chrono::milliseconds(2000), std::chrono::milliseconds(10), {}};
};

TEST_F(SystemdMachineSteps, InstallUpdateAndRemove) {
  install_api_service_step(f.layout, f.log, timings);
  const ServiceLayout machine = f.machine();
  const fs::path unit = units() / "TamrelApi.service";
  const std::string text = read_file(unit);
  // Each word of the command line is quoted on its own, even those without blanks.
  EXPECT_NE(text.find("ExecStart=\"" + machine.api_service_executable.string() +
                      "\" \"--service-name\" \"TamrelApi\" \"--config\" \"" +
                      machine.config_file.string() + "\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Description=Tamrel Local Agent API"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(units() / "user" / "tamrel-user-broker.service"));
  // The order matters as well as the content: the unit is loaded and enabled before the broker's
  // unit is enabled for all users, and the service starts last, once everything it needs is in
  // place.
  EXPECT_EQ(changes(), (std::vector<std::string>{"daemon-reload", "enable TamrelApi.service",
                                                 // the description is written into the unit again
                                                 "daemon-reload", "enable TamrelApi.service",
                                                 "--global enable tamrel-user-broker.service",
                                                 "start TamrelApi.service"}));
  for (const fs::path& program :
       {machine.api_service_executable, machine.user_broker_executable,
        machine.service_bin_dir / "tamrel", machine.service_bin_dir / "tamrel-sc"}) {
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755)) << program;
  }
  EXPECT_TRUE(log_has_prefix(f.log.log_path,
                             "API service config created path=" + machine.config_file.string()));
  // Kept for the rest of the test: the second installation and the removal must both leave these
  // bytes unchanged.
  const std::string config = read_file(machine.config_file);
  // Readable by its owner alone, since the file carries the pairing code.
  EXPECT_EQ(fs::status(machine.config_file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_NE(config.find("\"pairing_code\": \""), std::string::npos);
  EXPECT_EQ(config.find("tpc-"), std::string::npos) << "stored protected";
  // What must not stand in the configuration must not reach the log either.
  for (const std::string& line : f.texts()) {
    EXPECT_EQ(line.find("tpc-"), std::string::npos) << line;
  }
  EXPECT_TRUE(log_has(f.log.log_path, "Local agent API service installed machine_state=" +
                                          machine.service_state_root.string()));

  // systemd's own checker accepts the unit where it is installed.
  if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
    // Has to run before the removal below, because it is handed the path of the installed unit.
    // Machines without the tool skip this part and still run the rest.
    const BoundedProcessResult verified =
        run_process("/usr/bin/systemd-analyze", {"verify", unit.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.output;
  }

  // Again: stopped, updated in place, the configuration kept byte for byte.
  fs::remove(calls());
  install_api_service_step(f.layout, f.log, timings);
  EXPECT_EQ(read_file(machine.config_file), config);
  EXPECT_TRUE(
      log_has(f.log.log_path, "API service config preserved path=" + machine.config_file.string()));
  // The running service is stopped before its programs are replaced, and started again only when
  // all other changes are done.
  EXPECT_EQ(changes().front(), "stop TamrelApi.service");
  EXPECT_EQ(changes().back(), "start TamrelApi.service");

  // Starts a fresh record, so that front() below is the first call of the removal and not one left
  // from the update.
  fs::remove(calls());
  remove_api_service(f.layout, f.log, timings);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(units() / "user" / "tamrel-user-broker.service"));
  for (const fs::path& program :
       {machine.api_service_executable, machine.user_broker_executable,
        machine.service_bin_dir / "tamrel", machine.service_bin_dir / "tamrel-sc"}) {
    EXPECT_FALSE(fs::exists(program)) << program;
  }
  // Removal takes the programs and units away but leaves the configuration and the logs folder.
  EXPECT_EQ(read_file(machine.config_file), config);
  EXPECT_TRUE(fs::is_directory(machine.logs_dir));
  EXPECT_EQ(changes().front(), "stop TamrelApi.service");
}

TEST_F(SystemdMachineSteps, AServiceThatNeverRunsTimesOut) {
  // This systemctl starts nothing: the state stays inactive.
  make_program(f.env.dir / "bin" / "systemctl",
               "#!/bin/sh\ncase \"$1\" in show) printf 'ActiveState=inactive\\n' ;; esac\n");
  // At ten milliseconds a query this allows a handful of polls. The scripted "start" itself
  // succeeds, so the failure comes from the wait for the running state, with
  // kServiceRequestTimeout as its code.
  timings.service_wait = std::chrono::milliseconds(50);
  EXPECT_EQ(message_of([&] { install_api_service_step(f.layout, f.log, timings); }),
            "start API service failed: service start timed out error_code=1460");
}

TEST_F(SystemdMachineSteps, RelaySupportClosesTheRunningRelayBeforeReplacingIt) {
  platform::testing::ScopedProcessTable own_children;
  const ServiceLayout machine = f.machine();
  // Runs from the very path that the step is about to replace, so the step has to find and close
  // it first.
  testing::NamedProcess relay(machine.relay_executable);
  timings.relay_close = {std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                         std::chrono::milliseconds(2000), std::chrono::milliseconds(20)};
  install_relay_support_step(f.layout, f.log, timings);
  // A result of -1 means that the process was still running when the two seconds were over.
  EXPECT_NE(relay.wait_for_end(2000), -1) << "the relay was closed";
  EXPECT_EQ(read_file(machine.relay_executable), read_file(f.layout.payload_relay_exe));
  EXPECT_EQ(fs::status(machine.relay_dir).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_TRUE(log_has(f.log.log_path,
                      "Relay support installed payload=" + machine.relay_executable.string()));
}

// The built-in manager with the real service and broker programs on a temporary machine root.
class BuiltInManagerMachineSteps : public ::testing::Test {
 protected:
  // The skips belong in SetUp, where they keep the test body from running at all. The root check
  // looks at the real user id, since the service manager and the installer child process see no
  // override from this process.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service manager needs root";
    if (platform::systemd_is_init()) GTEST_SKIP() << "systemd would receive real units";
    const fs::path built = testing::tamrel_program().parent_path();
    fs::create_directories(f.layout.payload_root);
    // No relay program is copied, and write_manifest then leaves it out as well.
    for (const char* name : {"tamrel", "tamrel-api-service", "tamrel-user-broker", "tamrel-sc"})
      fs::copy_file(built / name, f.layout.payload_root / name);
    f.write_manifest();
  }
  MachineFixture f;
  // Twenty seconds instead of two, because real programs have to start and stop here.
  MachineStepTimings timings{std::chrono::milliseconds(20000), std::chrono::milliseconds(20), {}};
};

TEST_F(BuiltInManagerMachineSteps, TheRealServiceIsCreatedStartedUpdatedAndRemoved) {
  platform::testing::ScopedElevation root(true);
  const ServiceLayout machine = f.machine();
  install_api_service_step(f.layout, f.log, timings);
  EXPECT_TRUE(log_has(f.log.log_path, "register API service: service created"));
  EXPECT_TRUE(log_has(f.log.log_path, "start API service: service start completed"));
  platform::ServiceStatus status;
  // An ASSERT, since status means nothing when the query has failed.
  ASSERT_EQ(platform::query_service(kApiServiceName, status), 0);
  EXPECT_EQ(status.state, platform::ServiceState::running);
  // Without systemd there is no unit to enable for each user, so the step succeeds and leaves this
  // hint in the log.
  EXPECT_TRUE(log_has(f.log.log_path,
                      "User broker autostart needs systemd; start tamrel-user-broker in each "
                      "user session."));
  const std::string config = read_file(machine.config_file);
  for (const fs::path& program : {machine.api_service_executable, machine.user_broker_executable,
                                  machine.service_bin_dir / "tamrel"}) {
    EXPECT_TRUE(fs::is_regular_file(program)) << program;
  }

  // The service is running at this point, so this pass covers an update of a live installation;
  // the log must then say "updated" where the first pass said "created".
  install_api_service_step(f.layout, f.log, timings);
  ASSERT_EQ(platform::query_service(kApiServiceName, status), 0);
  EXPECT_EQ(status.state, platform::ServiceState::running);
  EXPECT_EQ(read_file(machine.config_file), config);
  EXPECT_TRUE(log_has(f.log.log_path, "register API service: service updated"));

  ScopedEnv path{"PATH", "/usr/bin:/bin"};
  // Goes through the command instead of remove_api_service, so the argument checks are covered
  // together with the removal.
  EXPECT_EQ(
      run_remove_feature_command({"remove-feature", kFeature, "--a2a-selected"}, f.log, timings),
      0);
  EXPECT_EQ(platform::query_service(kApiServiceName, status), platform::kServiceDoesNotExist);
  EXPECT_FALSE(fs::exists(machine.api_service_executable));
  EXPECT_FALSE(fs::exists(machine.user_broker_executable));
  EXPECT_EQ(read_file(machine.config_file), config);
  EXPECT_TRUE(log_has(f.log.log_path, "remove API service: service deleted"));
}

TEST_F(BuiltInManagerMachineSteps, TheInstallerProgramRemovesTheRelay) {
  const fs::path relay = f.machine().relay_executable;
  // Only the installed program is put in place, without any earlier installation step: the removal
  // needs nothing but the file.
  make_program(relay);
  const std::string installer =
      (testing::tamrel_program().parent_path() / "tamrel-installer").string();
  const BoundedProcessResult removed = run_process(
      installer, {"remove-feature", "relay-support", "--a2a-selected", "--noninteractive"});
  EXPECT_EQ(removed.exit_code, 0) << removed.output;
  EXPECT_NE(removed.standard_output.find("Tamrel optional feature removed: relay-support\nLog: "),
            std::string::npos)
      << removed.output;
  EXPECT_FALSE(fs::exists(relay));

  // The feature flag is missing too, yet the unknown name is what gets reported, because the name
  // is checked first.
  const BoundedProcessResult unknown =
      run_process(installer, {"remove-feature", "codex-plugin", "--noninteractive"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.output.find("Unknown removable optional feature: codex-plugin"),
            std::string::npos)
      << unknown.output;
}

}  // namespace
}  // namespace tamrel
