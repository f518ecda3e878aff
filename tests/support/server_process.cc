/*
 * Spawns a program in its own process group, sends its output to files, and polls those files, the
 * optional ready file and the process itself until one settles the start. Failure to start or
 * become ready is recorded in failure_ instead of thrown. pid_ and reaped_ carry the life cycle:
 * exited() collects the status once, and stop() resets pid_ to -1, after which the other calls
 * find nothing to signal or wait for.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace tamrel::testing {
namespace {

constexpr std::chrono::milliseconds kPollSlice{10};

std::string file_text(const std::filesystem::path& path) {
  // The program may not have created the file yet, so a missing one reads as empty.
  std::error_code ignored;
  return std::filesystem::exists(path, ignored) ? read_file(path) : std::string();
}

}  // namespace

ServerProcess::ServerProcess(ServerProcessOptions options) : options_(std::move(options)) {
  std::filesystem::create_directories(options_.output_dir);
  const std::string out = (options_.output_dir / (options_.name + ".stdout")).string();
  const std::string err = (options_.output_dir / (options_.name + ".stderr")).string();

  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    // Splits at the first equals sign, so "A=b=c" becomes name A and value "b=c". Keying by name
    // lets the overrides below replace or erase inherited entries.
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options_.environment) {
    if (value) {
      environment[name] = *value;
    } else {
      environment.erase(name);
    }
  }
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : environment) env_texts.push_back(name + "=" + value);
  // Pointers are taken only once env_texts is complete, since growing that vector could move the
  // strings. It and `args` must outlive the spawn call.
  std::vector<char*> envp;
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options_.argv;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Truncating keeps a ready line from an earlier run under the same name from being taken for
  // this one's.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which is what lets
  // stop() signal -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  const int spawned = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    pid_ = -1;
    failure_ = "could not start " + options_.argv[0] + ": " + std::strerror(spawned);
    return;
  }

  const auto deadline = std::chrono::steady_clock::now() + options_.ready_wait;
  while (true) {
    if (!options_.ready_text.empty()) {
      std::istringstream lines(standard_output());
      for (std::string line; std::getline(lines, line);) {
        if (line.find(options_.ready_text) != std::string::npos) {
          ready_line_ = line;
          ready_ = true;
          return;
        }
      }
    }
    if (!options_.ready_file.empty() && !file_text(options_.ready_file).empty()) {
      ready_ = true;
      return;
    }
    if (exited()) {
      failure_ = "the program ended before it was ready";
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The program is left running here; stop() or the destructor ends it.
      failure_ = "the program was not ready within the wait";
      return;
    }
    std::this_thread::sleep_for(kPollSlice);
  }
}

ServerProcess::~ServerProcess() {
  stop();
}

bool ServerProcess::exited() {
  if (pid_ <= 0 || reaped_) return true;
  // With WNOHANG, waitpid returns 0 while the program runs. Once it returns the pid the status is
  // consumed, so reaped_ prevents a second wait and status_ keeps the value.
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

void ServerProcess::send_signal(int number) const {
  // A reaped pid may be reused by another process, hence the check.
  if (pid_ > 0 && !reaped_) kill(pid_, number);
}

std::optional<int> ServerProcess::wait_for_end(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!exited()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollSlice);
  }
  // This is the raw wait status, to be read with WIFEXITED and its relatives: exit code 3 is not
  // stored as plain 3.
  return status_;
}

void ServerProcess::stop() {
  if (pid_ <= 0) return;
  // The whole group: a program may have started helpers of its own.
  kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + options_.stop_wait;
  while (!exited() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kPollSlice);
  // Sent even if the program itself has ended, since helpers in its group may have outlasted
  // SIGTERM.
  kill(-pid_, SIGKILL);
  if (!reaped_) {
    // Can block without a bound because SIGKILL has gone out; the status is dropped, so status_
    // keeps its earlier value.
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  pid_ = -1;
}

std::string ServerProcess::standard_output() const {
  return file_text(options_.output_dir / (options_.name + ".stdout"));
}

std::string ServerProcess::standard_error() const {
  return file_text(options_.output_dir / (options_.name + ".stderr"));
}

std::string ServerProcess::describe() const {
  return options_.name + ": " + (failure_.empty() ? "ready" : failure_) + "\nstdout:\n" +
         standard_output() + "\nstderr:\n" + standard_error();
}

}  // namespace tamrel::testing
