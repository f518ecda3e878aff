/*
 * Runs the service functions against two back-ends: a built-in manager that keeps its records as
 * files in services_dir(), and systemd driven through systemctl. Scoped overrides choose the
 * back-end, the elevation that the functions see and the machine folder, so they must be in place
 * before the first service call and stay alive until the last. The tests then edit the stored
 * files or their permissions between calls and check the codes and the refusal text that come
 * back. On the systemd side a fake systemctl logs its calls, while a small parser turns ExecStart
 * back into words to compare both back-ends.
 */
#include "platform/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/process_run.h"
#include "platform/env_paths.h"
#include "platform/process.h"
#include "platform/testing/platform_overrides.h"
#include "support/temp_dir.h"

namespace tamrel::platform {
namespace {

using tamrel::testing::fixture_program;
using tamrel::testing::read_file;
using tamrel::testing::ScopedEnv;
using tamrel::testing::TempDir;
using tamrel::testing::write_file;

// Builds a definition with an automatic start type. The systemd test relies on it: it expects an
// "enable" call and a WantedBy line for a service made here.
ServiceConfig config(const std::string& name, std::vector<std::string> command) {
  ServiceConfig c;
  c.name = name;
  c.display_name = "Test Service";
  c.command = std::move(command);
  c.start_type = ServiceStartType::automatic;
  return c;
}

// A failed query marks the test as failed but does not end it, and the default status is returned.
// Calls that should fail must therefore use query_service directly.
ServiceStatus query(const std::string& name) {
  ServiceStatus status;
  EXPECT_EQ(query_service(name, status), 0);
  return status;
}

// Polls (bounded) until the service reports the state.
bool wait_for_state(const std::string& name, ServiceState state) {
  // 500 tries with 10 ms between them give about five seconds. A query that fails counts as "not
  // yet" and is tried again, without failing the test as query() would.
  for (int i = 0; i < 500; ++i) {
    ServiceStatus status;
    if (query_service(name, status) == 0 && status.state == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Holds the surroundings of the built-in manager. Member order matters: `machine` takes its value
// from `dir`, so `dir` is built first, and because members go in reverse order the folder outlives
// the overrides.
class BuiltinServices : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv machine{"PROGRAMDATA", dir.path().string()};
  testing::ScopedSystemdPresence no_systemd{false};
  testing::ScopedElevation root{true};
};

// Walks one service from creation to removal. At each stage it also makes the call that does not
// fit the current state, such as stopping a stopped service, and expects the specific code for it.
TEST_F(BuiltinServices, LifecycleOfAServiceThatStopsOnRequest) {
  const std::string program = fixture_program("test_service").string();
  ServiceConfig c = config("Svc", {program, "run"});
  ASSERT_EQ(create_service(c), 0);
  // The same definition again is refused, not taken as an update; updates go through
  // change_service below.
  EXPECT_EQ(create_service(c), kServiceExists);
  EXPECT_EQ(query("Svc").state, ServiceState::stopped);
  EXPECT_EQ(stop_service("Svc"), kServiceNotActive);

  EXPECT_EQ(set_service_description("Svc", "what it does"), 0);
  // Looks in the definition file itself, which shows that the description was stored under the
  // service's name.
  EXPECT_NE(read_file(services_dir() / "Svc.json").find("what it does"), std::string::npos);
  c.display_name = "Renamed";
  EXPECT_EQ(change_service(c), 0);

  ASSERT_EQ(start_service("Svc"), 0);
  // A start that returned 0 is not taken to mean that the service is up, so the state is polled
  // before the pid is read and the second start is tried.
  ASSERT_TRUE(wait_for_state("Svc", ServiceState::running));
  EXPECT_NE(query("Svc").pid, 0);
  EXPECT_EQ(start_service("Svc"), kServiceAlreadyRunning);
  // Started with a clean environment that names its status file, in "/".
  EXPECT_EQ(stop_service("Svc"), 0);
  // Queried once without polling: the stopped state must be visible as soon as stop_service has
  // returned.
  ServiceStatus stopped = query("Svc");
  EXPECT_EQ(stopped.state, ServiceState::stopped);
  // A stop on request leaves exit code 0, in contrast to the aborted code expected in the next
  // test for a service that ends by itself.
  EXPECT_EQ(stopped.exit_code, 0u);

  EXPECT_EQ(remove_service("Svc"), 0);
  EXPECT_EQ(remove_service("Svc"), kServiceDoesNotExist);
  // Calls query_service directly, since the query() helper would count the expected error as a
  // failure.
  ServiceStatus none;
  EXPECT_EQ(query_service("Svc", none), kServiceDoesNotExist);
  EXPECT_EQ(start_service("Svc"), kServiceDoesNotExist);
}

// Covers two ways to lose a service process: it ends without being asked to, or its recorded pid
// is now held by something else. Both must read as stopped with kServiceProcessAborted, so a
// caller can tell them from an orderly stop.
TEST_F(BuiltinServices, AServiceThatDiesOrWhosePidWasReusedReadsAborted) {
  ASSERT_EQ(create_service(config("Dies", {fixture_program("test_service").string(), "die"})), 0);
  ASSERT_EQ(start_service("Dies"), 0);
  ASSERT_TRUE(wait_for_state("Dies", ServiceState::stopped));
  EXPECT_EQ(query("Dies").exit_code, static_cast<std::uint32_t>(kServiceProcessAborted));

  // A recorded pid that now belongs to another process: it is never signalled.
  ASSERT_EQ(create_service(config("Reused", {fixture_program("test_service").string(), "run"})), 0);
  // A live process that is not the service supplies the pid. Its three seconds leave time for the
  // checks below and still let it end by itself.
  SpawnRequest request;
  request.executable = "/bin/sleep";
  request.arguments = {"3"};
  request.environment = environment_entries();
  SpawnOutcome sleeper = spawn(request);
  ASSERT_GT(sleeper.pid, 0);
  const std::string pid_text = std::to_string(sleeper.pid);
  // The forged record joins the sleeper's pid to a start time of 1 ms and the fixture's path,
  // neither of which fits the sleeper. "Reused" was never started, so both of its runtime files
  // are written by hand.
  write_file(services_dir() / "Reused.pid", "{\"pid\":" + pid_text +
                                                ",\"start_time_ms\":1,\"executable\":\"" +
                                                fixture_program("test_service").string() + "\"}\n");
  // The status file claims "running", so the stopped state expected below cannot come from that
  // file; it has to come from comparing the pid record with the live process.
  ServiceStatus running;
  running.state = ServiceState::running;
  write_file(services_dir() / "Reused.status", service_status_json(running));
  ServiceStatus reused = query("Reused");
  EXPECT_EQ(reused.state, ServiceState::stopped);
  EXPECT_EQ(reused.exit_code, static_cast<std::uint32_t>(kServiceProcessAborted));
  EXPECT_EQ(stop_service("Reused"), kServiceNotActive);
  // Waits for the sleeper to end. Exit code 0 means that it slept its full three seconds, which a
  // stop signal from the calls above would have prevented.
  EXPECT_EQ(reap(sleeper.pid, true), 0) << "the sleeper was signalled";
}

// The boot time behind a start time in milliseconds may move by a second while a service runs:
// the service is known by its start in clock ticks, which does not move; a record with other
// ticks names another process.
TEST_F(BuiltinServices, ARunningServiceIsKnownByItsStartTicks) {
  ASSERT_EQ(create_service(config("Drift", {fixture_program("test_service").string(), "run"})), 0);
  ASSERT_EQ(start_service("Drift"), 0);
  ASSERT_TRUE(wait_for_state("Drift", ServiceState::running));
  const std::filesystem::path pid_file = services_dir() / "Drift.pid";
  nlohmann::json record = nlohmann::json::parse(read_file(pid_file));
  // The default of 0 makes a record without the field fail this assertion instead of throwing.
  ASSERT_GT(record.value("start_ticks", std::uint64_t{0}), 0u);
  // Moves just the millisecond time back by one second. The ticks stay as recorded, so the service
  // must still be recognised and reported as running.
  record["start_time_ms"] = record["start_time_ms"].get<std::uint64_t>() - 1000;
  write_file(pid_file, record.dump() + "\n");
  EXPECT_NE(query("Drift").pid, 0);
  EXPECT_EQ(query("Drift").state, ServiceState::running);

  nlohmann::json other = record;
  // One tick more is enough to name another process, although the pid and the other fields still
  // match; the query must then report pid 0.
  other["start_ticks"] = record["start_ticks"].get<std::uint64_t>() + 1;
  write_file(pid_file, other.dump() + "\n");
  EXPECT_EQ(query("Drift").pid, 0);
  // The matching record goes back before the stop. With the changed ticks the process would not be
  // recognised as the service and would be left running.
  write_file(pid_file, record.dump() + "\n");
  EXPECT_EQ(stop_service("Drift"), 0);
  ASSERT_TRUE(wait_for_state("Drift", ServiceState::stopped));
}

// Makes one link of the chain from machine root to definition writable, linked or foreign at a
// time. Each time the service must be refused with a reason that names that very path, and the
// chain is repaired before the next step.
TEST_F(BuiltinServices, ADatabaseAnotherUserCouldChangeIsNeitherReadNorRun) {
  namespace fs = std::filesystem;
  // The service's command creates this file, so its absence shows that none of the refused starts
  // got as far as running the command.
  const fs::path marker = dir.path() / "ran";
  ASSERT_EQ(create_service(config("Svc", {"/bin/sh", "-c", "touch " + marker.string()})), 0);
  const fs::path record = services_dir() / "Svc.json";
  // `mode` is what the path is set to, and `reason` is the text expected after the path in the
  // refusal.
  struct Case {
    const char* name;
    fs::path path;
    fs::perms mode;
    std::string reason;
  };
  // The modes differ on purpose: 0777 on the folder, 0770 on the machine root and 0606 on the
  // definition. Group write alone and others' write alone must each be enough for a refusal.
  const Case cases[] = {
      {"the database folder", services_dir(), fs::perms::all, " is writable by group or others"},
      {"the machine root", machine_root(), fs::perms::owner_all | fs::perms::group_all,
       " is writable by group or others"},
      {"a definition", record,
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
           fs::perms::others_write,
       " is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old permissions come back at the end of the round. Otherwise a path from an earlier case
    // could be the one refused, and the reason would name the wrong path.
    const fs::perms before = fs::symlink_status(c.path).permissions();
    fs::permissions(c.path, c.mode);
    EXPECT_EQ(start_service("Svc"), kServiceUntrustedDatabase);
    EXPECT_EQ(last_service_refusal(), c.path.string() + c.reason);
    ServiceStatus status;
    EXPECT_EQ(query_service("Svc", status), kServiceUntrustedDatabase);
    // A folder above every definition spoils them all.
    if (c.path != record) {
      // With an open folder even a new, unrelated service is refused. The definition case is left
      // out because there just one file is at fault, not the folder that would take the new one.
      EXPECT_EQ(create_service(config("Other", {"/bin/true"})), kServiceUntrustedDatabase);
    }
    fs::permissions(c.path, before);
  }
  {
    SCOPED_TRACE("a definition that is a link");
    // The real definition moves away and a link to it takes its place. Its content is unchanged,
    // so the link itself is the sole ground for the refusal.
    fs::rename(record, dir.path() / "planted.json");
    fs::create_symlink(dir.path() / "planted.json", record);
    EXPECT_EQ(start_service("Svc"), kServiceUntrustedDatabase);
    EXPECT_EQ(last_service_refusal(), record.string() + " is a symbolic link");
    // Removes the link first and then moves the real file back, as the start at the end of the
    // test needs it.
    fs::remove(record);
    fs::rename(dir.path() / "planted.json", record);
  }
  // Giving a folder to another user takes real root rights, which the elevation override does not
  // grant. Without them this block alone is skipped.
  if (::geteuid() == 0) {
    SCOPED_TRACE("a machine root another user owns");
    ASSERT_EQ(::chown(machine_root().c_str(), 54321, 54321), 0);
    EXPECT_EQ(start_service("Svc"), kServiceUntrustedDatabase);
    EXPECT_EQ(last_service_refusal(), machine_root().string() + " is owned by uid 54321, not root");
    // Ownership must return to root here, or the start below would be refused as well.
    ASSERT_EQ(::chown(machine_root().c_str(), 0, 0), 0);
  }
  EXPECT_FALSE(fs::exists(marker));
  // The same definition runs once the chain is root's again.
  ASSERT_EQ(start_service("Svc"), 0);
  // A successful start clears the text left by the last refusal.
  EXPECT_EQ(last_service_refusal(), "");
  // The shell may create the marker some time after start_service has returned, so this waits up
  // to about five seconds.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
}

// Root runs a program only when no other user could have put it there: the file, every folder
// above it, and whatever a link leads to. A definition written before the program was replaced
// is refused at start as well.
TEST_F(BuiltinServices, AProgramAnotherUserCouldReplaceIsNeitherInstalledNorRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a program to another user";
  namespace fs = std::filesystem;
  const fs::path marker = dir.path() / "ran";
  // `bin` lies below the machine root and `open` outside it with mode 0777. The cases combine the
  // two to separate a bad file from a bad folder above it.
  const fs::path bin = machine_root() / "Service" / "bin";
  const fs::path open = dir.path() / "open";
  fs::create_directories(bin);
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  // Writes a script that creates the marker, so one that runs leaves a trace. The chmod sets the
  // exact mode whatever the umask, and the returned path lets the call stand inside the case
  // table.
  const auto program = [&marker](const fs::path& path, mode_t mode,
                                 const std::string& interpreter = "#!/bin/sh") {
    write_file(path, interpreter + "\ntouch " + marker.string() + "\n");
    ::chmod(path.c_str(), mode);
    return path;
  };
  // Blanks before the interpreter and an argument after it, as the kernel takes them.
  const fs::path safe = program(bin / "tamrel-safe", 0755, "#! /bin/sh -e");
  // Installed before the bad programs exist. Starting it at the end shows that the refusals are
  // aimed at those programs and not at the folder they share.
  ASSERT_EQ(create_service(config("Safe", {safe.string(), "run"})), 0);

  const fs::path foreign = program(bin / "tamrel-foreign", 0755);
  // The mode stays 0755, so the owner is the only thing wrong with this program.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const fs::path linked = bin / "tamrel-linked";
  // The target is the accepted script, so the refusal must come from the link itself, which sits
  // below the machine root.
  fs::create_symlink(safe, linked);
  // Outside the machine root a link is allowed; what it leads to is not.
  const fs::path leads_out = dir.path() / "tamrel-leads-out";
  fs::create_symlink(program(open / "target", 0755), leads_out);
  const fs::path open_shell = open / "sh";
  // copy_file follows links, so this is a regular file even where /bin/sh is a link. What spoils
  // it is the open folder around it.
  fs::copy_file("/bin/sh", open_shell);
  // Root's own, safe in itself, but run by the open shell.
  const fs::path wrapper = program(bin / "tamrel-wrapper", 0755, "#!" + open_shell.string());
  // Unlike in the test above, `reason` is the whole expected text, because the path at fault is
  // often not the program's own.
  struct Case {
    const char* name;
    fs::path program;
    std::string reason;
  };
  // Filling the table also creates the remaining scripts. Reasons nest with the interpreter chain:
  // tamrel-via-wrapper names the wrapper as its interpreter, then the wrapper's interpreter
  // open/sh, and last the open folder as the cause.
  const Case cases[] = {
      {"a program others may write", program(bin / "tamrel-api-service", 0777),
       (bin / "tamrel-api-service").string() + " is writable by group or others"},
      {"a program of another user", foreign, foreign.string() + " is owned by uid 65534, not root"},
      {"a program in an open folder", program(open / "tamrel-api-service", 0755),
       open.string() + " is writable by group or others"},
      {"a link to a program", linked, linked.string() + " is a symbolic link"},
      {"a link that leads into an open folder", leads_out,
       open.string() + " is writable by group or others"},
      // Root's own script, run by an interpreter that another user could replace.
      {"a script whose interpreter lies in an open folder",
       program(bin / "tamrel-open-shell", 0755, "#!" + open_shell.string() + " -e"),
       "the interpreter " + open_shell.string() + " of " + (bin / "tamrel-open-shell").string() +
           ": " + open.string() + " is writable by group or others"},
      {"a script whose interpreter is a script with an open interpreter",
       program(bin / "tamrel-via-wrapper", 0755, "#!" + wrapper.string()),
       "the interpreter " + wrapper.string() + " of " + (bin / "tamrel-via-wrapper").string() +
           ": the interpreter " + open_shell.string() + " of " + wrapper.string() + ": " +
           open.string() + " is writable by group or others"},
      {"a script whose interpreter is named relatively",
       program(bin / "tamrel-relative", 0755, "#!sh"),
       "the interpreter sh of " + (bin / "tamrel-relative").string() +
           ": sh is not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every program is tried twice, first through create_service and then through a definition
    // written straight to the database, which passes by the check at creation.
    EXPECT_EQ(create_service(config("Unsafe", {c.program.string(), "run"})),
              kServiceUntrustedDatabase);
    EXPECT_EQ(last_service_refusal(), c.reason);
    // Defined while it was still safe, replaced since.
    write_file(services_dir() / "Replaced.json",
               nlohmann::json({{"name", "Replaced"},
                               {"display_name", "Replaced"},
                               {"command", {c.program.string(), "run"}},
                               {"start_type", "demand"}})
                   .dump());
    // The same reason as at creation shows that the start looks at the program anew and does not
    // rely on an earlier check.
    EXPECT_EQ(start_service("Replaced"), kServiceUntrustedDatabase);
    EXPECT_EQ(last_service_refusal(), c.reason);
  }
  // A refused creation must leave no definition behind that a later start could pick up.
  EXPECT_FALSE(fs::exists(services_dir() / "Unsafe.json"));
  // Has to come before "Safe" is started, since that script creates the same marker.
  EXPECT_FALSE(fs::exists(marker));

  // The program only root can change runs.
  ASSERT_EQ(start_service("Safe"), 0);
  for (int i = 0; i < 500 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
}

// The bad name is tried while elevated, so the refusal is about the name; a valid name is then
// tried without elevation, so the refusal is about the rights.
TEST_F(BuiltinServices, NotRootIsAccessDeniedAndNamesCannotLeaveTheDatabase) {
  EXPECT_EQ(create_service(config("../escape", {"/bin/true"})), kServiceInvalidName);
  // Joined unchecked to a folder directly below "Tamrel", the name "../escape" would put its file
  // here.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Tamrel" / "escape.json"));
  // Overrides the fixture's elevation for the rest of this test.
  testing::ScopedElevation user{false};
  EXPECT_EQ(create_service(config("Svc", {"/bin/true"})), kServiceAccessDenied);
  EXPECT_EQ(start_service("Svc"), kServiceAccessDenied);
  EXPECT_EQ(stop_service("Svc"), kServiceAccessDenied);
  EXPECT_EQ(remove_service("Svc"), kServiceAccessDenied);
  // Neither the bad name nor the denied calls may create the database folder.
  EXPECT_FALSE(std::filesystem::exists(services_dir()));
}

// A fake systemctl first on PATH: records every call in dir/calls and answers "show" from
// dir/show.
void install_fake_systemctl(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "bin");
  // Each call adds its arguments as one line. Just "show" prints something; other commands print
  // nothing and exit with 0, so they count as successful.
  write_file(dir / "bin" / "systemctl", "#!/bin/sh\necho \"$@\" >> " + (dir / "calls").string() +
                                            "\nif [ \"$1\" = show ]; then cat " +
                                            (dir / "show").string() + "; fi\n");
  std::filesystem::permissions(dir / "bin" / "systemctl", std::filesystem::perms::owner_all);
  // The first answer describes an inactive unit. Tests overwrite this file to move the pretended
  // service into another state.
  write_file(dir / "show", "ActiveState=inactive\nSubState=dead\nExecMainStatus=0\nMainPID=0\n");
}

// Does not use the fixture, which would select the built-in manager. States come from the fake's
// "show" file, and the log of calls is compared at the end, so an added or dropped service call
// above also changes the expected log.
TEST(SystemdServices, UnitsAreWrittenAndDrivenThroughSystemctl) {
  TempDir dir;
  ScopedEnv machine{"PROGRAMDATA", (dir / "machine").string()};
  testing::ScopedElevation root{true};
  testing::ScopedSystemdPresence systemd{true, dir / "units"};
  install_fake_systemctl(dir.path());
  // The fake comes first, but the system folders stay on PATH because its script needs `cat`.
  ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};

  // The blank, quotes, dollar and percent sign each have a meaning in a unit file, so they must be
  // escaped to reach the program unchanged.
  ServiceConfig c = config("Svc", {"/opt/tamrel bin/tamrel", "api", "serve", "--config",
                                   "/var/lib/Tamrel/a \"b\" $HOME%.json"});
  ASSERT_EQ(create_service(c), 0);
  EXPECT_EQ(create_service(c), kServiceExists);
  const std::string unit = read_file(dir / "units" / "Svc.service");
  // The last argument, a "b" $HOME%.json, must come out with a backslash before each inner quote,
  // the dollar doubled and the percent sign doubled.
  EXPECT_NE(unit.find("ExecStart=\"/opt/tamrel bin/tamrel\" \"api\" \"serve\" \"--config\" "
                      "\"/var/lib/Tamrel/a \\\"b\\\" $$HOME%%.json\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Type=notify"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
  EXPECT_EQ(set_service_description("Svc", "the API"), 0);
  // Takes the first unit from ExecStart to its end and looks for it in the rewritten one: a new
  // description must leave the command and what follows it as they were.
  EXPECT_NE(read_file(dir / "units" / "Svc.service").find(unit.substr(unit.find("ExecStart="))),
            std::string::npos);

  // The fake still answers "inactive", so this ends after one "show" and sends no "stop", as the
  // log below confirms.
  EXPECT_EQ(stop_service("Svc"), kServiceNotActive);
  EXPECT_EQ(start_service("Svc"), 0);
  write_file(dir / "show", "ActiveState=active\nSubState=running\nExecMainStatus=0\nMainPID=42\n");
  ServiceStatus running = query("Svc");
  EXPECT_EQ(running.state, ServiceState::running);
  EXPECT_EQ(running.pid, 42);
  EXPECT_EQ(start_service("Svc"), kServiceAlreadyRunning);
  EXPECT_EQ(stop_service("Svc"), 0);
  // A failed unit whose main status is 0 must not read as a clean end, so the aborted code is
  // expected instead of 0.
  write_file(dir / "show", "ActiveState=failed\nSubState=failed\nExecMainStatus=0\nMainPID=0\n");
  EXPECT_EQ(query("Svc").exit_code, static_cast<std::uint32_t>(kServiceProcessAborted));
  EXPECT_EQ(remove_service("Svc"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "units" / "Svc.service"));

  // The log follows the calls in order. Creating and describing each give a reload and an enable,
  // while the refused second creation gives nothing. Each start, stop or query asks "show" first,
  // and "start" or "stop" follows only where the state allowed it. Removal disables, stops and
  // reloads.
  EXPECT_EQ(read_file(dir / "calls"),
            "daemon-reload\nenable Svc.service\ndaemon-reload\nenable Svc.service\n"
            "show -p ActiveState,SubState,ExecMainStatus,MainPID Svc.service\n"
            "show -p ActiveState,SubState,ExecMainStatus,MainPID Svc.service\n"
            "start Svc.service\n"
            "show -p ActiveState,SubState,ExecMainStatus,MainPID Svc.service\n"
            "show -p ActiveState,SubState,ExecMainStatus,MainPID Svc.service\n"
            "show -p ActiveState,SubState,ExecMainStatus,MainPID Svc.service\n"
            "stop Svc.service\n"
            "show -p ActiveState,SubState,ExecMainStatus,MainPID Svc.service\n"
            "disable Svc.service\nstop Svc.service\ndaemon-reload\n");

  // Every unit passes systemd's own checks.
  ServiceConfig checked = config("check", {"/bin/echo", "a \"b\" $HOME%", "c\\d"});
  // Percent signs start specifiers in a description too, so this one checks their escaping outside
  // the command.
  checked.description = "50% of it";
  write_file(dir / "units" / "check.service", systemd_unit_text(checked));
  // Named by its full path, this is the real systemd tool and not a fake. It also looks for the
  // program, which is why the unit runs /bin/echo and not the /opt path used above.
  BoundedProcessResult verified = run_process(
      "/usr/bin/systemd-analyze", {"verify", (dir / "units" / "check.service").string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.output;
}

// The words of an ExecStart value as systemd makes them: specifiers first ("%%" is "%"), then
// the split at blanks outside quotes with the quotes removed and C escapes decoded, then
// variables ("$$" is "$"). Any other specifier, escape or variable gives nullopt: the unit would
// run something else than the list it was written from.
std::optional<std::vector<std::string>> systemd_exec_words(std::string_view value) {
  // First pass, over the whole value before it is split: "%%" becomes "%", and a single "%" before
  // anything else or at the end gives nullopt.
  std::string specified;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      specified += value[i];
    } else if (i + 1 < value.size() && value[i + 1] == '%') {
      specified += '%';
      ++i;
    } else {
      return std::nullopt;
    }
  }
  // Second pass: splits at blanks outside quotes. Quotes vanish from the word, but a pair with
  // nothing between them still yields an empty word.
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < specified.size()) {
    while (i < specified.size() && (specified[i] == ' ' || specified[i] == '\t')) ++i;
    // Without this, blanks at the end would add an empty word that was never written.
    if (i == specified.size()) break;
    std::string word;
    // Holds the quote character that is open, or 0 outside quotes. Only the same character closes
    // it, so in "it's" the apostrophe is kept as text.
    char quote = 0;
    for (; i < specified.size(); ++i) {
      const char c = specified[i];
      if (quote == 0 && (c == ' ' || c == '\t')) break;
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      } else if (c == '\\') {
        // Steps to the character after the backslash; a backslash at the very end has none and is
        // rejected.
        if (++i == specified.size()) return std::nullopt;
        const char e = specified[i];
        static const std::map<char, char> simple = {{'\\', '\\'}, {'"', '"'},  {'\'', '\''},
                                                    {'n', '\n'},  {'r', '\r'}, {'t', '\t'},
                                                    {'s', ' '}};
        if (simple.contains(e)) {
          word += simple.at(e);
        } else if (e == 'x' && i + 2 < specified.size()) {
          // Takes the two hex digits after the x, so \x41 becomes the single byte "A".
          word += static_cast<char>(std::stoi(specified.substr(i + 1, 2), nullptr, 16));
          // Leaves the index on the second digit, and the loop's own increment moves past it.
          i += 2;
        } else {
          return std::nullopt;
        }
      } else {
        word += c;
      }
    }
    // The value ended inside a quote, so the words cannot be told.
    if (quote != 0) return std::nullopt;
    // Third pass, on the finished word: "$$HOME" becomes "$HOME", while a lone "$" would start a
    // variable and gives nullopt. As the split is done, nothing here can create a new word.
    std::string expanded;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (word[k] != '$') {
        expanded += word[k];
      } else if (k + 1 < word.size() && word[k + 1] == '$') {
        expanded += '$';
        ++k;
      } else {
        return std::nullopt;
      }
    }
    words.push_back(expanded);
  }
  return words;
}

// The same command given to both back-ends: what systemd makes of the unit's ExecStart is the
// argument list the built-in manager would start.
TEST(SystemdServices, ExecStartRunsTheArgumentListOfTheBuiltInManager) {
  // Each word is a trap for quoting: an empty one, both kinds of quotes, variables, specifiers, a
  // trailing backslash, control characters, a lone ";" that systemd would read as a command
  // separator, and a literal \x41 that must not turn into "A".
  const std::vector<std::string> command = {"/bin/echo", "api",           "",
                                            "two words", "a \"b\" 'c'",   "$HOME ${X} $$ $",
                                            "%n %% %",   "back\\slash\\", "\\\"",
                                            "tab\there", "line\nfeed\r",  ";",
                                            "-",         "ünï",           "C:\\Program Files\\x41"};
  TempDir dir;
  ScopedEnv machine{"PROGRAMDATA", (dir / "machine").string()};
  testing::ScopedElevation root{true};
  std::vector<std::string> built_in;
  {
    // Lives in its own block, so this override is gone before the one that switches systemd on is
    // made.
    testing::ScopedSystemdPresence none{false};
    ASSERT_EQ(create_service(config("Svc", command)), 0);
    const nlohmann::json record = nlohmann::json::parse(read_file(services_dir() / "Svc.json"));
    built_in = record["command"].get<std::vector<std::string>>();
  }
  // The built-in record must hold the list unchanged, or the comparison with systemd below would
  // have a wrong base.
  EXPECT_EQ(built_in, command);

  testing::ScopedSystemdPresence systemd{true, dir / "units"};
  install_fake_systemctl(dir.path());
  ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
  // The same name can be created again, as the definition left by the built-in manager does not
  // count for systemd.
  ASSERT_EQ(create_service(config("Svc", command)), 0);
  // A description change rewrites the unit from the command it read back.
  ASSERT_EQ(set_service_description("Svc", "described"), 0);
  const std::string unit = read_file(dir / "units" / "Svc.service");
  // 11 is the length of "\nExecStart=", so `at` points at the first character of the value. The
  // leading newline ties the match to the start of a line.
  const std::size_t at = unit.find("\nExecStart=") + 11;
  // The value ends at the first raw newline. An argument's own newline that was not escaped would
  // cut it short and fail the comparison.
  const std::string exec_start = unit.substr(at, unit.find('\n', at) - at);
  // A nullopt from the parser never equals the list, so an unexpected specifier, escape or
  // variable fails here too.
  EXPECT_EQ(systemd_exec_words(exec_start), built_in) << exec_start;
  BoundedProcessResult verified =
      run_process("/usr/bin/systemd-analyze", {"verify", (dir / "units" / "Svc.service").string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.output;
}

}  // namespace
}  // namespace tamrel::platform
