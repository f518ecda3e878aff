#include "support/named_process.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace tamrel::testing {

namespace fs = std::filesystem;

NamedProcess::NamedProcess(const fs::path& program, std::vector<std::string> steps)
    : program_(program) {
  fs::create_directories(program.parent_path());
  fs::copy_file(fixture_program("test_child"), program, fs::copy_options::overwrite_existing);
  platform::SpawnRequest request;
  request.executable = program;
  request.arguments = std::move(steps);
  request.environment = platform::environment_entries();
  const platform::SpawnOutcome outcome = platform::spawn(request);
  if (outcome.error != 0)
    throw std::runtime_error("could not start " + program.string() + ": " +
                             std::to_string(outcome.error));
  pid_ = outcome.pid;
}

NamedProcess::~NamedProcess() {
  if (collected_) return;
  ::kill(pid_, SIGKILL);
  platform::reap(pid_, true);
}

void NamedProcess::kill_without_collecting() {
  ::kill(pid_, SIGKILL);
  const auto handle = platform::PidHandle::open(pid_);
  platform::wait_process_end(handle, 5000);
}

int NamedProcess::wait_for_end(int limit_ms) {
  if (collected_) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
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
    if (fs::file_size(file, error) > 0 && !error) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tamrel::testing
