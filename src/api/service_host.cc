/*
 * Runs the API server under a service manager. run_service_dispatcher fills one context, publishes
 * it through running_context and hands service_main to the platform's dispatcher. service_main
 * prepares the machine state, starts a worker thread around the serve callback, then waits for the
 * worker to end or a stop to arrive. Controls come in through service_control_handler, which finds
 * the context by the same pointer. Status changes go through the context's mutex, while atomics
 * and events carry the stop and the worker's result between threads. The functions at the end work
 * out the machine root from a path and start the server with it.
 */
#include "api/service_host.h"

#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "api/api_commands.h"
#include "api/machine_service_state.h"
#include "foundation/evidence_log.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/security.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Points at a local of run_service_dispatcher and is null outside its run. It is cleared only
// after the worker has joined.
std::atomic<ServiceHostContext*> running_context{nullptr};

constexpr const char* kServiceHostLogName = "service-host.log";
constexpr const char* kSystemEventsLogName = "system-events.jsonl";

// The record changes and the manager hears of it under one lock, so reports reach the manager
// in the order they were made (READY=1 never after STOPPING=1). With `only_while_starting`
// nothing happens unless the service is still START_PENDING. True when it reported.
bool report_status_in_order(ServiceHostContext& context, platform::ServiceState state,
                            std::uint32_t exit_code, bool only_while_starting) {
  int error = 0;
  bool first_failure = false;
  {
    std::lock_guard lock(context.mutex);
    // The handler sets `stopping` before it reports STOP_PENDING. Testing the flag as well as the
    // state keeps a worker that becomes ready between those two steps from announcing RUNNING.
    if (only_while_starting &&
        (context.stopping.load() || context.status.state != platform::ServiceState::start_pending))
      return false;
    context.status.state = state;
    context.status.exit_code = exit_code;
    context.status.service_exit_code = 0;
    context.controls_stop = state == platform::ServiceState::running;
    if (state == platform::ServiceState::start_pending ||
        state == platform::ServiceState::stop_pending) {
      // Rises with each pending report, repeats included, so the manager sees progress; a settled
      // state puts it back to 0.
      ++context.status.check_point;
      context.status.wait_hint = kServicePendingWaitHintMs;
    } else {
      context.status.check_point = 0;
      context.status.wait_hint = 0;
    }
    // Until the control handler is registered only the record changes, and that still counts as
    // reported.
    if (!context.status_handle) return true;
    error = platform::report_status(context.status);
    // Failures in the order fail, fail, success, fail give two log lines. The line is written
    // after the lock is released, so no file work happens under it.
    first_failure = error != 0 && !context.last_report_failed;
    context.last_report_failed = error != 0;
  }
  // One line per run of failed reports, not one per stop pass.
  if (first_failure) append_service_host_log(context, "service_status_report_failed", error);
  return true;
}

// RUNNING once the listener is bound, unless a stop came first.
void mark_running(ServiceHostContext& context) {
  if (report_status_in_order(context, platform::ServiceState::running, 0, true))
    append_service_host_log(context, "service_running", 0);
}

// Catches everything the callback throws, because an exception leaving a std::thread would end the
// whole process. `result` starts as the unhandled-exception code and is replaced only by a normal
// return.
std::uint32_t service_worker_thread(ServiceHostContext& context) {
  std::uint32_t result = kUnhandledException;
  // A service has no console: why it ended goes to its log, with the file it ran from.
  const std::string config = service_log_item("config", context.config_path.string());
  try {
    result = static_cast<std::uint32_t>(
        context.serve(context.config_path, context.stop_source.get_token(),
                      [&context](std::uint16_t) { mark_running(context); }));
    // A nonzero result after a stop was asked for is not logged as a failure; service_main treats
    // it as a clean end too. Exceptions are logged in either case.
    if (result != 0 && !context.stopping.load())
      append_service_host_log(context, "service_worker_failed", result, config);
  } catch (const std::exception& failure) {
    result = kUnhandledException;
    append_service_host_log(context, "service_worker_failed", result,
                            config + " " + service_log_item("reason", failure.what()));
  } catch (...) {
    result = kUnhandledException;
    append_service_host_log(context, "service_worker_failed", result, config);
  }
  // The result is stored before the event is set, since service_main reads it as soon as the event
  // wakes it.
  context.worker_result.store(result);
  context.worker_done->set();
  return result;
}

// Ends a start that failed before any worker existed: the failed step's own error code becomes the
// exit code reported.
void finish_start_failure(ServiceHostContext& context, std::uint32_t error) {
  report_service_status(context, platform::ServiceState::stopped, error);
  context.stop_event.reset();
}

// Waits for the worker in passes; past the bound the process ends itself.
void run_stop_sequence(ServiceHostContext& context) {
  // Also needed when no control came: service_main enters here after a failed wait as well, and
  // the flag then makes the end count as a requested stop.
  context.stopping.store(true);
  context.stop_source.request_stop();
  report_service_status(context, platform::ServiceState::stop_pending, 0);
  // The bound is checked after each pass, so the real wait is rounded up: with 2 second passes and
  // a 5 second bound the worker gets about 6 seconds. A worker found finished in the last pass
  // still counts as finished.
  const auto deadline = std::chrono::steady_clock::now() + context.stop_bound;
  for (;;) {
    // Nothing to cancel here: blocking calls of the worker notice the stop token themselves.
    platform::WaitResult waited =
        platform::wait_fd(context.worker_done->fd(), platform::WaitFor::readable,
                          static_cast<int>(context.stop_pass_interval.count()), nullptr);
    if (waited.outcome == platform::WaitOutcome::ready) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      terminate_stuck_service_worker(context);
      return;  // only under a test's stand-in for the process end
    }
    if (waited.outcome == platform::WaitOutcome::failed) {
      append_service_host_log(context, "worker_stop_wait_failed", waited.error.code);
      // A failing wait may return at once, so the sleep keeps the loop from spinning and flooding
      // the log.
      std::this_thread::sleep_for(context.stop_pass_interval);
    }
    report_service_status(context, platform::ServiceState::stop_pending, 0);
  }
}

fs::path ancestor(const fs::path& path, int levels) {
  fs::path result = path;
  for (int i = 0; i < levels; ++i) result = result.parent_path();
  return result;
}

}  // namespace

// Quoting and escaping keep a value with spaces or quotes one item: reason with the value a "b" is
// written as reason="a \"b\"".
std::string service_log_item(const std::string& key, const std::string& value) {
  return key + "=\"" + json_escape(value) + "\"";
}

// Logging does not change the course of the service: if the folder cannot be made or the line
// cannot be written, the call simply returns. The size check comes before the append. A line
// reads, for example, event=service_running error_code=0.
void append_service_host_log(const ServiceHostContext& context, const std::string& event,
                             std::int64_t error_code, const std::string& detail) {
  if (platform::create_machine_directories(context.layout.logs_dir, true)) return;
  const fs::path log = context.layout.logs_dir / kServiceHostLogName;
  rotate_log_if_oversized(log, kServiceHostLogMaxBytes);
  platform::AppendOptions options;
  options.mode = 0600;
  std::string line = "event=" + event + " error_code=" + std::to_string(error_code);
  if (!detail.empty()) line += " " + detail;
  (void)platform::append_line(log, line, options);
}

void report_service_status(ServiceHostContext& context, platform::ServiceState state,
                           std::uint32_t exit_code) {
  report_status_in_order(context, state, exit_code, false);
}

// Answers the manager's controls. For a stop the order matters: the flag first, so that RUNNING
// can no longer be reported, then the status, and the event last, because it wakes service_main,
// which goes on to report by itself.
std::uint32_t service_control_handler(std::uint32_t control) {
  ServiceHostContext* context = running_context.load();
  if (context == nullptr) return platform::kServiceInvalidHandle;
  switch (control) {
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
      context->stopping.store(true);
      report_service_status(*context, platform::ServiceState::stop_pending, 0);
      context->stop_event->set();
      return 0;
    case platform::kServiceControlInterrogate: {
      platform::ServiceState state;
      std::uint32_t exit_code = 0;
      {
        // The values are copied and the lock released before reporting, because
        // report_service_status takes the same mutex.
        std::lock_guard lock(context->mutex);
        state = context->status.state;
        exit_code = context->status.exit_code;
      }
      report_service_status(*context, state, exit_code);
      return 0;
    }
    default:
      return platform::kServiceCallNotImplemented;
  }
}

namespace {

// Standard error is still open here: a service manager's journal, or the terminal of whoever
// started the program, reads which step failed and why, not only the log's code.
void report_start_failure(const ServiceHostContext& context, const std::string& step,
                          const std::string& reason) {
  std::cerr << context.service_name << ": " << step << " failed: " << reason << std::endl;
}

}  // namespace

void service_main() {
  ServiceHostContext* found = running_context.load();
  if (found == nullptr) return;
  ServiceHostContext& context = *found;
  // The handler sets stop_event, so the events must exist before it is registered. No status can
  // be reported at this point, and a failure just returns.
  try {
    context.stop_event = std::make_unique<platform::CancelEvent>();
    context.worker_done = std::make_unique<platform::CancelEvent>();
  } catch (const std::exception&) {
    return;
  }
  if (!platform::register_service_control_handler(service_control_handler)) {
    context.stop_event.reset();
    return;
  }
  {
    // Set under the mutex because report_status_in_order reads it there; from here on reports
    // reach the manager.
    std::lock_guard lock(context.mutex);
    context.status_handle = true;
  }
  report_service_status(context, platform::ServiceState::start_pending, 0);

  MachineStepResult prepared = context.prepare_state
                                   ? context.prepare_state(context.layout)
                                   : prepare_machine_service_state(context.layout);
  if (!prepared.succeeded) {
    append_service_host_log(context, "machine_state_initialization_failed", prepared.error_code,
                            service_log_item("reason", prepared.message));
    report_start_failure(context, "machine state initialization", prepared.message);
    return finish_start_failure(context, prepared.error_code);
  }
  // Done before the initializer and the worker run, so both see the service's own state folder,
  // and while the worker thread that might read the environment does not exist yet.
  if (platform::SysError error = platform::set_environment_variable(
          "LOCALAPPDATA", context.layout.service_state_dir.string())) {
    append_service_host_log(context, "machine_state_initialization_failed", error.code);
    return finish_start_failure(context, static_cast<std::uint32_t>(error.code));
  }
  if (context.on_state_root) context.on_state_root();
  if (context.initializer) {
    if (MachineStepResult initialized = context.initializer(context); !initialized.succeeded) {
      append_service_host_log(context, "service_initializer_failed", initialized.error_code,
                              service_log_item("reason", initialized.message));
      report_start_failure(context, "service initializer", initialized.message);
      return finish_start_failure(context, initialized.error_code);
    }
  }
  // Comes after the last call of report_start_failure, whose text would otherwise go to the null
  // device.
  if (!context.keep_standard_streams) platform::reopen_standard_streams_to_null();

  try {
    context.worker = std::thread([&context] { service_worker_thread(context); });
  } catch (const std::system_error& error) {
    const auto code = static_cast<std::uint32_t>(error.code().value());
    // std::thread throws when the system cannot start a thread. No worker exists then, so there is
    // nothing to stop or join.
    context.stop_event.reset();
    append_service_host_log(context, "worker_thread_creation_failed", code);
    report_service_status(context, platform::ServiceState::stopped, code);
    return;
  }
  // RUNNING is reported once the worker's listener is bound (mark_running).
  if (context.stopping.load()) {
    // A stop that arrived during preparation has only set the flag and the event. The worker
    // learns of it through this token, and the wait below ends at once.
    context.stop_source.request_stop();
    report_service_status(context, platform::ServiceState::stop_pending, 0);
    context.stop_event->set();
  }

  // Waits without limit on two things: worker_done makes the outcome ready, stop_event cancels the
  // wait. Anything but ready, a failed wait included, leads to the stop sequence, so the worker is
  // not left running.
  platform::WaitResult woke = platform::wait_fd(
      context.worker_done->fd(), platform::WaitFor::readable, -1, context.stop_event.get());
  if (woke.outcome != platform::WaitOutcome::ready) run_stop_sequence(context);

  // Any end after a stop is clean, whatever the worker returned. Otherwise a nonzero result is
  // reported as kServiceSpecificError, while the worker's own code stays in worker_result for
  // run_service_dispatcher.
  const bool clean = context.stopping.load() || context.worker_result.load() == 0;
  report_service_status(context, platform::ServiceState::stopped,
                        clean ? 0 : kServiceSpecificError);
  // worker_done is set as the worker's last step before it returns, so after a ready wait this
  // join is short.
  if (context.worker.joinable()) context.worker.join();
  context.stop_event.reset();
}

// Leaves its traces first, in the host log, the event file and standard error, and ends the
// process last. None of the writes is checked, so a full disk does not keep the process alive.
void terminate_stuck_service_worker(ServiceHostContext& context) {
  append_service_host_log(context, "worker_stop_timed_out", platform::kErrorTimeout);
  // The event log: one JSON line beside the service host log.
  if (!platform::create_machine_directories(context.layout.logs_dir, true)) {
    nlohmann::ordered_json entry;
    entry["created_at"] = utc_timestamp();
    entry["source"] = context.service_name;
    entry["type"] = "error";
    entry["category"] = 0;
    entry["event_id"] = platform::kErrorTimeout;
    entry["text"] = kWorkerStopTimedOutText;
    platform::AppendOptions options;
    options.mode = 0600;
    (void)platform::append_line(context.layout.logs_dir / kSystemEventsLogName, entry.dump(),
                                options);
  }
  std::cerr << kWorkerStopTimedOutText << std::endl;
  platform::end_service_process(platform::kErrorTimeout);
}

std::uint32_t run_service_dispatcher(const ServiceHostOptions& options,
                                     ServiceServeCallback serve) {
  if (!serve || options.service_name.empty()) return kErrorInvalidParameter;
  ServiceHostContext context;
  context.service_name = options.service_name;
  context.layout = options.layout;
  context.config_path = options.config_path;
  context.initializer = options.initializer;
  context.on_state_root = options.on_state_root;
  context.prepare_state = options.prepare_state;
  context.stop_pass_interval = options.stop_pass_interval;
  context.stop_bound = options.stop_bound;
  context.keep_standard_streams = options.keep_standard_streams;
  context.serve = std::move(serve);
  // Published only once every field is filled, since service_main and the handler read the context
  // through this pointer.
  running_context.store(&context);
  const std::uint32_t dispatched = platform::run_dispatcher(context.service_name, service_main);
  // A worker left behind only under a test's stand-in for the forced end.
  if (context.worker.joinable()) context.worker.join();
  running_context.store(nullptr);
  // A dispatcher error wins over everything, then a requested stop gives 0, and only then does the
  // worker's result count: 3 is returned as 3, but kServiceSpecificError as 1.
  if (dispatched != 0) return dispatched;
  if (context.stopping.load()) return 0;
  const std::uint32_t result = context.worker_result.load();
  return result == kServiceSpecificError ? 1 : result;
}

int run_api_serve_for_service(const fs::path& config, std::stop_token stop,
                              std::function<void(std::uint16_t)> on_listening) {
  ApiServerSettings settings;
  // Hands the callback on to the server, which is how mark_running gets called once the port is
  // bound.
  settings.on_listening = std::move(on_listening);
  return run_api_command({"api", "serve", "--config", config.string(), "--user-broker"}, stop,
                         settings);
}

std::optional<fs::path> machine_root_of_config(const fs::path& config) {
  const fs::path file = config.lexically_normal();
  if (!file.is_absolute()) return std::nullopt;
  // Takes the folder five levels up as a candidate, as /r for /r/a/b/c/d/f, and accepts it only if
  // the layout built from it yields this very file. A path that is too short ends at the file
  // system root and fails that comparison.
  const fs::path root = ancestor(file, 5);
  if (root.empty() || file != machine_service_layout(root).config_file) return std::nullopt;
  return root;
}

std::optional<fs::path> machine_root_of_service_program(const fs::path& program) {
  const fs::path file = program.lexically_normal();
  if (!file.is_absolute()) return std::nullopt;
  const fs::path root = ancestor(file, 3);
  // Only the folder is compared, so a program of any name directly inside the service's bin folder
  // qualifies.
  if (root.empty() || file.parent_path() != machine_service_layout(root).service_bin_dir)
    return std::nullopt;
  return root;
}

// The variable holds the parent folder, so /srv/Tamrel is stored as /srv; a root with another last
// component cannot be expressed that way and is left alone.
void adopt_machine_root(const fs::path& root) {
  if (root.empty() || root == platform::machine_root() || root.filename() != "Tamrel") return;
  (void)platform::set_environment_variable("PROGRAMDATA", root.parent_path().string());
}

int run_api_serve_as_service(const std::vector<std::string>& args, const fs::path& config) {
  fs::path file = config;
  std::error_code error;
  if (!file.is_absolute()) file = fs::absolute(file, error);
  const fs::path root = machine_root_of_config(file).value_or(platform::machine_root());
  // Done before the service starts, so that later calls of platform::machine_root agree with the
  // layout built here.
  adopt_machine_root(root);
  ServiceHostOptions options;
  options.service_name = kDefaultServiceName;
  options.layout = machine_service_layout(root);
  options.config_path = file;
  options.initializer = initialize_service_state;
  // `args` is copied into the callback and used as it stands, so the config path handed to the
  // callback is ignored.
  return static_cast<int>(
      run_service_dispatcher(options, [args](const fs::path&, std::stop_token stop,
                                             std::function<void(std::uint16_t)> on_listening) {
        ApiServerSettings settings;
        settings.on_listening = std::move(on_listening);
        return run_api_command(args, stop, settings);
      }));
}

}  // namespace tamrel
