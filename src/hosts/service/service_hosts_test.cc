/*
 * Tests the service and relay hosts at two levels. Option lookup, the choice of the delivery
 * program and the search for the machine root are called in-process, with environment variables
 * pointed into a temporary folder. The built programs are run as child processes for their help,
 * their errors and real serving over HTTP and TLS, and once under the built-in service manager.
 * Several tests end by checking that no state folder appeared, which holds only because
 * PROGRAMDATA or LOCALAPPDATA was steered into that temporary folder first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "foundation/process_run.h"
#include "hosts/service/api_service_host.h"
#include "hosts/service/relay_host.h"
#include "platform/env_paths.h"
#include "platform/net.h"
#include "platform/service.h"
#include "platform/testing/platform_overrides.h"
#include "support/api_server_thread.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The host programs are expected in the same build folder as `tamrel`.
fs::path built_program(const std::string& name) {
  return testing::tamrel_program().parent_path() / name;
}

TEST(ServiceHostOptions, TheValueFollowsTheFirstUseOfTheName) {
  struct Case {
    std::vector<std::string> words;
    std::string value;
  };
  // Names match by exact case, and a repeated option yields its first value. An empty value and an
  // absent option look alike here; service_host_main tells them apart earlier, through its
  // argument check.
  for (const Case& c :
       {Case{{"--config", "/a.json"}, "/a.json"},
        Case{{"--config", "/a.json", "--config", "/b.json"}, "/a.json"},
        Case{{"x", "--config"}, ""},  // the last word is never a name
        Case{{"--Config", "/a.json"}, ""}, Case{{"--config", ""}, ""}, Case{{}, ""}}) {
    EXPECT_EQ(host_option(c.words, "--config"), c.value) << ::testing::PrintToString(c.words);
  }
}

TEST(ServiceHostOptions, ADeliveryChildIsNeverTheHostItself) {
  TempDir dir;
  // Steers the state root, which makes <dir>/Tamrel/bin/tamrel the second candidate of the search.
  ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
  {
    // A value that is already set must come through untouched, even though no such file is needed
    // for it.
    ScopedEnv exe{"TAMREL_EXE", "/opt/given/tamrel"};
    point_delivery_at_cli_program();
    EXPECT_STREQ(std::getenv("TAMREL_EXE"), "/opt/given/tamrel");
  }
  const fs::path installed = dir / "Tamrel" / "bin" / "tamrel";
  struct Case {
    const char* what;
    bool executable;
    std::string expected;
  };
  // A host with no `tamrel` beside it: the state root's program comes next.
  const fs::path lone_host = dir / "host" / "tamrel-api-service";
  // Both cases use the same file and differ in its mode: with 0644 the search passes over it and
  // ends at the bare name, with 0755 it takes the full path. The folder of lone_host is never
  // made, so the candidate beside the host fails in both.
  for (const Case& c : {Case{"a plain file is no program", false, "tamrel"},
                        Case{"an executable file", true, installed.string()}}) {
    SCOPED_TRACE(c.what);
    fs::create_directories(installed.parent_path());
    write_file(installed, "#!/bin/sh\n");
    ::chmod(installed.c_str(), c.executable ? 0755 : 0644);
    // Emptied anew in each pass. Otherwise the "tamrel" chosen in the first pass would count as
    // given, and the second would return before it searched.
    ScopedEnv exe{"TAMREL_EXE", ""};
    point_delivery_at_cli_program(lone_host);
    EXPECT_EQ(std::getenv("TAMREL_EXE"), c.expected);
  }
}

TEST(ServiceHostProgram, FromAConsoleItEndsAtOnceWithTheDispatchersError) {
  TempDir dir;
  // The two emptied variables keep the child from taking itself for a managed service when the
  // tests themselves run under a manager.
  BoundedProcessResult run = run_process_in_directory(
      built_program("tamrel-api-service").string(), {"--config", (dir / "x.json").string()},
      {{"PROGRAMDATA", dir.path().string()}, {"TAMREL_SERVICE_CONTROL", ""}, {"NOTIFY_SOCKET", ""}},
      dir.path());
  EXPECT_EQ(run.exit_code, 39) << run.output;  // 1063 in 8 bits
  EXPECT_EQ(run.standard_output, "");
  EXPECT_EQ(run.standard_error,
            "tamrel-api-service: connecting to the service manager failed: this program runs "
            "only as the machine service, which `tamrel api service install` registers\n");
  // Settling the root and building the layout must leave the disk alone; folders are for a run
  // that reached its manager.
  EXPECT_FALSE(fs::exists(dir / "Tamrel"));
}

// Refused before the machine root is looked for: nothing is made, no dispatcher is asked.
TEST(ServiceHostProgram, OptionFaultsAreUsageErrors) {
  TempDir dir;
  ScopedEnv machine{"PROGRAMDATA", dir.path().string()};
  struct Case {
    std::vector<std::string> words;
    std::string fault;
  };
  // An option name is not taken as the value of the option before it, so `--config --service-name
  // x` faults on `--config`. A stray word such as "extra" is reported as an unknown option too.
  const Case cases[] = {
      {{"--config"}, "option needs a value: --config"},
      {{"--config", ""}, "option needs a value: --config"},
      {{"--config", "--service-name", "x"}, "option needs a value: --config"},
      {{"--service-name", "a", "--service-name", "b"},
       "option given more than once: --service-name"},
      {{"--bogus"}, "unknown option: --bogus"},
      {{"--config", "/a.json", "extra"}, "unknown option: extra"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Called in-process, which is why both streams are captured, and read back in each pass before
    // the next capture begins.
    EXPECT_EQ(service_host_main(c.words), 2) << c.fault;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Pins the order: the fault comes first, on a line of its own, and the usage follows.
    EXPECT_TRUE(err.starts_with("tamrel-api-service: " + c.fault + "\nusage: tamrel-api-service"))
        << err;
  }
  EXPECT_FALSE(fs::exists(dir / "Tamrel"));
}

// Each host program answers --help with its own usage, from a console and before any other step.
TEST(HostPrograms, HelpPrintsTheProgramsOwnUsage) {
  TempDir dir;
  for (const char* program : {"tamrel-api-service", "tamrel-relay", "tamrel-user-broker"}) {
    for (const char* help : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(program) + " " + help);
      BoundedProcessResult run = run_process_in_directory(
          built_program(program).string(), {help},
          {{"PROGRAMDATA", dir.path().string()}, {"LOCALAPPDATA", (dir / "state").string()}},
          dir.path());
      EXPECT_EQ(run.exit_code, 0) << run.output;
      // The newline or space after the name makes the match exact, so a usage text for a longer
      // program name would fail.
      EXPECT_TRUE(run.standard_output.starts_with(std::string("usage: ") + program + "\n") ||
                  run.standard_output.starts_with(std::string("usage: ") + program + " "))
          << run.output;
      EXPECT_EQ(run.standard_error, "");
    }
  }
  // Help must return before either root is used: the first path would show a machine root, the
  // second a state root.
  EXPECT_FALSE(fs::exists(dir / "Tamrel"));
  EXPECT_FALSE(fs::exists(dir / "state"));
}

TEST(RelayHost, WithoutServeItPrintsItsUsage) {
  for (std::vector<std::string> words :
       {std::vector<std::string>{}, std::vector<std::string>{"run", "--port", "1"}}) {
    BoundedProcessResult run = run_process(built_program("tamrel-relay").string(), words);
    EXPECT_EQ(run.exit_code, 1);
    // The line break after "usage:" tells this text, printed by the relay command, from the host's
    // own help, which goes on with the program name on the same line.
    EXPECT_TRUE(run.standard_output.starts_with("usage:\n")) << run.output;
    EXPECT_NE(run.standard_output.find("tamrel relay-server serve"), std::string::npos);
  }
}

// A manager passes no PROGRAMDATA: the relay finds its machine root where the machine service
// would, from its own place or from its configuration's, and only then takes the default.
TEST(RelayHost, UnderAServiceManagerTheMachineRootFollowsWhereItWasPut) {
  TempDir dir;
  // Makes the default root <dir>/Tamrel, which differs from /srv/chosen/Tamrel, so a case that
  // falls through to the default cannot pass for a match.
  ScopedEnv machine{"PROGRAMDATA", dir.path().string()};
  const fs::path root = "/srv/chosen/Tamrel";
  const ServiceLayout relay = relay_service_layout(root);
  const ServiceLayout api = machine_service_layout(root);
  struct Case {
    const char* what;
    fs::path program;
    std::string config;
    fs::path root;
  };
  // The rows follow the order of the search. The machine service's configuration does not count,
  // since the file must equal the relay's own place. For Relay/bin/x/tamrel-relay, three steps up
  // give <root>/Relay, whose rebuilt program path would hold "Relay" twice, so the guess is
  // dropped.
  const Case cases[] = {
      {"its own folder", relay.relay_executable, "", root},
      {"beside the machine service", api.service_bin_dir / "tamrel-relay", "", root},
      {"a configuration at the relay's place", "/opt/build/tamrel-relay",
       relay.config_file.string(), root},
      {"the same, not yet normal", "/opt/build/tamrel-relay",
       "/srv/chosen/Tamrel/Relay/state/./Tamrel/config/relay-service.json", root},
      {"the machine service's configuration", "/opt/build/tamrel-relay", api.config_file.string(),
       platform::machine_root()},
      {"a program one folder too deep", relay.relay_executable.parent_path() / "x" / "tamrel-relay",
       "", platform::machine_root()},
      {"nothing to go by", "/opt/build/tamrel-relay", "", platform::machine_root()},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_machine_root(c.program, c.config), c.root) << c.what;
}

// Starts the built relay with its folders under `dir`. The server is a local of each test body and
// so is destroyed before the fixture removes the folder.
class RelayHostServing : public ::testing::Test {
 protected:
  TempDir dir;

  std::unique_ptr<testing::ServerProcess> relay(std::vector<std::string> words) {
    testing::ServerProcessOptions options;
    options.argv = {built_program("tamrel-relay").string()};
    options.argv.insert(options.argv.end(), words.begin(), words.end());
    // The three variables keep state, configuration and machine root inside `dir`, away from those
    // of the user who runs the tests.
    options.environment = {{"LOCALAPPDATA", (dir / "state").string()},
                           {"XDG_CONFIG_HOME", (dir / "config").string()},
                           {"PROGRAMDATA", (dir / "machine").string()}};
    // The relay prints this text when it serves; the tests wait for it before they send a request.
    options.ready_text = "Press Ctrl+C to stop.";
    options.output_dir = dir.path();
    options.name = "relay";
    return std::make_unique<testing::ServerProcess>(options);
  }
};

TEST_F(RelayHostServing, ServesOnTheLoopbackPortItWasGiven) {
  const std::uint16_t port = platform::free_loopback_port();
  // Port 0 means that none was found, which says nothing about the relay, so the test is skipped
  // rather than failed.
  if (port == 0) GTEST_SKIP() << "no free loopback port";
  auto server = relay({"serve", "--port", std::to_string(port)});
  // An ASSERT, as the checks below need a running server; describe() adds what is known of the
  // process to the failure.
  ASSERT_TRUE(server->ready()) << server->describe();
  EXPECT_NE(server->standard_output().find("Endpoint: http://127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  testing::CurlResult health =
      testing::run_curl({"http://127.0.0.1:" + std::to_string(port) + "/v1/health"});
  EXPECT_EQ(health.status, 200) << health.output;
}

TEST_F(RelayHostServing, CompletesATlsHandshakeWithTheTestCa) {
  // The same folder that the fixture passes as XDG_CONFIG_HOME. The certificate has to be in the
  // "MY" store there before the relay starts, because the command line names it by thumbprint
  // alone.
  testing::TrustedLoopbackPki pki(dir / "config");
  testing::install_certificate(testing::user_store_dir(dir / "config", "MY"), "server", pki.server,
                               true);
  write_file(dir / "ca.pem", pki.ca.certificate_pem());
  const std::uint16_t port = platform::free_loopback_port();
  if (port == 0) GTEST_SKIP() << "no free loopback port";
  auto server = relay(
      {"serve", "--port", std::to_string(port), "--tls-cert-thumbprint", pki.server.thumbprint()});
  ASSERT_TRUE(server->ready()) << server->describe();
  // `-verify_return_error` ends the handshake on a bad chain instead of going on, and `-brief`
  // prints the summary that holds the "Verification" line.
  BoundedProcessResult handshake = run_process(
      "openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                  (dir / "ca.pem").string(), "-verify_return_error", "-brief"});
  EXPECT_NE(handshake.output.find("Verification: OK"), std::string::npos) << handshake.output;
  // Beyond the chain, curl checks that the certificate covers the address, so it must be valid for
  // 127.0.0.1.
  testing::CurlResult health =
      testing::run_curl({"--cacert", (dir / "ca.pem").string(),
                         "https://127.0.0.1:" + std::to_string(port) + "/v1/health"});
  EXPECT_EQ(health.status, 200) << health.output;
}

// Started by the built-in manager (no home folder, no console), the relay runs with a state of its
// own under "Relay" and reports and logs as the machine service does.
TEST_F(RelayHostServing, UnderTheBuiltInServiceManagerItRunsReportsAndStops) {
  const std::uint16_t port = platform::free_loopback_port();
  if (port == 0) GTEST_SKIP() << "no free loopback port";
  ScopedEnv machine{"PROGRAMDATA", (dir / "machine").string()};
  // With systemd reported absent and elevation reported present, the built-in manager is used and
  // the test needs no root.
  platform::testing::ScopedSystemdPresence no_systemd{false};
  platform::testing::ScopedElevation root{true};
  // Built after PROGRAMDATA is set, since machine_root() depends on it.
  const ServiceLayout layout = relay_service_layout(platform::machine_root());
  fs::create_directories(layout.relay_executable.parent_path());
  // Copied to Relay/bin because the command below has no `--config`: the relay can then tell its
  // machine root from its own place, and its log lands where this test looks.
  fs::copy_file(built_program("tamrel-relay"), layout.relay_executable);
  platform::ServiceConfig config;
  config.name = "TamrelRelayTest";
  config.display_name = "Relay";
  config.command = {
      layout.relay_executable.string(), "serve", "--port", std::to_string(port), "--pairing-code",
      "tpc-11111111-22222222-33333333"};
  ASSERT_EQ(platform::create_service(config), 0);
  ASSERT_EQ(platform::start_service(config.name), 0);
  // A failed query is reported as a test failure, yet still returns a default status, so the
  // polling loop goes on.
  const auto state = [&config] {
    platform::ServiceStatus status;
    EXPECT_EQ(platform::query_service(config.name, status), 0);
    return status;
  };
  // Waits at most 2000 * 10 ms, about 20 seconds, apart from the time of the queries.
  for (int i = 0; i < 2000 && state().state != platform::ServiceState::running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(state().state, platform::ServiceState::running)
      << testing::read_file(layout.logs_dir / "service-host.log");
  testing::CurlResult health =
      testing::run_curl({"http://127.0.0.1:" + std::to_string(port) + "/v1/health"});
  EXPECT_EQ(health.status, 200) << health.output;
  // Finding the event in this file also shows that the host took the relay's layout and not the
  // machine service's.
  EXPECT_NE(testing::read_file(layout.logs_dir / "service-host.log")
                .find("event=service_running error_code=0"),
            std::string::npos);

  // There is no polling after the stop: the service must have ended by the time the call returns,
  // and a requested stop has to count as a clean exit with code 0.
  ASSERT_EQ(platform::stop_service(config.name), 0);
  EXPECT_EQ(state().state, platform::ServiceState::stopped);
  EXPECT_EQ(state().exit_code, 0u);
}

}  // namespace
}  // namespace tamrel
