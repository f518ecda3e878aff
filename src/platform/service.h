// The control side of the service manager: create, change, describe, remove, start, stop and
// query services. systemd drives them where it is the init system (a unit per service); a small
// built-in manager with a root-only database under the machine root serves everywhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tamrel::platform {

inline constexpr int kServiceAccessDenied = 5;
inline constexpr int kServiceInvalidName = 123;
inline constexpr int kServiceAlreadyRunning = 1056;
inline constexpr int kServiceDisabled = 1058;
inline constexpr int kServiceDoesNotExist = 1060;
inline constexpr int kServiceNotActive = 1062;
inline constexpr int kServiceNotStartedByManager = 1063;
inline constexpr int kServiceProcessAborted = 1067;
inline constexpr int kServiceExists = 1073;
// The built-in manager found its database, or the machine root above it, changeable by another
// user: nothing there is read or run.
inline constexpr int kServiceUntrustedDatabase = 13;

// How long a stop waits for the service process to end; tests shorten it.
inline constexpr std::chrono::milliseconds kServiceStopWait{30000};
inline constexpr std::chrono::milliseconds kSystemctlTimeout{60000};
// The variable that names the status file of a service started by the built-in manager.
inline constexpr const char* kServiceControlVariable = "TAMREL_SERVICE_CONTROL";

enum class ServiceStartType { automatic, demand, disabled };
enum class ServiceState : std::uint32_t {
  stopped = 1,
  start_pending = 2,
  stop_pending = 3,
  running = 4,
};

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  // The program and its arguments (a Windows command line already split).
  std::vector<std::string> command;
  ServiceStartType start_type = ServiceStartType::demand;
};

struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  std::uint32_t exit_code = 0;
  std::uint32_t service_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  long pid = 0;
};

std::string service_state_name(ServiceState state);
std::string service_start_type_name(ServiceStartType type);

// The built-in manager's database: machine_root()/"services".
std::filesystem::path services_dir();
// /run/systemd/system exists (replaceable only through platform_testing).
bool systemd_is_init();
// Where units are written: /etc/systemd/system.
std::filesystem::path systemd_unit_dir();
// The ExecStart value of a command: every argument quoted for systemd.
std::string systemd_exec_start(const std::vector<std::string>& command);
// The whole unit file of a service.
std::string systemd_unit_text(const ServiceConfig& config);

// Every call gives 0 or one of the codes above (or the errno of a failed file or program step).
int create_service(const ServiceConfig& config);
// Replaces the stored settings of an existing service.
int change_service(const ServiceConfig& config);
int set_service_description(const std::string& name, const std::string& description);
int remove_service(const std::string& name);
int start_service(const std::string& name);
int stop_service(const std::string& name, std::chrono::milliseconds wait = kServiceStopWait);
int query_service(const std::string& name, ServiceStatus& status);
// After a call on this thread gave kServiceUntrustedDatabase: the path and why ("<path> is
// writable by group or others"); empty after any other outcome.
std::string last_service_refusal();

// The service side's record of its state (written by the service through the status file).
std::string service_status_json(const ServiceStatus& status);

// ---- per-user services ------------------------------------------------------------------------
// A program every logged-in user's own systemd runs as that user (a user unit enabled
// globally). Only where systemd is the init system; elsewhere the calls answer "not supported".

inline constexpr int kServiceNotSupported = 50;

// Where user units are published: /etc/systemd/user (with a test unit folder, its "user"
// sub-folder).
std::filesystem::path systemd_user_unit_dir();
// The user unit of a program: system accounts left out, restarted only after a failure.
std::string systemd_user_unit_text(const ServiceConfig& config);
// Publishes the unit and enables it for every user (`systemctl --global enable`, a file
// operation that needs no running manager). 0 or a code as above.
int install_user_service(const ServiceConfig& config);
// Disables the unit for every user and deletes it.
int remove_user_service(const std::string& name);

// ---- The service side: the process a manager started ------------------------------------------
//
// The built-in manager names a status file in TAMREL_SERVICE_CONTROL; systemd names its notify
// socket in NOTIFY_SOCKET (an absolute path, or "@" and an abstract name).

inline constexpr const char* kNotifySocketVariable = "NOTIFY_SOCKET";
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceInvalidHandle = 6;
inline constexpr std::uint32_t kServiceCallNotImplemented = 120;

// Takes a control code and gives the handler's result (0, or an error code).
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

// TAMREL_SERVICE_CONTROL or NOTIFY_SOCKET is set and not empty.
bool started_by_service_manager();
// Reads both variables once and removes them from the environment, so no child inherits them.
// Neither set: 1063 at once. Otherwise runs `service_main` on a thread of its own, turns SIGTERM
// into STOP for the handler that the service main registers, and returns 0 once `service_main`
// has returned.
std::uint32_t run_dispatcher(const std::string& service_name,
                             const std::function<void()>& service_main);
// Registers the control handler of the running service; false when no dispatcher runs.
bool register_service_control_handler(ServiceControlHandler handler);
// Tells the manager the service's state: the status file is published whole; systemd gets one
// datagram (READY=1 on RUNNING, STOPPING=1 on the first STOP_PENDING, always a STATUS= line).
// 0, or the errno of the failed report (EAFNOSUPPORT for a notify socket of another form).
int report_status(const ServiceStatus& status);
// A service has no console: standard output and error go to /dev/null.
int reopen_standard_streams_to_null();
// The forced end: reports STOPPED with `code`, then ends the process with exit_status_for(code).
void end_service_process(std::uint32_t code);

}  // namespace tamrel::platform
