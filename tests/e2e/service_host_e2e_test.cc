// The machine service end to end: the real `tamrel-api-service`, `tamrel` and `tamrel-sc` under
// the built-in service manager on a temporary machine root. The manager runs only as root, and
// where systemd is the init system the control side would create real units, so those tests are
// skipped there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/api_options.h"
#include "api/service_layout.h"
#include "foundation/process_run.h"
#include "foundation/text.h"
#include "platform/net.h"
#include "platform/service.h"
#include "support/api_server_thread.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using platform::ServiceState;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// Registers the API server as a machine service, starts it, asks it over HTTP and stops it again,
// through the platform functions, `tamrel-sc` and the program's own `api service` commands; a
// separate test has systemd check the generated units. The fixture points both this process and
// its child programs at one temporary machine root, so they see the same configuration and log.
// Each service name goes into `created` once it is registered, and `TearDown` stops and removes
// what is listed there. The configuration must be on disk before the service starts, and HTTP
// requests wait for the running state.
constexpr const char* kCode = "tpc-1a2b3c4d-5e6f7a8b-9c0d1e2f";

fs::path build_dir() {
  return testing::tamrel_program().parent_path();
}

// The mode is set explicitly, so the copy can be executed whatever mode the source had, and an
// existing target is replaced.
void copy_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

class MachineService : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves `SetUp` at once and the test body is not run. `TearDown` still is, but
    // finds `created` empty and does nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "the service manager needs root";
    if (platform::systemd_is_init()) GTEST_SKIP() << "systemd would receive real units";
    port = platform::free_loopback_port();
    if (port == 0) GTEST_SKIP() << "no free loopback port";
  }
  void TearDown() override {
    // Stopping comes before removal and is tried even for a service the test has already stopped.
    // The results are ignored, since this also cleans up after a failed assertion.
    for (const std::string& name : created) {
      platform::stop_service(name, std::chrono::milliseconds(5000));
      platform::remove_service(name);
    }
  }

  // `dir` must stay first: the environment overrides and the layout are built from its path, and
  // members are destroyed in reverse, so the folder goes last.
  TempDir dir;
  ScopedEnv machine{"PROGRAMDATA", dir.path().string()};
  ScopedEnv state{"LOCALAPPDATA", (dir / "user").string()};
  // PROGRAMDATA is `dir` itself and the layout lies in its Tamrel subfolder, where the installed
  // program's configuration is later read back.
  ServiceLayout layout = machine_service_layout(dir / "Tamrel");
  std::uint16_t port = 0;
  std::vector<std::string> created;

  // Repeats the two roots set for this process, so that a child program works on the same machine
  // root, and puts the built programs first on PATH.
  EnvironmentOverrides environment() const {
    return {{"PROGRAMDATA", dir.path().string()},
            {"LOCALAPPDATA", (dir / "user").string()},
            {"PATH", build_dir().string() + ":/usr/bin:/bin"}};
  }

  // Waits (bounded) for the state; the last status read is kept for messages.
  bool reaches(const std::string& name, ServiceState wanted, platform::ServiceStatus& status) {
    // 1500 rounds of 20 ms allow about 30 seconds plus the time of the queries. A failed query
    // counts as not there yet, so a service still coming up is simply asked again.
    for (int i = 0; i < 1500; ++i) {
      if (platform::query_service(name, status) == 0 && status.state == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  testing::CurlResult health() {
    return testing::run_curl({"http://127.0.0.1:" + std::to_string(port) + "/v1/health"});
  }

  testing::CurlResult enroll(const std::string& code) {
    return testing::run_curl({"-X", "POST", "-H", "X-Tamrel-Pairing-Code: " + code, "--data-binary",
                              R"({"node_id":"n1","host":"h"})",
                              "http://127.0.0.1:" + std::to_string(port) + "/v1/nodes/register"});
  }

  std::string log() const { return read_file(layout.logs_dir / "service-host.log"); }
};

TEST_F(MachineService, RunsUnderTheBuiltInManagerAndReadsItsSealedPairingCode) {
  copy_program(build_dir() / "tamrel-api-service", layout.api_service_executable);
  ApiOptions options;
  options.port = port;
  options.pairing_code = kCode;
  options.write_service_config(layout.config_file);
  const std::string sealed = read_file(layout.config_file);
  // The file must not hold the pairing code in plain text. The copy in `sealed` is compared again
  // after the stop.
  ASSERT_EQ(sealed.find(kCode), std::string::npos);

  platform::ServiceConfig config;
  config.name = "TamrelApiE2e";
  config.display_name = "Tamrel Local Agent API";
  // The command repeats `config.name`, so the name has to be assigned before this line.
  config.command = {layout.api_service_executable.string(), "--config", layout.config_file.string(),
                    "--service-name", config.name};
  ASSERT_EQ(platform::create_service(config), 0);
  // Listed right after creation, so a failed assertion further down still gets the service
  // removed.
  created.push_back(config.name);

  ASSERT_EQ(platform::start_service(config.name), 0);
  platform::ServiceStatus status;
  ASSERT_TRUE(reaches(config.name, ServiceState::running, status))
      << platform::service_status_json(status) << log();
  nlohmann::json written =
      nlohmann::json::parse(read_file(platform::services_dir() / (config.name + ".status")));
  EXPECT_EQ(written["state"], "RUNNING");
  EXPECT_EQ(health().status, 200);
  // Opened with the machine key of this root, not of /var/lib/Tamrel.
  EXPECT_EQ(enroll(kCode).status, 200);
  // The first 20 characters, "tpc-1a2b3c4d-5e6f7a8", are a true prefix of the code and must still
  // be refused. Integer division turns any status from 400 to 499 into 4.
  EXPECT_EQ(enroll(std::string(kCode).substr(0, 20)).status / 100, 4);

  EXPECT_EQ(platform::stop_service(config.name), 0);
  // Asked once without polling: `stop_service` is expected to return only when the service has
  // ended.
  ASSERT_EQ(platform::query_service(config.name, status), 0);
  EXPECT_EQ(status.state, ServiceState::stopped);
  EXPECT_EQ(status.exit_code, 0u);
  EXPECT_EQ(read_file(layout.config_file), sealed);  // never rewritten

  // Again through the service control program.
  auto sc = [&](std::vector<std::string> args) {
    return run_process_with_environment((build_dir() / "tamrel-sc").string(), args, environment());
  };
  BoundedProcessResult started = sc({"start", config.name});
  ASSERT_EQ(started.exit_code, 0) << started.output;
  ASSERT_TRUE(reaches(config.name, ServiceState::running, status)) << log();
  EXPECT_EQ(health().status, 200);
  BoundedProcessResult stopped = sc({"stop", config.name});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
  EXPECT_NE(stopped.output.find("STOPPED"), std::string::npos) << stopped.output;
  ASSERT_EQ(platform::query_service(config.name, status), 0);
  EXPECT_EQ(status.state, ServiceState::stopped);
  EXPECT_EQ(status.exit_code, 0u);
  // Two starts give exactly two lines. The second run therefore adds to the log instead of
  // replacing it, and neither stop leaves a line of its own.
  EXPECT_EQ(log(), "event=service_running error_code=0\nevent=service_running error_code=0\n");
}

TEST_F(MachineService, TheInstalledApiServeCommandRunsAsTheService) {
  // The service runs the program as root: it must lie where only root can change it.
  const fs::path root_dir = "/var/lib/tamrel-service-e2e-" + random_hex_id();
  // Runs when the test body ends, also after a failed assertion, and so before `TearDown` stops
  // the service. Linux lets the file of a running program be deleted.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{root_dir};
  fs::create_directories(root_dir / "bin");
  ::chmod(root_dir.c_str(), 0755);
  ::chmod((root_dir / "bin").c_str(), 0755);
  const fs::path program = root_dir / "bin" / "tamrel";
  copy_program(testing::tamrel_program(), program);
  auto tamrel = [&](std::vector<std::string> args) {
    return run_process_with_environment(program.string(), args, environment());
  };
  const std::string name = "TamrelApiServeE2e";
  BoundedProcessResult installed =
      tamrel({"api", "service", "install", "--name", name, "--port", std::to_string(port)});
  ASSERT_EQ(installed.exit_code, 0) << installed.output;
  created.push_back(name);
  // Read after the install and before the start, so the comparison at the end shows that neither
  // running nor stopping changes the configuration.
  const std::string sealed = read_file(layout.config_file);

  BoundedProcessResult started = tamrel({"api", "service", "start", "--name", name});
  ASSERT_EQ(started.exit_code, 0) << started.output;
  platform::ServiceStatus status;
  ASSERT_TRUE(reaches(name, ServiceState::running, status))
      << platform::service_status_json(status) << log();
  EXPECT_EQ(health().status, 200);
  // The machine root is new for each test, so one start must have left exactly one line.
  EXPECT_EQ(log(), "event=service_running error_code=0\n");

  BoundedProcessResult stopped = tamrel({"api", "service", "stop", "--name", name});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
  ASSERT_EQ(platform::query_service(name, status), 0);
  EXPECT_EQ(status.state, ServiceState::stopped);
  EXPECT_EQ(status.exit_code, 0u);
  EXPECT_EQ(read_file(layout.config_file), sealed);
}

// Uses no fixture, because it only writes unit text to a temporary folder and registers nothing;
// it needs neither root nor the service manager.
TEST(MachineServiceUnits, GeneratedUnitsPassSystemdsChecker) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is missing";
  TempDir dir;
  const ServiceLayout layout = machine_service_layout("/var/lib/Tamrel");
  platform::ServiceConfig config;
  config.name = "TamrelApi";
  config.display_name = "Tamrel Local Agent API";
  // A percent sign starts a specifier in a unit file, so this description checks that the
  // generated text escapes it.
  config.description = "Serves the Tamrel API for the machine (100% local).";
  config.start_type = platform::ServiceStartType::automatic;
  // Programs that exist here, so the checker finds every ExecStart program.
  const fs::path host = build_dir() / "tamrel-api-service";
  // Covers both ways of serving: the dedicated host program and `tamrel api serve`, each with the
  // same configuration path.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{host.string(), "--config", layout.config_file.string()},
        std::vector<std::string>{testing::tamrel_program().string(), "api", "serve", "--config",
                                 layout.config_file.string()}}) {
    config.command = command;
    const fs::path unit = dir / (config.name + ".service");
    testing::write_file(unit, platform::systemd_unit_text(config));
    BoundedProcessResult verified = run_process("systemd-analyze", {"verify", unit.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.output << platform::systemd_unit_text(config);
    // The checker can print a complaint and still exit with 0. Its output must therefore not
    // mention TamrelApi.service, while remarks about other units on the machine are tolerated.
    EXPECT_EQ(verified.output.find(unit.filename().string()), std::string::npos) << verified.output;
  }
}

}  // namespace
}  // namespace tamrel
