/*
 * Copies the test child to a chosen path, spawns it there, and tracks whether its exit status has
 * been collected. Both constructors go through start_copy and differ in what is executed: the copy
 * itself, or setpriv, which then runs the copy. collected_ decides whether the destructor still
 * has a process to kill and reap.
 */
#include "support/named_process.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace tamrel::testing {

namespace fs = std::filesystem;

namespace {

// `program` is where the copy goes and `executable` is what gets spawned; they differ when a
// launcher runs the copy. Throws if the spawn reports an error, so a constructed object has a
// started process.
pid_t start_copy(const fs::path& program, std::vector<std::string> arguments,
                 const fs::path& executable) {
  fs::create_directories(program.parent_path());
  fs::copy_file(fixture_program("test_child"), program, fs::copy_options::overwrite_existing);
  platform::SpawnRequest request;
  request.executable = executable;
  request.arguments = std::move(arguments);
  request.environment = platform::environment_entries();
  const platform::SpawnOutcome outcome = platform::spawn(request);
  if (outcome.error != 0)
    throw std::runtime_error("could not start " + program.string() + ": " +
                             std::to_string(outcome.error));
  return outcome.pid;
}

}  // namespace

NamedProcess::NamedProcess(const fs::path& program, std::vector<std::string> steps)
    : program_(program), pid_(start_copy(program, std::move(steps), program)) {}

NamedProcess::NamedProcess(const fs::path& program, std::vector<std::string> steps, uid_t account)
    : program_(program) {
  // setpriv execs the program in its own process, so the pid is the program's.
  std::vector<std::string> arguments = {"--reuid=" + std::to_string(account),
                                        "--regid=" + std::to_string(account), "--clear-groups",
                                        program.string()};
  // The steps must follow the program path, so that setpriv hands them on. Account 1000 gives:
  // --reuid=1000 --regid=1000 --clear-groups <program> <steps>.
  arguments.insert(arguments.end(), steps.begin(), steps.end());
  pid_ = start_copy(program, std::move(arguments), "/usr/bin/setpriv");
}

NamedProcess::~NamedProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (collected_) return;
  ::kill(pid_, SIGKILL);
  platform::reap(pid_, true);
}

void NamedProcess::kill_without_collecting() {
  ::kill(pid_, SIGKILL);
  // Waits up to 5000 ms for the end without reaping; collected_ stays false, which leaves
  // collection to wait_for_end or the destructor.
  const auto handle = platform::PidHandle::open(pid_);
  platform::wait_process_end(handle, 5000);
}

int NamedProcess::wait_for_end(int limit_ms) {
  if (collected_) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    // The exit code is handed out once: this reap sets collected_, and later calls return -1.
    if (auto code = platform::reap(pid_, false)) {
      collected_ = true;
      return *code;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool wait_for_file(const fs::path& file, int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    std::error_code error;
    // On error file_size returns the largest value, which is above zero, so the error code has to
    // be tested as well.
    if (fs::file_size(file, error) > 0 && !error) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tamrel::testing
