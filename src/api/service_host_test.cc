/*
 * Runs the service host inside the test process: a fixture points the machine and user paths at a
 * temporary folder and overrides the platform's dispatcher, so that status reports and the forced
 * end land in vectors. A test starts the dispatcher on a second thread with a scripted server or
 * run_api_serve_for_service, waits for a reported state, sends controls, then compares the result,
 * the reports and the host log. The fixture's mutex guards the vectors; the scripted server has
 * its own. A datagram socket plays systemd's end of the notify protocol, and the last tests check
 * path rules without starting a service.
 */
#include "api/service_host.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/machine_service_state.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "platform/net.h"
#include "platform/testing/platform_overrides.h"
#include "support/temp_dir.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using platform::ServiceState;
using platform::ServiceStatus;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// A stand-in for the API server: says it listens, then waits for its stop token; it can be told
// to return a code at once, to throw, to keep running after the stop, or to ignore the stop until
// released.
struct FakeServer {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int code = 0;
  bool end_at_once = false;
  bool throws = false;
  bool ignores_stop = false;
  std::chrono::milliseconds after_stop{0};

  // The callback keeps a pointer to this object, which has to outlive the run. `throws` is tested
  // before `end_at_once`, and both leave before on_listening, so such a run does not get to
  // RUNNING.
  ServiceServeCallback callback() {
    return [this](const fs::path&, std::stop_token stop,
                  std::function<void(std::uint16_t)> on_listening) -> int {
      if (throws) throw std::runtime_error("server failed");
      if (end_at_once) return code;
      on_listening(0);
      // request_stop() runs this on the requesting thread, or the constructor runs it here when
      // the stop has already come; since it takes the mutex, it is registered before the lock
      // below. Notifying under the mutex keeps the wake-up from falling between the wait's test of
      // its condition and its sleep.
      std::stop_callback wake(stop, [this] {
        std::lock_guard inner(mutex);
        changed.notify_all();
      });
      std::unique_lock lock(mutex);
      if (ignores_stop) {
        changed.wait(lock, [this] { return released; });
      } else {
        changed.wait(lock, [&] { return stop.stop_requested(); });
      }
      // A stop callback in progress needs this mutex, and the destructor of `wake` waits for that
      // callback. Held through the sleep, the mutex would also block the thread that requests the
      // stop.
      lock.unlock();
      std::this_thread::sleep_for(after_stop);
      return code;
    };
  }

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

class ServiceHost : public ::testing::Test {
 protected:
  // The order of these members matters: the folder, then the variables that point into it, then
  // the layout computed from PROGRAMDATA, here with the machine root at dir / "machine" /
  // "Tamrel".
  TempDir dir;
  ScopedEnv machine{"PROGRAMDATA", (dir / "machine").string()};
  ScopedEnv local{"LOCALAPPDATA", (dir / "user").string()};
  ScopedEnv control{platform::kServiceControlVariable, std::nullopt};
  ScopedEnv notify{platform::kNotifySocketVariable, std::nullopt};
  ScopedEnv exe{"TAMREL_EXE", std::nullopt};
  ServiceLayout layout = machine_service_layout(platform::machine_root());

  std::mutex mutex;
  std::condition_variable reported;
  std::vector<ServiceStatus> reports;
  std::vector<std::uint32_t> terminations;
  FakeServer server;
  // Declared after everything its two functions use, so it is destroyed before them. The second
  // function takes the place of ending the process: it records the code and releases the server,
  // as a worker that ignores the stop would otherwise run on.
  std::unique_ptr<platform::testing::ScopedServiceDispatcher> dispatcher =
      std::make_unique<platform::testing::ScopedServiceDispatcher>(
          platform::ServiceDispatcherOverrides{[this](const ServiceStatus& status) {
                                                 std::lock_guard lock(mutex);
                                                 reports.push_back(status);
                                                 reported.notify_all();
                                               },
                                               [this](std::uint32_t code) {
                                                 {
                                                   std::lock_guard lock(mutex);
                                                   terminations.push_back(code);
                                                 }
                                                 server.release();
                                               }});

  ServiceHostOptions options() {
    ServiceHostOptions host;
    host.service_name = "TamrelApi";
    host.layout = layout;
    host.config_path = layout.config_file;
    host.initializer = initialize_service_state;
    // With the default of 250 ms a short stop would see hardly a pass; at 10 ms, an after_stop of
    // 60 ms leaves room for about six.
    host.stop_pass_interval = std::chrono::milliseconds(10);
    host.keep_standard_streams = true;
    return host;
  }

  // run_service_dispatcher blocks until the service has stopped, hence the second thread, which
  // gets its own copy of the options. The future of std::async waits in its destructor, so a test
  // has to bring the service to an end before letting it go.
  std::future<std::uint32_t> start(ServiceHostOptions host) {
    return std::async(std::launch::async,
                      [this, host] { return run_service_dispatcher(host, server.callback()); });
  }

  // Looks at the last report alone, so a state followed at once by another can be missed. It suits
  // a state the service stays in, such as RUNNING until a control is sent, and gives false after
  // 20 seconds.
  bool wait_for(ServiceState state) {
    std::unique_lock lock(mutex);
    return reported.wait_for(lock, std::chrono::seconds(20),
                             [&] { return !reports.empty() && reports.back().state == state; });
  }

  std::vector<ServiceStatus> taken() {
    std::lock_guard lock(mutex);
    return reports;
  }

  std::string host_log() { return read_file(layout.logs_dir / "service-host.log"); }
};

TEST_F(ServiceHost, StartsRunsAnswersControlsAndStopsCleanly) {
  server.after_stop = std::chrono::milliseconds(60);
  auto result = start(options());
  ASSERT_TRUE(wait_for(ServiceState::running));
  EXPECT_EQ(platform::send_service_control(platform::kServiceControlInterrogate), 0u);
  EXPECT_EQ(platform::send_service_control(platform::kServiceControlPause), 120u);
  EXPECT_EQ(platform::send_service_control(platform::kServiceControlStop), 0u);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0u);

  std::vector<ServiceStatus> seen = taken();
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen[0].state, ServiceState::start_pending);
  EXPECT_EQ(seen[0].check_point, 1u);
  EXPECT_EQ(seen[0].wait_hint, 5000u);
  EXPECT_EQ(seen[1].state, ServiceState::running);
  EXPECT_EQ(seen[1].check_point, 0u);
  EXPECT_EQ(seen[2].state, ServiceState::running);  // the interrogation
  // STOP_PENDING on the control and on every pass, the check point rising each time.
  std::uint32_t check_point = 0;
  std::size_t pending = 0;
  // Reports 0 to 2 are START_PENDING, RUNNING and the answer to the interrogation; the refused
  // pause added none, and the last is STOPPED. With seven reports, numbers 3, 4 and 5 are checked
  // here and must carry check points 1, 2 and 3.
  for (std::size_t i = 3; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].state, ServiceState::stop_pending);
    EXPECT_EQ(seen[i].check_point, ++check_point);
    ++pending;
  }
  EXPECT_GE(pending, 3u);
  EXPECT_EQ(seen.back().state, ServiceState::stopped);
  EXPECT_EQ(seen.back().exit_code, 0u);
  EXPECT_EQ(host_log(), "event=service_running error_code=0\n");
  // The process's per-user paths now lead into the service state.
  EXPECT_EQ(std::getenv("LOCALAPPDATA"), layout.service_state_dir.string());
  EXPECT_TRUE(fs::is_regular_file(layout.config_file));
  // Controls after the dispatcher returned find no service.
  EXPECT_EQ(platform::send_service_control(platform::kServiceControlStop), 6u);
}

TEST_F(ServiceHost, AnotherConfigurationFailsTheStartWith87) {
  ServiceHostOptions host = options();
  host.config_path = dir / "elsewhere" / "api-service.json";
  ::testing::internal::CaptureStderr();
  auto result = start(host);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The start fails before the worker has a result, so worker_result keeps its first value 1066,
  // which the dispatcher reads as 1. The 87 itself reaches the service manager in the STOPPED
  // report.
  EXPECT_EQ(result.get(), 1u);
  // Both the log and standard error name the step, the file and why.
  const std::string reason = "--config " + host.config_path.string() +
                             " is not the machine's configuration file " +
                             layout.config_file.string();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "TamrelApi: service initializer failed: " + reason + "\n");
  std::vector<ServiceStatus> seen = taken();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].state, ServiceState::start_pending);
  EXPECT_EQ(seen[1].state, ServiceState::stopped);
  EXPECT_EQ(seen[1].exit_code, 87u);
  EXPECT_EQ(host_log(),
            "event=service_initializer_failed error_code=87 reason=\"" + reason + "\"\n");
  EXPECT_FALSE(fs::exists(layout.config_file));
}

// Four ends without a stop request. Code 0 is reported as a clean STOPPED; 7 is reported as 1066
// while the dispatcher returns the 7; a worker code of 1066 comes back as 1, and an exception as
// 574.
TEST_F(ServiceHost, AWorkerThatEndsByItselfGivesItsResult) {
  struct Case {
    const char* what;
    int code;
    bool throws;
    std::uint32_t stopped_with;
    std::uint32_t result;
  };
  for (const Case& c :
       {Case{"ends with 0", 0, false, 0, 0}, Case{"ends with 7", 7, false, 1066, 7},
        Case{"ends with 1066", 1066, false, 1066, 1}, Case{"throws", 0, true, 1066, 574}}) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mutex);
      reports.clear();
    }
    server.end_at_once = true;
    server.code = c.code;
    server.throws = c.throws;
    auto result = start(options());
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), c.result);
    std::vector<ServiceStatus> seen = taken();
    ASSERT_EQ(seen.size(), 2u);  // never RUNNING: it never listened
    EXPECT_EQ(seen[1].state, ServiceState::stopped);
    EXPECT_EQ(seen[1].exit_code, c.stopped_with);
  }
}

TEST_F(ServiceHost, ADamagedConfigurationStopsTheStartAndTheLogSaysWhy) {
  const std::string path = layout.config_file.string();
  const std::string not_object = "API service config is not a JSON object: " + path;
  // A port another listener holds.
  platform::Socket taken_port;
  // Port 0 lets the kernel choose a free port. The socket stays open until the test ends, so the
  // case "a port in use" meets a port that is really held.
  ASSERT_TRUE(platform::listen_tcp_ipv4("127.0.0.1", 0, 4, false, taken_port).ok());
  const std::string busy = std::to_string(platform::socket_local_port(taken_port));
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"truncated", R"({"host": "127.0.0.1", "port": "376)", not_object},
      {"empty", "", "API service config is empty: " + path},
      {"white space", " \n", "API service config is empty: " + path},
      {"not JSON", "host=127.0.0.1\n", not_object},
      {"an array", R"(["127.0.0.1", "37661"])", not_object},
      {"a port that is no number", R"({"port": "abc"})",
       "port must be a number from 1 to 65535: abc"},
      {"a port out of range", R"({"port": "99999"})",
       "port must be a number from 1 to 65535: 99999"},
      {"a port in use", R"({"port": ")" + busy + R"("})",
       "could not listen on 127.0.0.1:" + busy + ": address already in use (errno 98)"},
      {"a damaged sealed code", R"({"pairing_code": "dpapi-machine-v1:AAAA"})",
       "could not unprotect API pairing secret"},
      {"every address without TLS", R"({"host": "0.0.0.0", "public_bind": true})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is appended to, so a line from an earlier case could otherwise decide the checks
    // below.
    fs::remove_all(layout.logs_dir);
    {
      std::lock_guard lock(mutex);
      reports.clear();
    }
    fs::create_directories(layout.config_file.parent_path());
    testing::write_file(layout.config_file, c.text);
    fs::permissions(layout.config_file, fs::perms::owner_read | fs::perms::owner_write);
    auto result = std::async(std::launch::async, [this] {
      return run_service_dispatcher(options(), run_api_serve_for_service);
    });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), kUnhandledException);
    std::vector<ServiceStatus> seen = taken();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, ServiceState::stopped);
    EXPECT_EQ(seen.back().exit_code, kServiceSpecificError);
    for (const ServiceStatus& status : seen) EXPECT_NE(status.state, ServiceState::running);
    const std::string log = host_log();
    const std::string line =
        "event=service_worker_failed error_code=574 config=\"" + json_escape(path) + "\" reason=\"";
    // The searched text has no closing quote, so `reason` needs to be just the start of the logged
    // one. The empty reason of the last case asks for no more than the event, the code and the
    // file.
    EXPECT_NE(log.find(line + json_escape(c.reason)), std::string::npos) << log;
    EXPECT_EQ(log.find("event=service_running"), std::string::npos) << log;
    // The file is left as it was found, for whoever mends it.
    EXPECT_EQ(read_file(layout.config_file), c.text);
  }
}

// The link's target is not JSON. Had it been read, the worker would have failed with 574 as in the
// test above; instead preparing the state fails with EACCES, 13 on Linux, and the dispatcher
// returns 1.
TEST_F(ServiceHost, ALinkWhereTheConfigurationBelongsIsRefusedBeforeItIsRead) {
  fs::create_directories(layout.config_file.parent_path());
  testing::write_file(dir / "elsewhere", "not JSON");
  fs::create_symlink(dir / "elsewhere", layout.config_file);
  auto result = std::async(std::launch::async, [this] {
    return run_service_dispatcher(options(), run_api_serve_for_service);
  });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), 1u);
  std::vector<ServiceStatus> seen = taken();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, ServiceState::stopped);
  EXPECT_EQ(seen.back().exit_code, static_cast<std::uint32_t>(EACCES));
  EXPECT_NE(host_log().find("event=machine_state_initialization_failed error_code=13 "
                            "reason=\"machine service path is not safe: " +
                            json_escape(layout.config_file.string()) + " is a symbolic link\""),
            std::string::npos)
      << host_log();
}

TEST_F(ServiceHost, AWorkerThatIgnoresTheStopMeetsTheForcedEnd) {
  server.ignores_stop = true;
  ServiceHostOptions host = options();
  // The default bound of 30 seconds would outlast the 20 seconds this test waits for the result.
  host.stop_bound = std::chrono::milliseconds(100);
  auto result = start(host);
  ASSERT_TRUE(wait_for(ServiceState::running));
  EXPECT_EQ(platform::send_service_control(platform::kServiceControlShutdown), 0u);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  result.get();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(terminations, std::vector<std::uint32_t>{1460});
  }
  bool stopped_1460 = false;
  // The overridden end returns, so the service code goes on and may report again; the 1460 is
  // therefore looked for in all reports, not just the last.
  for (const ServiceStatus& status : taken())
    stopped_1460 |= status.state == ServiceState::stopped && status.exit_code == 1460;
  EXPECT_TRUE(stopped_1460);
  EXPECT_EQ(host_log(),
            "event=service_running error_code=0\nevent=worker_stop_timed_out error_code=1460\n");
  const std::string events = read_file(layout.logs_dir / "system-events.jsonl");
  ASSERT_EQ(std::count(events.begin(), events.end(), '\n'), 1);
  nlohmann::json entry = nlohmann::json::parse(events);
  EXPECT_EQ(entry["source"], "TamrelApi");
  EXPECT_EQ(entry["type"], "error");
  EXPECT_EQ(entry["event_id"], 1460);
  EXPECT_EQ(entry["text"], kWorkerStopTimedOutText);
}

TEST_F(ServiceHost, WithoutAServiceManagerTheDispatcherRefusesAtOnce) {
  // Without the override, and with the control and notify variables unset by the fixture, nothing
  // marks the process as started by a service manager. A missing callback or name still gives 87
  // and not 1063, so the arguments are checked first.
  dispatcher.reset();
  EXPECT_EQ(run_service_dispatcher(options(), server.callback()), 1063u);
  EXPECT_FALSE(fs::exists(layout.logs_dir));
  EXPECT_EQ(run_service_dispatcher(options(), nullptr), 87u);
  ServiceHostOptions unnamed = options();
  unnamed.service_name.clear();
  EXPECT_EQ(run_service_dispatcher(unnamed, server.callback()), 87u);
}

// systemd's side: a datagram socket of the test stands for the notify socket, and the kernel
// tells which process sent each datagram.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // SO_PASSCRED makes the kernel add the sender's process id to what recvmsg returns. It is set
    // before the bind, so it holds from the first datagram.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address.sun_path);
    // The length covers exactly the name, because an abstract address consists of all bytes within
    // the length and trailing zeros would make it a different one. "@abc" has 4 bytes and becomes
    // a zero byte followed by "abc".
    socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') address.sun_path[0] = '\0';
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    // Read as they come: the kernel queues only a few datagrams, and a loaded machine makes the
    // service report its start-up progress more often than that.
    if (bound_) reader_ = std::thread([this] { collect(); });
  }
  ~NotifySocket() {
    // The reader is joined before the descriptor is closed, or it could poll a number that is
    // already in use for something else.
    stop();
    ::close(fd_);
  }
  bool bound() const { return bound_; }

  struct Datagram {
    std::string text;
    pid_t pid = 0;
  };
  // Everything received until now, and every datagram still queued.
  std::vector<Datagram> drain() {
    // Joining the reader first leaves this thread as the one user of received_, which has no
    // mutex. The read after it takes what came since the reader's last pass, so a complete list
    // needs the service to have stopped.
    stop();
    read_queued();
    return received_;
  }

 private:
  void stop() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
  }
  void collect() {
    while (!stopping_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20) > 0) read_queued();
    }
  }
  void read_queued() {
    for (;;) {
      char buffer[4096];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec io{buffer, sizeof buffer};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      // MSG_DONTWAIT turns an empty queue into an error, which ends the loop; a datagram of zero
      // bytes is kept as an empty text.
      ssize_t got = ::recvmsg(fd_, &message, MSG_DONTWAIT);
      if (got < 0) return;
      Datagram datagram{std::string(buffer, static_cast<std::size_t>(got))};
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
           header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_type == SCM_CREDENTIALS)
          datagram.pid = reinterpret_cast<ucred*>(CMSG_DATA(header))->pid;
      received_.push_back(datagram);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<Datagram> received_;
  std::thread reader_;
};

// Takes a file system address, then an abstract one. The fake server can serve both runs because
// it waits on the stop token of the current run, not on a flag the first would leave set.
TEST_F(ServiceHost, TellsSystemdWhenItIsReadyAndWhenItStops) {
  for (const std::string& name : {(dir / "notify").string(), "@tamrel-notify-" + random_hex_id()}) {
    SCOPED_TRACE(name);
    {
      std::lock_guard lock(mutex);
      reports.clear();
    }
    NotifySocket socket(name);
    ASSERT_TRUE(socket.bound());
    ScopedEnv variable{platform::kNotifySocketVariable, name};
    auto result = start(options());
    ASSERT_TRUE(wait_for(ServiceState::running));
    EXPECT_EQ(std::getenv(platform::kNotifySocketVariable), nullptr);
    EXPECT_EQ(platform::send_service_control(platform::kServiceControlStop), 0u);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0u);

    std::vector<NotifySocket::Datagram> got = socket.drain();
    ASSERT_EQ(got.size(), taken().size());
    ASSERT_GE(got.size(), 4u);
    for (const auto& datagram : got) EXPECT_EQ(datagram.pid, ::getpid()) << datagram.text;
    EXPECT_EQ(got[0].text, "STATUS=START_PENDING check_point=1 exit_code=0\n");
    EXPECT_EQ(got[1].text, "READY=1\nSTATUS=RUNNING check_point=0 exit_code=0\n");
    // STOPPING=1 goes with the first STOP_PENDING; the next pass, check point 2, sends just the
    // status.
    EXPECT_EQ(got[2].text, "STOPPING=1\nSTATUS=STOP_PENDING check_point=1 exit_code=0\n");
    EXPECT_EQ(got[3].text, "STATUS=STOP_PENDING check_point=2 exit_code=0\n");
    EXPECT_EQ(got.back().text, "STATUS=STOPPED check_point=0 exit_code=0\n");
  }
}

// The first report, START_PENDING, already fails on this address, so the failure line stands ahead
// of the running line. The later reports add no further failure line, and the result of the
// requested stop stays 0.
TEST_F(ServiceHost, AnUnusableNotifySocketIsLoggedAndTheServiceRunsOn) {
  ScopedEnv variable{platform::kNotifySocketVariable, "vsock:2:1234"};
  auto result = start(options());
  ASSERT_TRUE(wait_for(ServiceState::running));
  EXPECT_EQ(platform::send_service_control(platform::kServiceControlStop), 0u);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0u);
  EXPECT_EQ(host_log(),
            "event=service_status_report_failed error_code=" + std::to_string(EAFNOSUPPORT) +
                "\nevent=service_running error_code=0\n");
}

// The root is what stands before the layout's fixed tail, and none of these files has to exist. A
// "." in the path makes no difference, while another file name, another folder, or Relay/bin in
// place of Service/bin gives no root.
TEST(ServiceHostLayout, MachineRootFromTheLayoutPlaces) {
  const ServiceLayout layout = machine_service_layout("/srv/x/Tamrel");
  EXPECT_EQ(machine_root_of_config(layout.config_file), fs::path("/srv/x/Tamrel"));
  EXPECT_EQ(machine_root_of_config("/srv/x/Tamrel/Service/state/Tamrel/./config/api-service.json"),
            fs::path("/srv/x/Tamrel"));
  EXPECT_EQ(machine_root_of_service_program(layout.api_service_executable),
            fs::path("/srv/x/Tamrel"));
  for (const fs::path& elsewhere :
       {fs::path("/srv/x/Tamrel/Service/state/Tamrel/config/other.json"),
        fs::path("/etc/api-service.json"), fs::path("relative/api-service.json")})
    EXPECT_EQ(machine_root_of_config(elsewhere), std::nullopt) << elsewhere;
  for (const fs::path& elsewhere :
       {fs::path("/usr/bin/tamrel-api-service"), fs::path("/srv/x/Tamrel/Relay/bin/tamrel-relay")})
    EXPECT_EQ(machine_root_of_service_program(elsewhere), std::nullopt) << elsewhere;
}

// machine_root() adds "Tamrel" to PROGRAMDATA, so adopting dir / "Tamrel" sets the variable to
// dir. A root with another last name cannot be expressed that way, so the earlier value stays.
TEST(ServiceHostLayout, AnotherRootEndingInTamrelBecomesTheMachineRoot) {
  TempDir dir;
  ScopedEnv machine{"PROGRAMDATA", std::nullopt};
  adopt_machine_root(dir / "Tamrel");
  EXPECT_EQ(platform::machine_root(), dir / "Tamrel");
  adopt_machine_root(dir / "other" / "Service");  // not named like a machine root: kept
  EXPECT_EQ(platform::machine_root(), dir / "Tamrel");
}

}  // namespace
}  // namespace tamrel
