// The machine service process: the API server run on one worker thread under a service manager,
// with its state prepared first, its status reported, a cooperative stop bounded in time and
// every notable step written to the service host log. `tamrel-api-service` runs it, and so does
// `tamrel api serve --config <file>` when a service manager started it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/machine_service_state.h"
#include "api/service_layout.h"
#include "platform/service.h"
#include "platform/wait.h"

namespace tamrel {

struct ServiceHostContext;

inline constexpr const char* kDefaultServiceName = "TamrelApi";
inline constexpr std::uint32_t kServiceSpecificError = 1066;
inline constexpr std::uint32_t kUnhandledException = 574;
inline constexpr std::chrono::milliseconds kServiceStopPassInterval{250};
inline constexpr std::chrono::milliseconds kServiceStopBound{30000};
inline constexpr std::uint32_t kServicePendingWaitHintMs = 5000;
inline constexpr std::uintmax_t kServiceHostLogMaxBytes = 10485760;
inline constexpr const char* kWorkerStopTimedOutText =
    "Tamrel API worker did not exit within the bounded cooperative-stop window; terminating only "
    "the service process.";

// Runs the API server on the worker thread: the configuration file, the stop token, and the call
// to make once the listener is bound. Gives the exit code.
using ServiceServeCallback =
    std::function<int(const std::filesystem::path& config, std::stop_token stop,
                      std::function<void(std::uint16_t)> on_listening)>;

struct ServiceHostOptions {
  std::string service_name;
  ServiceLayout layout;
  std::filesystem::path config_path;
  std::function<MachineStepResult(const ServiceHostContext&)> initializer;
  // Called once LOCALAPPDATA points at the service state, before the initializer.
  std::function<void()> on_state_root;
  // Makes the layout's folders ready; empty: prepare_machine_service_state.
  std::function<MachineStepResult(const ServiceLayout&)> prepare_state;
  // The stop sequence's pass and bound.
  std::chrono::milliseconds stop_pass_interval = kServiceStopPassInterval;
  std::chrono::milliseconds stop_bound = kServiceStopBound;
  // Tests keep their console; the service reopens standard output and error onto /dev/null.
  bool keep_standard_streams = false;
};

// The one running service's state, reachable through a process-wide pointer while the
// dispatcher runs.
struct ServiceHostContext {
  std::string service_name;
  ServiceLayout layout;
  std::filesystem::path config_path;
  std::function<MachineStepResult(const ServiceHostContext&)> initializer;
  std::function<void()> on_state_root;
  std::function<MachineStepResult(const ServiceLayout&)> prepare_state;
  std::chrono::milliseconds stop_pass_interval = kServiceStopPassInterval;
  std::chrono::milliseconds stop_bound = kServiceStopBound;
  bool keep_standard_streams = false;
  ServiceServeCallback serve;

  bool status_handle = false;
  platform::ServiceStatus status;
  bool controls_stop = false;
  bool last_report_failed = false;
  std::mutex mutex;
  std::unique_ptr<platform::CancelEvent> stop_event;
  std::thread worker;
  std::unique_ptr<platform::CancelEvent> worker_done;
  std::stop_source stop_source;
  std::atomic<std::uint32_t> worker_result{kServiceSpecificError};
  std::atomic<bool> stopping{false};
};

// 87 without a serve callback or with an empty name; 1063 when no service manager started the
// process; else 0 after a requested stop, or the worker's result (1066 read as 1).
std::uint32_t run_service_dispatcher(const ServiceHostOptions& options, ServiceServeCallback serve);
void service_main();
std::uint32_t service_control_handler(std::uint32_t control);
void report_service_status(ServiceHostContext& context, platform::ServiceState state,
                           std::uint32_t exit_code);
int run_api_serve_for_service(const std::filesystem::path& config, std::stop_token stop,
                              std::function<void(std::uint16_t)> on_listening);
// Logs, writes the event-log entry and the debugger text, and ends the process with 1460.
void terminate_stuck_service_worker(ServiceHostContext& context);
// One line "event=<event> error_code=<code>", then `detail` (key="value" items) when given.
void append_service_host_log(const ServiceHostContext& context, const std::string& event,
                             std::int64_t error_code, const std::string& detail = {});
// A key="value" item of a log line, the value escaped as in JSON.
std::string service_log_item(const std::string& key, const std::string& value);

// The machine root that holds `config` at the layout's configuration place, or that holds
// `program` in the layout's "Service/bin" folder.
std::optional<std::filesystem::path> machine_root_of_config(const std::filesystem::path& config);
std::optional<std::filesystem::path> machine_root_of_service_program(
    const std::filesystem::path& program);
// Both service managers start the service without PROGRAMDATA: when `root` is not the machine
// root the process would compute and ends in "Tamrel", PROGRAMDATA becomes its parent, so that
// the machine key and the machine scope of secrets follow the service's own layout.
void adopt_machine_root(const std::filesystem::path& root);

// `tamrel api serve --config <file>` started by a service manager: the same host around the
// command's own words.
int run_api_serve_as_service(const std::vector<std::string>& args,
                             const std::filesystem::path& config);

}  // namespace tamrel
