/*
 * Installs and removes the machine's API service, with its per-user broker, and the relay program.
 * The small service functions report through MachineStepResult, and run_machine_step checks such a
 * result before logging it. Installation checks the payload, stops the service, replaces the
 * programs, writes a config if there is none, registers and starts. Removal deletes the service
 * before its programs and keeps config and state, so a later installation finds its old config.
 * run_remove_feature_command is the command entry that chooses between the two features.
 */
#include "installer/machine/service_steps.h"

#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "api/pairing_code.h"
#include "foundation/command_line.h"
#include "installer/core/installer_files.h"
#include "installer/core/module_authorization.h"
#include "installer/core/program_placement.h"
#include "platform/env_paths.h"
#include "platform/errors.h"
#include "platform/security.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Sets only the code and the text, so service_present says nothing about the service here. Callers
// have to look at succeeded first, as delete_service does.
MachineStepResult step_failed(const std::string& operation, int code) {
  MachineStepResult result;
  result.error_code = static_cast<std::uint32_t>(code);
  result.message = platform::format_system_error(operation, code);
  return result;
}

// The present flag tells callers whether there is a service to go on with. Steps that involve no
// service, such as preparing the relay folders, pass false.
MachineStepResult step_succeeded(bool present, std::string message) {
  MachineStepResult result;
  result.succeeded = true;
  result.service_present = present;
  result.message = std::move(message);
  return result;
}

// A missing service counts as success, so stopping and deleting can be repeated and a first
// installation passes its stop step. The false flag still lets delete_service see that nothing is
// left to remove.
MachineStepResult not_installed() {
  return step_succeeded(false, "service is not installed");
}

// The payload programs that the service needs beside it: the CLI its delivery children run and
// the broker it accepts as the only per-user peer.
fs::path payload_user_broker(const InstallerLayout& layout) {
  return layout.payload_root / platform::linux_program_name("tamrel-user-broker.exe");
}

fs::path service_cli_program(const ServiceLayout& machine) {
  return machine.service_bin_dir / platform::linux_program_name("tamrel.exe");
}

// The service control program with which root manages the service by hand.
fs::path payload_service_control(const InstallerLayout& layout) {
  return layout.payload_root / "tamrel-sc";
}

fs::path service_control_program(const ServiceLayout& machine) {
  return machine.service_bin_dir / "tamrel-sc";
}

// Renamed over the old file: a process still running from it (a broker, a delivery child, or
// one that has just ended and not yet let go of it) keeps the old copy.
void place_service_program(const InstallerLayout& layout, const std::string& program_name,
                           const fs::path& destination, InstallerHelperLog& log) {
  replace_installed_program(packaged_program(layout, program_name), destination, log);
  // The rule has to be applied after every replacement: the renamed file is a new one and does not
  // take over the access rights of the file it replaced.
  require_machine_step_success(apply_machine_service_acl(destination, false, false),
                               "secure service program");
}

// The command is the bare executable without arguments. Installation and removal refer to the unit
// by the same constant name.
platform::ServiceConfig user_broker_unit(const ServiceLayout& machine) {
  platform::ServiceConfig config;
  config.name = kUserBrokerUnitName;
  config.display_name = "Tamrel user broker";
  config.command = {machine.user_broker_executable.string()};
  return config;
}

void register_user_broker(const ServiceLayout& machine, InstallerHelperLog& log) {
  const int code = platform::install_user_service(user_broker_unit(machine));
  // Without systemd the broker cannot be started automatically. That is logged as a hint and not
  // treated as a failure, so the installation goes on to start the API service.
  if (code == platform::kServiceNotSupported) {
    write_helper_log_line(log,
                          "User broker autostart needs systemd; start tamrel-user-broker in each "
                          "user session.");
    return;
  }
  if (code != 0) {
    require_machine_step_success(step_failed("user broker unit", code), "register user broker");
  }
  write_helper_log_line(log, "User broker registered for every user session unit=" +
                                 std::string(kUserBrokerUnitName));
}

void unregister_user_broker(InstallerHelperLog& log) {
  const int code = platform::remove_user_service(kUserBrokerUnitName);
  // Nothing to remove in either case: without support no unit was ever registered, and a unit
  // already gone lets the removal be repeated.
  if (code == platform::kServiceNotSupported || code == platform::kServiceDoesNotExist) return;
  if (code != 0) {
    require_machine_step_success(step_failed("user broker unit removal", code),
                                 "remove user broker");
  }
  write_helper_log_line(log, "User broker unit removed unit=" + std::string(kUserBrokerUnitName));
}

// The step's own message goes to the log too, so the log tells created from updated.
void run_machine_step(InstallerHelperLog& log, const std::string& label,
                      const MachineStepResult& result) {
  // The check comes before the log line, so that the message is written as that of a completed
  // step.
  require_machine_step_success(result, label);
  write_helper_log_line(log, label + ": " + result.message);
}

}  // namespace

// Quotes one argument by the Windows command line rules, where backslashes are special only in
// front of a double quote. Empty text becomes a pair of quotes and so stays an argument of its
// own. install_or_update_service splits the finished line again with split_windows_command_line.
std::string quote_service_argument(const std::string& text) {
  std::string quoted = "\"";
  // Length of the current run of backslashes. They are held back because the next character
  // decides how many must be written.
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Doubles the run and adds one more backslash to escape the quote: one backslash before a
      // quote becomes three, and a quote with none before it gets one.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      // Before an ordinary character the run is written unchanged, so the separators in C:\dir\x
      // stay single.
      quoted.append(backslashes, '\\');
    }
    quoted.push_back(c);
    backslashes = 0;
  }
  // A run at the end stands before the closing quote and is doubled. Otherwise text ending in one
  // backslash would escape that quote, and the argument would run on into the next.
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

ServiceInstallSpec api_service_install_spec(const ServiceLayout& layout) {
  ServiceInstallSpec spec;
  spec.service_name = kApiServiceName;
  spec.display_name = kApiServiceDisplayName;
  spec.description = kApiServiceDescription;
  spec.service_executable = layout.api_service_executable;
  spec.config_file = layout.config_file;
  // Built last because it reads the fields set above. Quoting each value keeps a path with spaces
  // in one piece when the line is split later.
  spec.command_line = quote_service_argument(spec.service_executable.string()) +
                      " --service-name " + quote_service_argument(spec.service_name) +
                      " --config " + quote_service_argument(spec.config_file.string());
  return spec;
}

// Creates the service or brings an existing one up to date, depending on what the query returns,
// so the same call serves first installation and update. It neither starts nor stops the service.
MachineStepResult install_or_update_service(const ServiceInstallSpec& spec) {
  platform::ServiceConfig config;
  config.name = spec.service_name;
  config.display_name = spec.display_name;
  config.description = spec.description;
  // Turns the quoted line back into separate arguments, the form that the platform layer takes.
  config.command = split_windows_command_line(spec.command_line);
  config.start_type = platform::ServiceStartType::automatic;

  platform::ServiceStatus status;
  // Only the return code matters here; the status itself is not looked at.
  const int opened = platform::query_service(spec.service_name, status);
  if (opened == 0) {
    if (const int code = platform::change_service(config); code != 0)
      return step_failed("service update", code);
    (void)platform::set_service_description(spec.service_name, spec.description);
    // The result of setting the description is ignored on purpose in both branches: the service
    // works without it, so it must not fail the step.
    return step_succeeded(true, "service updated");
  }
  // Only the "does not exist" code may lead to creation. After any other error it is unknown
  // whether the service exists, so the step ends here.
  if (opened != platform::kServiceDoesNotExist) return step_failed("service open", opened);
  if (const int code = platform::create_service(config); code != 0)
    return step_failed("service creation", code);
  (void)platform::set_service_description(spec.service_name, spec.description);
  return step_succeeded(true, "service created");
}

MachineStepResult wait_for_service_state(const std::string& name, platform::ServiceState wanted,
                                         const std::string& label,
                                         const MachineStepTimings& timings) {
  // The steady clock keeps the deadline right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + timings.service_wait;
  for (;;) {
    platform::ServiceStatus status;
    if (const int code = platform::query_service(name, status); code != 0)
      return step_failed(label, code);
    // The state is tested before the deadline, so even a wait of zero makes one query and can
    // succeed. For the same reason a service that gets there during the last sleep still counts as
    // completed.
    if (status.state == wanted) return step_succeeded(true, label + " completed");
    if (std::chrono::steady_clock::now() >= deadline) {
      // Filled in by hand because the query worked: the service is known to be present, and there
      // is no system error to put into words.
      MachineStepResult result;
      result.service_present = true;
      result.error_code = kServiceRequestTimeout;
      result.message = label + " timed out";
      return result;
    }
    std::this_thread::sleep_for(timings.poll_interval);
  }
}

MachineStepResult start_service(const std::string& name, const MachineStepTimings& timings) {
  platform::ServiceStatus status;
  // Asks first so that a missing service is reported as a failure to open it, apart from a failure
  // to start it.
  if (const int code = platform::query_service(name, status); code != 0)
    return step_failed("service open for start", code);
  const int code = platform::start_service(name);
  // Already running is as good as started. The wait below follows in both cases, since an accepted
  // start does not yet mean that the service has reached the running state.
  if (code != 0 && code != platform::kServiceAlreadyRunning)
    return step_failed("service start", code);
  return wait_for_service_state(name, platform::ServiceState::running, "service start", timings);
}

// Succeeds when the service is missing, already stopped, or stopped by this call. Only the flag in
// the result separates the first case from the others.
MachineStepResult stop_service(const std::string& name, const MachineStepTimings& timings) {
  platform::ServiceStatus status;
  const int opened = platform::query_service(name, status);
  if (opened == platform::kServiceDoesNotExist) return not_installed();
  if (opened != 0) return step_failed("service open for stop", opened);
  if (status.state == platform::ServiceState::stopped)
    return step_succeeded(true, "service already stopped");
  const int code = platform::stop_service(name, timings.service_wait);
  // Not active means that the service ended by itself between the query and this call. The wait
  // below confirms it and sets a new deadline, so the full service_wait is available again.
  if (code != 0 && code != platform::kServiceNotActive)
    return step_failed("service stop control", code);
  return wait_for_service_state(name, platform::ServiceState::stopped, "service stop", timings);
}

MachineStepResult delete_service(const std::string& name, const MachineStepTimings& timings) {
  MachineStepResult stopped = stop_service(name, timings);
  // Passes on a failed stop, or the result for a missing service, unchanged. Only a service that
  // is present and stopped reaches the removal.
  if (!stopped.succeeded || !stopped.service_present) return stopped;
  const int code = platform::remove_service(name);
  // Something else may remove the service after the stop. The aim is reached then, so this is a
  // success too.
  if (code == platform::kServiceDoesNotExist) return not_installed();
  if (code != 0) return step_failed("service delete", code);
  return step_succeeded(true, "service deleted");
}

void write_api_service_config(const ServiceLayout& layout, InstallerHelperLog& log) {
  // An existing config is left as it is, so an update keeps the pairing secret and any settings
  // changed by hand.
  if (fs::is_regular_file(path_status(layout.config_file))) {
    write_helper_log_line(log, "API service config preserved path=" + layout.config_file.string());
    return;
  }
  // The new code goes through protect_pairing_secret before it is put into the config text, and
  // the log line below names only the path.
  const std::string stored = protect_pairing_secret(generate_pairing_code(), layout.config_file);
  write_whole_file(layout.config_file, default_service_config_text(stored));
  // The installation step has already prepared this state, but before the config file existed. The
  // second call takes in the new file.
  require_machine_step_success(prepare_machine_service_state(layout), "secure API service config");
  write_helper_log_line(log, "API service config created path=" + layout.config_file.string() +
                                 " sensitive_fields_logged=false");
}

void install_api_service_step(const InstallerLayout& layout, InstallerHelperLog& log,
                              const MachineStepTimings& timings) {
  // Checked first, so a call without root rights changes nothing.
  if (!is_process_elevated()) {
    throw std::runtime_error("Local agent API service installation must run as root.");
  }
  const std::string feature = "local-agent-api-service";
  // The service finds its machine root from its own program's place, and adopts only a folder
  // named "Tamrel": any other root would start a service that stops at once, logging nowhere.
  const fs::path root = layout.machine_data_root.lexically_normal();
  // A path with a trailing slash has an empty last part, so its parent is taken: /srv/Tamrel/
  // gives /srv/Tamrel, whose name then matches. A root with another name passes only if it equals
  // the platform's own machine root.
  const fs::path named = root.has_filename() ? root : root.parent_path();
  if (named.filename() != "Tamrel" && named != platform::machine_root().lexically_normal()) {
    throw std::runtime_error(
        "Local agent API service installation refused: the machine data root must be a folder "
        "named \"Tamrel\", since the service finds no other: " +
        layout.machine_data_root.string());
  }
  // All required payload files are checked before the service is stopped, so an incomplete payload
  // leaves a running service untouched.
  require_install_file(layout.payload_api_service_exe, feature);
  require_install_file(layout.payload_exe, feature);
  require_install_file(payload_user_broker(layout), feature);
  require_install_file(payload_service_control(layout), feature);

  const ServiceLayout machine = machine_service_layout(layout.machine_data_root);
  run_machine_step(log, "prepare API service machine state",
                   prepare_machine_service_state(machine));
  // On a first installation this logs that the service is not installed and goes on. On an update
  // the old service must be down before its programs and registration change.
  run_machine_step(log, "stop API service before update", stop_service(kApiServiceName, timings));
  place_service_program(layout, "tamrel-api-service", machine.api_service_executable, log);
  place_service_program(layout, "tamrel", service_cli_program(machine), log);
  place_service_program(layout, "tamrel-user-broker", machine.user_broker_executable, log);
  place_service_program(layout, "tamrel-sc", service_control_program(machine), log);
  // Has to come before the start, because the registered command line points the service at this
  // file.
  write_api_service_config(machine, log);
  run_machine_step(log, "register API service",
                   install_or_update_service(api_service_install_spec(machine)));
  register_user_broker(machine, log);
  // Starts last, when the programs, the config and the registration are all in place. If it fails,
  // those earlier changes stay.
  run_machine_step(log, "start API service", start_service(kApiServiceName, timings));
  write_helper_log_line(log, "Local agent API service installed machine_state=" +
                                 machine.service_state_root.string());
}

MachineStepResult prepare_relay_payload_root(const ServiceLayout& layout) {
  // The relay folder comes first, then the folder that holds the program. Each gets its access
  // rule right after it is created, and the first error ends the loop.
  for (const fs::path& folder : {layout.relay_dir, layout.relay_executable.parent_path()}) {
    if (platform::SysError error = platform::create_machine_directories(folder, true)) {
      MachineStepResult result;
      result.error_code = static_cast<std::uint32_t>(error.code);
      result.message = "could not create machine relay payload directory";
      return result;
    }
    MachineStepResult rule = apply_machine_service_acl(folder, true, true);
    if (!rule.succeeded) return rule;
  }
  return step_succeeded(false, "machine relay payload root prepared");
}

// Installation and removal share this call, so both look for the same kind of process and the same
// program path.
void close_relay_processes(const fs::path& relay_executable, InstallerHelperLog& log,
                           const ProcessCloseTimings& timings) {
  close_blocking_processes(ProviderProcessScope::tamrel_relay, log, "relay-support",
                           {relay_executable}, timings);
}

void install_relay_support_step(const InstallerLayout& layout, InstallerHelperLog& log,
                                const MachineStepTimings& timings) {
  if (!is_process_elevated()) {
    throw std::runtime_error("Relay support installation must run as root.");
  }
  require_install_file(layout.payload_relay_exe, "relay-support");
  const ServiceLayout machine = machine_service_layout(layout.machine_data_root);
  run_machine_step(log, "prepare relay machine payload root", prepare_relay_payload_root(machine));
  // Processes still using the relay program are dealt with before it is replaced. Nothing is
  // started afterwards: this step registers no service.
  close_relay_processes(machine.relay_executable, log, timings.relay_close);
  replace_installed_program(packaged_program(layout, "tamrel-relay"), machine.relay_executable,
                            log);
  write_helper_log_line(log,
                        "Relay support installed payload=" + machine.relay_executable.string());
}

void remove_payload_file(const fs::path& path, const std::string& feature_id,
                         InstallerHelperLog& log) {
  std::error_code ec;
  // Looks at the path itself without following a link, so a link whose target is gone is still
  // found, and it is the link that gets removed.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) {
    write_helper_log_line(log, feature_id + " payload already absent path=" + path.string());
    return;
  }
  // A false result without an error code means that the file disappeared after the check above.
  // That counts as removed; only a real error is raised.
  if (!fs::remove(path, ec) && ec) {
    throw std::runtime_error(
        feature_id + " could not remove selected payload: " + platform::system_message(ec.value()));
  }
  write_helper_log_line(log, feature_id + " payload removed path=" + path.string());
}

void remove_api_service(const InstallerLayout& layout, InstallerHelperLog& log,
                        const MachineStepTimings& timings) {
  if (!is_process_elevated()) {
    throw std::runtime_error("Local agent API service removal must run as root.");
  }
  const std::string feature = "local-agent-api-service";
  const ServiceLayout machine = machine_service_layout(layout.machine_data_root);
  // The service is stopped and deleted before its files go, so no registered service is left
  // pointing at a missing program.
  run_machine_step(log, "remove API service", delete_service(kApiServiceName, timings));
  unregister_user_broker(log);
  // Each removal accepts a file that is already absent, so a removal that broke off halfway can be
  // run again.
  remove_payload_file(machine.api_service_executable, feature, log);
  remove_payload_file(service_cli_program(machine), feature, log);
  remove_payload_file(machine.user_broker_executable, feature, log);
  remove_payload_file(service_control_program(machine), feature, log);
  write_helper_log_line(
      log, "Local agent API service payload removed; machine config and state preserved.");
}

int run_remove_feature_command(const Arguments& args, InstallerHelperLog& log,
                               const MachineStepTimings& timings) {
  // The first argument is the command itself, so the feature name is the second and two are
  // needed.
  if (args.size() < 2) throw std::runtime_error("remove-feature requires a feature name.");
  const std::string& feature = args[1];
  // An unknown name is refused before the layout is built or authorization is asked for. Past this
  // point only two values remain, so the else branch below can only mean relay support.
  if (feature != "local-agent-api-service" && feature != "relay-support") {
    throw std::runtime_error("Unknown removable optional feature: " + feature);
  }
  const InstallerLayout layout = build_installer_layout(args, log);
  // Authorization comes before either branch, so nothing is stopped or deleted without it.
  authorize_a2a_action(args, log, feature);
  if (feature == "local-agent-api-service") {
    remove_api_service(layout, log, timings);
  } else {
    // remove_api_service makes its own root check. Relay removal has no function of its own, so
    // the check is made here.
    if (!is_process_elevated()) {
      throw std::runtime_error("Relay support removal must run as root.");
    }
    const ServiceLayout machine = machine_service_layout(layout.machine_data_root);
    // Relay processes are closed first, so that the program is not deleted while it is still in
    // use.
    close_relay_processes(machine.relay_executable, log, timings.relay_close);
    remove_payload_file(machine.relay_executable, feature, log);
  }
  std::cout << "Tamrel optional feature removed: " << feature << "\n"
            << "Log: " << log.log_path.string() << "\n";
  std::cout.flush();
  // Zero is the only value returned. Errors raised in this function leave as exceptions, before
  // the success text is printed.
  return 0;
}

}  // namespace tamrel
