/*
 * Creates, changes, starts, stops, queries and removes services through one of two back ends,
 * chosen on each call by systemd_is_init(): unit files driven by systemctl, or a built-in manager
 * that keeps JSON files under services_dir(). In the built-in manager a service is a definition
 * record, a status file and a pid record, and the state a caller sees is the status file corrected
 * by whether the recorded process still lives. That manager checks the ownership of these files
 * and of the program before it uses them. Results are ints with 0 for success, and a trust refusal
 * also leaves its reason in a per-thread string. Per-user services exist under systemd only.
 */
#include "platform/service.h"

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/env_paths.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/testing_overrides.h"
#include "platform/wait.h"

namespace tamrel::platform {

namespace fs = std::filesystem;

namespace {

// Below 0 the running system is probed; 0 or 1 is a forced answer.
std::atomic<int> systemd_override{-1};
// One per thread, so concurrent calls do not mix their reasons; it has to be read on the thread
// that made the failing call.
thread_local std::string refusal_reason;
std::mutex unit_dir_mutex;
fs::path unit_dir_override;

// A name becomes a file name: no separators, no dot names, no control bytes; a unit name
// holds no blanks either.
bool valid_service_name(const std::string& name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c >= 0x7F || c == '/' || c == '\\' || c == '%' || c == '$') return false;
    if (c == ' ' && systemd_is_init()) return false;
  }
  return true;
}

// A missing file, a link and an unreadable file all give "", which the JSON loaders then see as no
// record and load_unit as no unit.
std::string read_text(const fs::path& path) {
  std::optional<FileIdentity> identity = file_identity(path);
  if (!identity || identity->is_link) return "";
  std::string text;
  // Small files only; a service record is a few hundred bytes.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "";
  char buffer[4096];
  std::size_t got = 0;
  // Reading stops once 1048576 bytes are held. A longer file is cut there without an error.
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < 1048576)
    text.append(buffer, got);
  std::fclose(file);
  return text;
}

// Returns 0 only on success: an error that carries the code 0 is turned into 1, so that callers
// testing the int cannot miss it.
int publish(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  PublishOptions options;
  options.mode = mode;
  SysError error = publish_file(path, text, options);
  return error ? (error.code != 0 ? error.code : 1) : 0;
}

// ---- built-in manager -------------------------------------------------------------------------

fs::path record_path(const std::string& name) {
  return services_dir() / (name + ".json");
}
fs::path pid_path(const std::string& name) {
  return services_dir() / (name + ".pid");
}
fs::path status_path(const std::string& name) {
  return services_dir() / (name + ".status");
}

// Root runs what the database names: the database, its files and every folder above them must
// be root's alone. `file` empty: the folder only.
int check_database_trust(const std::string& file = {}) {
  refusal_reason.clear();
  const fs::path target = file.empty() ? services_dir() : services_dir() / file;
  if (std::optional<std::string> unsafe = untrusted_machine_path(target, machine_root())) {
    refusal_reason = *unsafe;
    return kServiceUntrustedDatabase;
  }
  return 0;
}

// Returns the first refusal among the three files. A file that does not exist yet passes, because
// the path check ends at the first missing element; a service that was never started has no pid
// file, for example.
int check_record_trust(const std::string& name) {
  for (const fs::path& path : {record_path(name), pid_path(name), status_path(name)})
    if (int code = check_database_trust(path.filename().string())) return code;
  return 0;
}

// Root runs the program a definition names: it, and every folder above it, must be root's alone
// too. `run` (may be null) gets the path to start, with no link left in it.
int check_program_trust(const std::vector<std::string>& command, fs::path* run = nullptr) {
  refusal_reason.clear();
  // With no command there is nothing to distrust, so this passes and `run` stays unset.
  // builtin_start turns an empty command away before it gets here.
  if (command.empty()) return 0;
  if (std::optional<std::string> unsafe =
          untrusted_machine_program(command.front(), machine_root(), run)) {
    refusal_reason = *unsafe;
    return kServiceUntrustedDatabase;
  }
  return 0;
}

// What is missing is made with its final modes; what exists is only checked, never taken over.
int ensure_database() {
  // Checked before anything is made, so that no folder is created below one that others control.
  if (int code = check_database_trust()) return code;
  if (SysError error = create_machine_directories(services_dir(), true)) return error.code;
  // The first check ended at the first missing element, so the folders just made, or made by
  // someone else in the meantime, have not been looked at until now.
  return check_database_trust();
}

std::string config_json(const ServiceConfig& config) {
  nlohmann::json record;
  record["name"] = config.name;
  record["display_name"] = config.display_name;
  record["description"] = config.description;
  record["command"] = config.command;
  record["start_type"] = service_start_type_name(config.start_type);
  return record.dump(2) + "\n";
}

std::optional<ServiceConfig> load_config(const std::string& name) {
  // The last argument turns parse exceptions off: broken or empty text gives a discarded value,
  // which is not an object, and the service then counts as absent.
  nlohmann::json record = nlohmann::json::parse(read_text(record_path(name)), nullptr, false);
  if (!record.is_object()) return std::nullopt;
  ServiceConfig config;
  config.name = record.value("name", name);
  config.display_name = record.value("display_name", "");
  config.description = record.value("description", "");
  if (record.contains("command") && record["command"].is_array())
    for (const auto& item : record["command"])
      if (item.is_string()) config.command.push_back(item.get<std::string>());
  std::string type = record.value("start_type", "demand");
  // The words are those of service_start_type_name(), and the two must change together. An unknown
  // word reads as demand, so a damaged value never makes a service start by itself.
  config.start_type = type == "auto"       ? ServiceStartType::automatic
                      : type == "disabled" ? ServiceStartType::disabled
                                           : ServiceStartType::demand;
  return config;
}

// Identifies a started process. The pid alone would not do, since the kernel hands it out again
// after the process ends; the start time and the program tell the two apart.
struct PidRecord {
  long pid = 0;
  std::uint64_t start_time_ms = 0;
  std::uint64_t start_ticks = 0;  // none in records written before it was kept
  std::string executable;
};

std::optional<PidRecord> load_pid(const std::string& name) {
  nlohmann::json record = nlohmann::json::parse(read_text(pid_path(name)), nullptr, false);
  if (!record.is_object()) return std::nullopt;
  PidRecord pid;
  pid.pid = record.value("pid", 0L);
  pid.start_time_ms = record.value("start_time_ms", std::uint64_t{0});
  pid.start_ticks = record.value("start_ticks", std::uint64_t{0});
  pid.executable = record.value("executable", "");
  // kill() takes 0 and negative numbers as process groups or as every process, so such a record
  // must never reach builtin_stop.
  if (pid.pid <= 0) return std::nullopt;
  return pid;
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(path, error);
  return error ? path : canonical;
}

// The recorded process still runs and is the one that was started: same start time, same
// program. A pid that now belongs to another process is never signalled.
bool recorded_process_alive(const PidRecord& record) {
  // By the start in ticks when the record has it: the time in milliseconds moves with the boot
  // time the kernel recomputes, and a running service would then read as gone.
  const auto pid = static_cast<pid_t>(record.pid);
  const bool by_ticks = record.start_ticks != 0;
  const std::optional<std::uint64_t> started =
      by_ticks ? process_start_ticks(pid) : process_creation_time_unix_ms(pid);
  if (!started || *started != (by_ticks ? record.start_ticks : record.start_time_ms)) return false;
  std::error_code error;
  // The kernel's link to the running image. It cannot be read once the process is gone or when
  // access is denied, and both count as not alive.
  fs::path image = fs::read_symlink("/proc/" + std::to_string(record.pid) + "/exe", error);
  if (error) return false;
  return canonical_or_same(image) == canonical_or_same(record.executable);
}

std::optional<ServiceStatus> load_status(const std::string& name) {
  nlohmann::json record = nlohmann::json::parse(read_text(status_path(name)), nullptr, false);
  if (!record.is_object()) return std::nullopt;
  ServiceStatus status;
  std::uint32_t state = record.value("state_code", 1u);
  // Only 1 to 4 are cast to the enum; a stored 9, say, reads as stopped.
  status.state =
      state >= 1 && state <= 4 ? static_cast<ServiceState>(state) : ServiceState::stopped;
  status.exit_code = record.value("exit_code", 0u);
  status.service_exit_code = record.value("service_exit_code", 0u);
  status.check_point = record.value("check_point", 0u);
  status.wait_hint = record.value("wait_hint", 0u);
  return status;
}

// Joins two sources: the status file says what state was last reported, and the pid record says
// whether there is still a process behind it. With a live process the reported state stands and
// its pid is filled in. Without one the answer is always stopped with pid 0, whatever the file
// says; the file itself is not rewritten.
int builtin_query(const std::string& name, ServiceStatus& status) {
  if (int code = check_record_trust(name)) return code;
  if (!fs::exists(record_path(name))) return kServiceDoesNotExist;
  status = load_status(name).value_or(ServiceStatus{});
  std::optional<PidRecord> pid = load_pid(name);
  const bool alive = pid && recorded_process_alive(*pid);
  if (alive) {
    status.pid = pid->pid;
    return 0;
  }
  status.pid = 0;
  if (status.state != ServiceState::stopped) {
    // The process vanished without saying it stopped.
    status.state = ServiceState::stopped;
    // A file that still says running, with no process behind it, gives stopped and this code. A
    // file that already says stopped keeps the exit code it holds.
    status.exit_code = kServiceProcessAborted;
  }
  return 0;
}

// The list is built from scratch, so nothing of the caller's environment, such as its PATH, gets
// into it. The second entry tells the service where its status file is.
std::vector<std::string> clean_environment(const std::string& name) {
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
          std::string(kServiceControlVariable) + "=" + status_path(name).string()};
}

// Refuses in order: untrusted files, no definition, disabled, already running, no command,
// untrusted program. Only then is anything written: the status, the process, and last the pid
// record that later queries and stops rely on.
int builtin_start(const std::string& name) {
  if (int code = check_record_trust(name)) return code;
  std::optional<ServiceConfig> config = load_config(name);
  if (!config) return kServiceDoesNotExist;
  if (config->start_type == ServiceStartType::disabled) return kServiceDisabled;
  ServiceStatus current;
  if (int code = builtin_query(name, current)) return code;
  if (current.pid != 0) return kServiceAlreadyRunning;
  if (config->command.empty()) return ENOEXEC;
  // Receives the path with its links resolved. That path is the one started and recorded, so a
  // link changed after the check has no effect.
  fs::path program;
  if (int code = check_program_trust(config->command, &program)) return code;
  ServiceStatus pending;
  pending.state = ServiceState::start_pending;
  // Written before the process exists. Written afterwards, it could overwrite a state that the new
  // process had already reported.
  if (int error = publish(status_path(name), service_status_json(pending))) return error;
  std::vector<std::string> arguments(config->command.begin() + 1, config->command.end());
  pid_t started = -1;
  int error = start_detached_in(program, arguments, clean_environment(name), "/", started);
  if (error != 0 || started <= 0) {
    // Takes the start_pending back, so that a later query does not report an aborted process when
    // none ever ran.
    ServiceStatus stopped;
    publish(status_path(name), service_status_json(stopped));
    // No error but no pid either still has to be a failure, so ECHILD stands in for the 0.
    return error != 0 ? error : ECHILD;
  }
  nlohmann::json record;
  record["pid"] = started;
  record["start_time_ms"] = process_creation_time_unix_ms(started).value_or(0);
  // When the ticks cannot be read, the 0 makes recorded_process_alive() compare the time in
  // milliseconds instead.
  record["start_ticks"] = process_start_ticks(started).value_or(0);
  record["executable"] = program.string();
  return publish(pid_path(name), record.dump() + "\n");
}

int builtin_stop(const std::string& name, std::chrono::milliseconds wait) {
  ServiceStatus status;
  if (int error = builtin_query(name, status)) return error;
  if (status.pid == 0) return kServiceNotActive;
  std::optional<PidRecord> pid = load_pid(name);
  // The handle is opened before the identity is checked again. In the other order the process
  // could end in between and the handle would belong to a new process with the same pid.
  PidHandle handle = PidHandle::open(static_cast<pid_t>(pid->pid));
  if (!recorded_process_alive(*pid)) return kServiceNotActive;
  if (::kill(static_cast<pid_t>(pid->pid), SIGTERM) != 0) return errno;
  // Waits for the handle to become readable, which marks the end of the process, for at most
  // `wait`. Running out of time is no error: the function still returns 0, so a caller that needs
  // the service gone must query it.
  if (handle.valid())
    wait_fd(handle.fd(), WaitFor::readable, static_cast<int>(wait.count()), nullptr);
  if (!handle.valid() || !handle.running()) {
    std::optional<ServiceStatus> written = load_status(name);
    // A process killed by the signal may not have reported its end. Without this write the next
    // query would take the requested stop for an abort.
    if (!written || written->state != ServiceState::stopped) {
      ServiceStatus stopped;
      publish(status_path(name), service_status_json(stopped));
    }
  }
  return 0;
}

// ---- systemd ----------------------------------------------------------------------------------

struct ProgramRun {
  int error = 0;  // errno of a failed start
  int exit_code = -1;
  std::string output;
};

// Runs systemctl to its end and collects stdout and stderr together through one pipe. The pipe is
// drained before the process is reaped, because a child blocked on a full pipe would never exit.
ProgramRun run_systemctl(const std::vector<std::string>& arguments) {
  ProgramRun run;
  std::optional<fs::path> program = search_path("systemctl");
  if (!program) {
    run.error = ENOENT;
    return run;
  }
  PipeEnds output;
  if ((run.error = make_pipe(output)) != 0) return run;
  SpawnRequest request;
  request.executable = *program;
  request.arguments = arguments;
  request.environment = environment_entries();
  request.stdout_fd = output.write_end.get();
  request.stderr_fd = output.write_end.get();
  SpawnOutcome spawned = spawn(request);
  // The parent must drop its own copy of the write end: while one is open the pipe never reports
  // its end, and the loop below would run until the deadline.
  output.write_end.reset();
  if (spawned.error != 0) {
    run.error = spawned.error;
    return run;
  }
  // One deadline for the whole run, not for each read, so a child that keeps printing cannot
  // extend it.
  const auto deadline = std::chrono::steady_clock::now() + kSystemctlTimeout;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill_tree(spawned.pid, 2000);
      break;
    }
    WaitResult ready =
        wait_fd(output.read_end.get(), WaitFor::readable, static_cast<int>(left.count()), nullptr);
    // Not ready may mean that the time is up; the top of the loop decides that from the clock.
    if (ready.outcome != WaitOutcome::ready) continue;
    IoResult got = read_some(output.read_end.get(), buffer, sizeof buffer);
    if (got.bytes == 0) break;
    run.output.append(buffer, got.bytes);
  }
  run.exit_code = reap(spawned.pid, true).value_or(-1);
  return run;
}

fs::path unit_path(const std::string& name) {
  return systemd_unit_dir() / (name + ".service");
}

// Folds a run into one int. A failed start gives its errno, exit code 5 gives 5, and the -1 of an
// unknown exit gives 1, so only a real exit code of 0 counts as success.
int systemctl_code(const ProgramRun& run) {
  if (run.error != 0) return run.error;
  return run.exit_code == 0 ? 0 : (run.exit_code > 0 ? run.exit_code : 1);
}

// Makes text fit for one unit line. A line end becomes a blank, since it would otherwise begin a
// new setting, and % is doubled because systemd expands it: "50%" is stored as "50%%". load_unit()
// undoes the doubling, but line ends stay blanks.
std::string unit_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') c = ' ';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Rebuilds a definition from the unit file, which is the only store under systemd. The command is
// left empty; unit_command() reads that part.
std::optional<ServiceConfig> load_unit(const std::string& name) {
  std::string text = read_text(unit_path(name));
  if (text.empty()) return std::nullopt;
  ServiceConfig config;
  config.name = name;
  auto value = [&text](const std::string& key) {
    // The leading line end ties the key to the start of a line, so "Description" does not match
    // inside "X-Tamrel-Description". The 2 added below skips that line end and the "=".
    std::size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return std::string();
    at += key.size() + 2;
    std::size_t end = text.find('\n', at);
    std::string raw = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      out += raw[i];
      if (raw[i] == '%' && i + 1 < raw.size() && raw[i + 1] == '%') ++i;
    }
    return out;
  };
  config.display_name = value("Description");
  config.description = value("X-Tamrel-Description");
  // systemd_unit_text() writes this section for automatic services only, so its presence is the
  // stored start type. Everything else reads back as demand.
  config.start_type = text.find("\n[Install]\n") != std::string::npos ? ServiceStartType::automatic
                                                                      : ServiceStartType::demand;
  return config;
}

int systemd_write(const ServiceConfig& config, const std::vector<std::string>& command) {
  ServiceConfig unit = config;
  unit.command = command;
  std::error_code error;
  fs::create_directories(systemd_unit_dir(), error);
  // A folder that could not be created shows up here as a failed write, which is why `error` is
  // not looked at. The reload must follow the write, and enable needs the reloaded unit.
  if (int code = publish(unit_path(config.name), systemd_unit_text(unit), 0644)) return code;
  if (int code = systemctl_code(run_systemctl({"daemon-reload"}))) return code;
  if (config.start_type == ServiceStartType::automatic)
    return systemctl_code(run_systemctl({"enable", config.name + ".service"}));
  return 0;
}

// The ExecStart line of a stored unit, read back as the list it was written from.
std::vector<std::string> unit_command(const std::string& name) {
  std::string text = read_text(unit_path(name));
  std::size_t at = text.find("\nExecStart=");
  std::vector<std::string> command;
  if (at == std::string::npos) return command;
  // The length of the searched text: a line end, the nine letters of ExecStart and "=".
  at += 11;
  std::string current;
  bool quoted = false;
  for (std::size_t i = at; i < text.size() && text[i] != '\n'; ++i) {
    char c = text[i];
    if (!quoted && c == ' ') continue;
    // Only a bare quote gets here, because an escaped one is consumed with its backslash below.
    // The closing quote stores the argument, so "" yields an empty argument and does not vanish.
    if (c == '"') {
      if (quoted) command.push_back(current);
      current.clear();
      quoted = !quoted;
      continue;
    }
    unsigned escaped = 0;
    // Both hex digits must parse: \x0a becomes the line-end byte and four characters are used up.
    // A literal backslash was written doubled, so for \\x41 the next character is a backslash, not
    // x, and the branch below restores \x41 as plain text.
    if (c == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        std::from_chars(text.data() + i + 2, text.data() + i + 4, escaped, 16).ptr ==
            text.data() + i + 4) {
      c = static_cast<char>(escaped);
      i += 3;
    } else if (c == '\\' && i + 1 < text.size()) {
      c = text[++i];
    } else if ((c == '%' || c == '$') && i + 1 < text.size() && text[i + 1] == c)
      ++i;
    current += c;
  }
  return command;
}

int systemd_query(const std::string& name, ServiceStatus& status) {
  if (!fs::exists(unit_path(name))) return kServiceDoesNotExist;
  ProgramRun run = run_systemctl(
      {"show", "-p", "ActiveState,SubState,ExecMainStatus,MainPID", name + ".service"});
  if (int code = systemctl_code(run)) return code;
  auto field = [&run](const std::string& key) {
    std::size_t at = run.output.find(key + "=");
    if (at == std::string::npos) return std::string();
    at += key.size() + 1;
    return run.output.substr(at, run.output.find('\n', at) - at);
  };
  const std::string active = field("ActiveState");
  status = ServiceStatus{};
  // Both "inactive" and "failed" end up as stopped; the exit code below tells them apart.
  status.state = active == "active"         ? ServiceState::running
                 : active == "activating"   ? ServiceState::start_pending
                 : active == "deactivating" ? ServiceState::stop_pending
                                            : ServiceState::stopped;
  // stol throws on an empty or non-numeric field. The state found above is kept then, and only the
  // pid is cleared.
  try {
    status.pid = std::stol(field("MainPID"));
    long main_status = std::stol(field("ExecMainStatus"));
    // A failed unit must not look like a clean stop: main status 3 gives exit code 3, while 0
    // gives kServiceProcessAborted. An inactive unit keeps the default exit code.
    if (status.state == ServiceState::stopped && active == "failed")
      status.exit_code =
          main_status != 0 ? static_cast<std::uint32_t>(main_status) : kServiceProcessAborted;
  } catch (const std::exception&) {
    status.pid = 0;
  }
  return 0;
}

}  // namespace

// For tests. A negative answer brings back the real probe and an empty folder the system's own.
// The path needs the mutex because, unlike the int, it cannot be swapped atomically.
void override_systemd_presence(int answer, const fs::path& unit_dir) {
  systemd_override.store(answer);
  std::lock_guard lock(unit_dir_mutex);
  unit_dir_override = unit_dir;
}

std::string service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::stopped:
      return "STOPPED";
    case ServiceState::start_pending:
      return "START_PENDING";
    case ServiceState::stop_pending:
      return "STOP_PENDING";
    case ServiceState::running:
      return "RUNNING";
  }
  return "STOPPED";
}

std::string service_start_type_name(ServiceStartType type) {
  switch (type) {
    case ServiceStartType::automatic:
      return "auto";
    case ServiceStartType::disabled:
      return "disabled";
    case ServiceStartType::demand:
      break;
  }
  return "demand";
}

fs::path services_dir() {
  return machine_root() / "services";
}

bool systemd_is_init() {
  int answer = systemd_override.load();
  if (answer >= 0) return answer != 0;
  std::error_code error;
  // systemd creates this folder early at boot, so it exists only where systemd is the running
  // init, not where it is merely installed. A probe that fails counts as no.
  return fs::is_directory("/run/systemd/system", error);
}

fs::path systemd_unit_dir() {
  std::lock_guard lock(unit_dir_mutex);
  return unit_dir_override.empty() ? fs::path("/etc/systemd/system") : unit_dir_override;
}

// Quotes every argument, so blanks and empty arguments survive, and escapes what systemd would
// interpret: the argument a"b$ becomes "a\"b$$".
std::string systemd_exec_start(const std::vector<std::string>& command) {
  std::string line;
  for (const std::string& argument : command) {
    if (!line.empty()) line += ' ';
    line += '"';
    for (char c : argument) {
      if (c == '\\' || c == '"') line += '\\';
      if (c == '%' || c == '$') line += c;
      // A control character (a line end above all) would end or change the unit line: it goes
      // as a C escape, which systemd turns back into the same byte.
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f) {
        constexpr char kHex[] = "0123456789abcdef";
        line += "\\x";
        line += kHex[byte >> 4];
        line += kHex[byte & 0xf];
        continue;
      }
      line += c;
    }
    line += '"';
  }
  return line;
}

// Type=notify keeps a start pending until the service reports that it is ready, and
// NotifyAccess=main accepts that report from the main process only. Keys beginning with X- are
// ignored by systemd, which leaves room for the description. load_unit() and unit_command() search
// this text for keys at line starts, so its layout matters.
std::string systemd_unit_text(const ServiceConfig& config) {
  std::string text = "[Unit]\nDescription=" + unit_value(config.display_name) + "\n";
  if (!config.description.empty())
    text += "X-Tamrel-Description=" + unit_value(config.description) + "\n";
  text += "\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" +
          systemd_exec_start(config.command) + "\nWorkingDirectory=/\n";
  if (config.start_type == ServiceStartType::automatic)
    text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

std::string service_status_json(const ServiceStatus& status) {
  nlohmann::json record;
  record["state"] = service_state_name(status.state);
  // load_status() reads this number back and ignores the name beside it.
  record["state_code"] = static_cast<std::uint32_t>(status.state);
  record["exit_code"] = status.exit_code;
  record["service_exit_code"] = status.service_exit_code;
  record["check_point"] = status.check_point;
  record["wait_hint"] = status.wait_hint;
  return record.dump() + "\n";
}

// Belongs to the latest call on this thread. The functions that manage machine services clear it
// first, so it is empty after a failure of another kind.
std::string last_service_refusal() {
  return refusal_reason;
}

int create_service(const ServiceConfig& config) {
  refusal_reason.clear();
  if (!is_elevated_administrator()) return kServiceAccessDenied;
  if (!valid_service_name(config.name)) return kServiceInvalidName;
  if (int code = check_program_trust(config.command)) return code;
  if (systemd_is_init()) {
    if (fs::exists(unit_path(config.name))) return kServiceExists;
    return systemd_write(config, config.command);
  }
  if (int error = ensure_database()) return error;
  if (int code = check_record_trust(config.name)) return code;
  if (fs::exists(record_path(config.name))) return kServiceExists;
  ServiceStatus stopped;
  // The status goes first because the definition record is what makes a service exist. If the
  // second write fails, there is no service and create can simply be called again.
  if (int error = publish(status_path(config.name), service_status_json(stopped))) return error;
  return publish(record_path(config.name), config_json(config));
}

int change_service(const ServiceConfig& config) {
  refusal_reason.clear();
  if (!is_elevated_administrator()) return kServiceAccessDenied;
  if (!valid_service_name(config.name)) return kServiceInvalidName;
  if (int code = check_program_trust(config.command)) return code;
  if (systemd_is_init()) {
    if (!fs::exists(unit_path(config.name))) return kServiceDoesNotExist;
    return systemd_write(config, config.command);
  }
  if (int code = check_record_trust(config.name)) return code;
  if (!fs::exists(record_path(config.name))) return kServiceDoesNotExist;
  // Replaces the whole record, so fields left empty in `config` are lost. A running process is not
  // touched; the new command counts from the next start.
  return publish(record_path(config.name), config_json(config));
}

int set_service_description(const std::string& name, const std::string& description) {
  refusal_reason.clear();
  if (!is_elevated_administrator()) return kServiceAccessDenied;
  if (!valid_service_name(name)) return kServiceInvalidName;
  if (systemd_is_init()) {
    // systemd offers no way to change one field here, so the unit is read back, altered and
    // written again in full.
    std::optional<ServiceConfig> config = load_unit(name);
    if (!config) return kServiceDoesNotExist;
    config->description = description;
    return systemd_write(*config, unit_command(name));
  }
  if (int code = check_record_trust(name)) return code;
  std::optional<ServiceConfig> config = load_config(name);
  if (!config) return kServiceDoesNotExist;
  config->description = description;
  return publish(record_path(name), config_json(*config));
}

int remove_service(const std::string& name) {
  refusal_reason.clear();
  if (!is_elevated_administrator()) return kServiceAccessDenied;
  if (!valid_service_name(name)) return kServiceInvalidName;
  if (systemd_is_init()) {
    if (!fs::exists(unit_path(name))) return kServiceDoesNotExist;
    // The results of both calls are ignored on purpose: a unit that is not enabled or cannot be
    // stopped must not keep its file from being removed.
    run_systemctl({"disable", name + ".service"});
    run_systemctl({"stop", name + ".service"});
    std::error_code error;
    fs::remove(unit_path(name), error);
    if (error) return error.value();
    return systemctl_code(run_systemctl({"daemon-reload"}));
  }
  if (int code = check_record_trust(name)) return code;
  if (!fs::exists(record_path(name))) return kServiceDoesNotExist;
  std::error_code error;
  // The definition goes last. If removal is cut short, the service still exists by its record and
  // can be removed again.
  for (const fs::path& path : {pid_path(name), status_path(name), record_path(name)})
    fs::remove(path, error);
  return 0;
}

int start_service(const std::string& name) {
  refusal_reason.clear();
  if (!is_elevated_administrator()) return kServiceAccessDenied;
  if (!valid_service_name(name)) return kServiceInvalidName;
  if (systemd_is_init()) {
    ServiceStatus status;
    if (int code = systemd_query(name, status)) return code;
    if (status.state == ServiceState::running) return kServiceAlreadyRunning;
    // Checked at each start and not only at creation, since the program's owner or mode may have
    // changed since. The command comes from the unit file, which is what systemd will run.
    if (int code = check_program_trust(unit_command(name))) return code;
    return systemctl_code(run_systemctl({"start", name + ".service"}));
  }
  return builtin_start(name);
}

int stop_service(const std::string& name, std::chrono::milliseconds wait) {
  refusal_reason.clear();
  if (!is_elevated_administrator()) return kServiceAccessDenied;
  if (!valid_service_name(name)) return kServiceInvalidName;
  if (systemd_is_init()) {
    ServiceStatus status;
    if (int code = systemd_query(name, status)) return code;
    if (status.state == ServiceState::stopped) return kServiceNotActive;
    // `wait` plays no part here: systemctl itself waits for the stop to finish, within the time
    // limit of run_systemctl().
    return systemctl_code(run_systemctl({"stop", name + ".service"}));
  }
  return builtin_stop(name, wait);
}

int query_service(const std::string& name, ServiceStatus& status) {
  refusal_reason.clear();
  if (!valid_service_name(name)) return kServiceInvalidName;
  if (systemd_is_init()) return systemd_query(name, status);
  // Only the built-in manager needs this, because its folder is created private to root. systemctl
  // answers status questions for ordinary users too.
  if (!is_elevated_administrator()) return kServiceAccessDenied;
  return builtin_query(name, status);
}

// ---- per-user services ------------------------------------------------------------------------

fs::path systemd_user_unit_dir() {
  std::lock_guard lock(unit_dir_mutex);
  return unit_dir_override.empty() ? fs::path("/etc/systemd/user") : unit_dir_override / "user";
}

// Uses only the name to display and the command: the description and start type are ignored, and
// the unit is always tied to default.target, so it starts with each user's own manager.
std::string systemd_user_unit_text(const ServiceConfig& config) {
  // "!@system" keeps root and the system accounts out; a clean exit (another instance already
  // serves the user) is not restarted.
  return "[Unit]\nDescription=" + unit_value(config.display_name) +
         "\nConditionUser=!@system\n\n[Service]\nType=exec\nExecStart=" +
         systemd_exec_start(config.command) +
         "\nRestart=on-failure\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n";
}

int install_user_service(const ServiceConfig& config) {
  if (!systemd_is_init()) return kServiceNotSupported;
  if (!is_elevated_administrator()) return kServiceAccessDenied;
  if (!valid_service_name(config.name)) return kServiceInvalidName;
  std::error_code error;
  fs::create_directories(systemd_user_unit_dir(), error);
  const fs::path unit = systemd_user_unit_dir() / (config.name + ".service");
  if (int code = publish(unit, systemd_user_unit_text(config), 0644)) return code;
  // --global enables the unit for all users by links on disk. It starts nothing and does not reach
  // user managers that are already running.
  return systemctl_code(run_systemctl({"--global", "enable", config.name + ".service"}));
}

int remove_user_service(const std::string& name) {
  if (!systemd_is_init()) return kServiceNotSupported;
  if (!is_elevated_administrator()) return kServiceAccessDenied;
  if (!valid_service_name(name)) return kServiceInvalidName;
  const fs::path unit = systemd_user_unit_dir() / (name + ".service");
  if (!fs::exists(unit)) return kServiceDoesNotExist;
  // Must come before the file is removed, because systemctl reads the [Install] section to find
  // the links to delete. On failure the unit stays, so the call can be repeated.
  if (int code = systemctl_code(run_systemctl({"--global", "disable", name + ".service"})))
    return code;
  std::error_code error;
  fs::remove(unit, error);
  return error ? error.value() : 0;
}

}  // namespace tamrel::platform
