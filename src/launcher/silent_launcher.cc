/*
 * Starts the installer that lies in the launcher's own folder, waits for it and passes its exit
 * status on. launcher_main answers a help request itself; otherwise it builds a spawn request from
 * its arguments and environment, then reaps the child. A failed start or wait becomes a nonzero
 * status and one log line, tried first in the machine log and then in the private temporary
 * folder. When elevated, the log code accepts only closed folders and single-name files, because
 * it may write where others can too.
 */
#include "launcher/silent_launcher.h"

#include <exception>
#include <iostream>
#include <system_error>

#include "platform/env_paths.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/guarded_files.h"
#include "platform/process.h"
#include "platform/security.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogName = "installer-silent-launcher.log";
constexpr std::size_t kMachineRootMaxLength = 260;

// The exit status of a launcher failure: never 0, so a failure never reads as success.
int failure_status(int code) {
  // Clearing the top bit keeps the code from being negative before it is mapped to an exit status;
  // errno 2, for example, ends as status 2.
  return platform::exit_status_for(code & 0x7FFFFFFF);
}

// Moves a full log to ".1" (emptying it when the move fails). Guarded, only a file with one
// name reached through no link is touched.
void rotate_if_full(const fs::path& log, bool guarded) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a log that is a link is not a regular file and is
  // left alone.
  const fs::file_status status = fs::symlink_status(log, ec);
  if (ec || !fs::is_regular_file(status)) return;
  const auto identity = platform::file_identity(log);
  // A file of exactly kLauncherLogMaxBytes is rotated, while one a byte shorter still takes the
  // next line and may end above the limit.
  if (!identity || static_cast<std::uintmax_t>(identity->size) < kLauncherLogMaxBytes) return;
  if (guarded && identity->links != 1) return;
  fs::path backup = log;
  backup += ".1";
  fs::remove(backup, ec);
  // rename sets ec anew, so a failed removal of the old backup matters only if the move fails as
  // well.
  fs::rename(log, backup, ec);
  if (!ec) return;
  if (guarded) {
    (void)platform::truncate_single_link(log);
  } else {
    fs::resize_file(log, 0, ec);
  }
}

}  // namespace

fs::path own_module_path() {
  return platform::current_executable_path();
}

std::vector<std::string> installer_arguments(const std::vector<std::string>& launcher_arguments) {
  std::vector<std::string> arguments = launcher_arguments;
  bool noninteractive = false;
  // The comparison is exact: "--noninteractive=1" or another letter case does not count, and the
  // flag is still added.
  for (const auto& argument : arguments) {
    if (argument == "--noninteractive") noninteractive = true;
  }
  if (!noninteractive) arguments.emplace_back("--noninteractive");
  return arguments;
}

fs::path launcher_fallback_log_path() {
  return platform::private_temp_dir() / "Tamrel" / "logs" / kLogName;
}

fs::path launcher_log_path() {
  const fs::path machine = platform::machine_root();
  if (machine.string().size() < kMachineRootMaxLength) return machine / "logs" / kLogName;
  return launcher_fallback_log_path();
}

bool append_launcher_log_line_to(const fs::path& log, const std::string& text) {
  const bool elevated = platform::is_elevated_administrator();
  const fs::path folder = log.parent_path();
  if (elevated) {
    // A folder someone else made or may write could hold a link to any file.
    (void)platform::create_closed_directories(folder);
    // Checked even after the creation attempt, since the folder may have existed before with
    // looser rights; false sends the caller to the fallback log.
    if (!platform::is_closed_directory(folder)) return false;
  } else {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
  }
  // Rotation comes before the append, so the new line starts the fresh file.
  rotate_if_full(log, elevated);
  // The append helpers report an error as true, hence the negation into "was written".
  if (elevated) return !platform::append_line_single_link(log, text);
  return !platform::append_line(log, text);
}

void append_launcher_log_line(const std::string& text) {
  try {
    if (append_launcher_log_line_to(launcher_log_path(), text)) return;
    append_launcher_log_line_to(launcher_fallback_log_path(), text);
  } catch (const std::exception&) {
    // No folder for the log: the line is lost, the exit code still tells.
  }
}

bool asks_for_launcher_help(const std::vector<std::string>& launcher_arguments) {
  // After a command word, "--help" is the installer's, for that command.
  return !launcher_arguments.empty() &&
         (launcher_arguments.front() == "--help" || launcher_arguments.front() == "-h" ||
          launcher_arguments.front() == "help");
}

std::string launcher_usage() {
  return "usage: installer-silent-launcher <tamrel-installer command> [<option> ...]\n"
         "Runs tamrel-installer from this program's folder with the same arguments and\n"
         "--noninteractive, waits for it to end and exits with its status. A failure to start it\n"
         "is one line in " +
         (platform::machine_root() / "logs" / kLogName).string() +
         " (where that cannot be written, in the\n"
         "private temporary folder's Tamrel/logs/).\n"
         "  installer-silent-launcher <command> --help   the installer's usage of that command\n"
         "  installer-silent-launcher --version          the installer's version\n";
}

int launcher_main(int argc, char** argv) {
  // With argc 0 both iterators are equal and the list is empty; otherwise the program name is
  // skipped.
  const std::vector<std::string> own_arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (asks_for_launcher_help(own_arguments)) {
    std::cout << launcher_usage();
    std::cout.flush();
    return 0;
  }
  const fs::path installer = own_module_path().parent_path() / "tamrel-installer";

  platform::SpawnRequest request;
  request.executable = installer;
  request.arguments = installer_arguments(own_arguments);
  request.environment = platform::environment_entries();
  // The installer runs in its own folder, whatever folder the launcher was started from.
  request.working_directory = installer.parent_path();
  request.stdout_fd = 1;
  request.stderr_fd = 2;
  request.die_with_parent = false;
  const platform::SpawnOutcome started = platform::spawn(request);
  if (started.pid < 0) {
    // A failure without an error code counts as 1, so the status cannot come out as success.
    const int code = started.error != 0 ? started.error : 1;
    append_launcher_log_line("starting " + installer.string() +
                             " failed: " + platform::errno_text(code));
    return failure_status(code);
  }
  const std::optional<int> status = platform::reap(started.pid, true);
  if (!status) {
    // The system error is read before anything else runs, because the logging below could
    // overwrite it.
    const int code = platform::last_sys_error().code;
    append_launcher_log_line("GetExitCodeProcess failed for " + installer.string() +
                             ". error=" + std::to_string(code));
    return failure_status(code != 0 ? code : 1);
  }
  return *status;
}

}  // namespace tamrel
