// The machine features of the installer: the API service (its programs under the machine
// layout, its configuration, its registration with the service manager, its start), the relay
// host's program, and the `remove-feature` command that takes either away again. The service
// control calls wrap the platform's manager and answer with a MachineStepResult.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "api/machine_service_state.h"
#include "api/service_layout.h"
#include "foundation/arguments.h"
#include "installer/core/helper_log.h"
#include "installer/core/installer_layout.h"
#include "installer/providers/blocking_process_close.h"
#include "platform/service.h"

namespace tamrel {

inline constexpr const char* kApiServiceName = "TamrelApi";
inline constexpr const char* kApiServiceDisplayName = "Tamrel Local Agent API";
inline constexpr const char* kApiServiceDescription =
    "Hosts the machine-scoped Tamrel local agent API.";
inline constexpr const char* kUserBrokerUnitName = "tamrel-user-broker";
inline constexpr std::uint32_t kServiceRequestTimeout = 1460;

inline constexpr std::chrono::milliseconds kServiceControlWait{30000};
inline constexpr std::chrono::milliseconds kServicePollInterval{200};

// Every wait of the machine steps; tests shorten them.
struct MachineStepTimings {
  std::chrono::milliseconds service_wait = kServiceControlWait;
  std::chrono::milliseconds poll_interval = kServicePollInterval;
  ProcessCloseTimings relay_close{};
};

struct ServiceInstallSpec {
  std::string service_name;
  std::string display_name;
  std::string description;
  std::filesystem::path service_executable;
  std::filesystem::path config_file;
  std::string command_line;
};

// Quoted so that Windows argument splitting gives the text back unchanged; always quoted.
std::string quote_service_argument(const std::string& text);
ServiceInstallSpec api_service_install_spec(const ServiceLayout& layout);

// Creates the service, or rewrites the settings of the one that exists.
MachineStepResult install_or_update_service(const ServiceInstallSpec& spec);
MachineStepResult start_service(const std::string& name, const MachineStepTimings& timings = {});
MachineStepResult stop_service(const std::string& name, const MachineStepTimings& timings = {});
MachineStepResult delete_service(const std::string& name, const MachineStepTimings& timings = {});
MachineStepResult wait_for_service_state(const std::string& name, platform::ServiceState wanted,
                                         const std::string& label,
                                         const MachineStepTimings& timings = {});

// Keeps an existing configuration (and its pairing code) as it is; never logs the code.
void write_api_service_config(const ServiceLayout& layout, InstallerHelperLog& log);

void install_api_service_step(const InstallerLayout& layout, InstallerHelperLog& log,
                              const MachineStepTimings& timings = {});
void install_relay_support_step(const InstallerLayout& layout, InstallerHelperLog& log,
                                const MachineStepTimings& timings = {});
MachineStepResult prepare_relay_payload_root(const ServiceLayout& layout);
void close_relay_processes(const std::filesystem::path& relay_executable, InstallerHelperLog& log,
                           const ProcessCloseTimings& timings = {});

int run_remove_feature_command(const Arguments& args, InstallerHelperLog& log,
                               const MachineStepTimings& timings = {});
void remove_api_service(const InstallerLayout& layout, InstallerHelperLog& log,
                        const MachineStepTimings& timings = {});
void remove_payload_file(const std::filesystem::path& path, const std::string& feature_id,
                         InstallerHelperLog& log);

}  // namespace tamrel
