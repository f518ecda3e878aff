// A running copy of the test child program under a chosen file name and folder, the way a
// provider application appears in the process table. Ended (and collected) when it goes out
// of scope.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tamrel::testing {

class NamedProcess {
 public:
  // Copies the test child to `program` (folders made as needed) and starts it with `steps`
  // (see tests/fixtures/test_child.cc), "sleep:60000" by default.
  explicit NamedProcess(const std::filesystem::path& program,
                        std::vector<std::string> steps = {"sleep:60000"});
  // The same run as another account (real and effective user and group ids `account`, no
  // supplementary groups) through setpriv, which only root may do; the copy must be reachable
  // for that account.
  NamedProcess(const std::filesystem::path& program, std::vector<std::string> steps, uid_t account);
  ~NamedProcess();
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& program() const { return program_; }
  // Ends it with SIGKILL but leaves it uncollected: listed by /proc, no longer running.
  void kill_without_collecting();
  // Waits (bounded) for it to end; its exit code, or -1 while it still runs.
  int wait_for_end(int limit_ms);

 private:
  std::filesystem::path program_;
  pid_t pid_ = -1;
  bool collected_ = false;
};

// Polls (bounded) until the file exists and is not empty.
bool wait_for_file(const std::filesystem::path& file, int limit_ms);

}  // namespace tamrel::testing
