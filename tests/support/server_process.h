// A long-running program for tests (an SDK peer, a server, a lock holder): started in its own
// process group with the test's environment plus overrides, waited for until it prints its
// listening line or writes its ready file, its output kept in files, and ended with SIGTERM and
// then SIGKILL when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamrel::testing {

inline constexpr std::chrono::milliseconds kServerReadyWait{60000};
inline constexpr std::chrono::milliseconds kServerStopWait{5000};

struct ServerProcessOptions {
  std::vector<std::string> argv;  // the program first
  // Set (a value) or removed (nullopt) on top of the test's own environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // Ready once a line of standard output contains this text...
  std::string ready_text;
  // ...or once this file exists and is not empty.
  std::filesystem::path ready_file;
  // Where "<name>.stdout" and "<name>.stderr" go.
  std::filesystem::path output_dir;
  std::string name = "server";
  std::chrono::milliseconds ready_wait = kServerReadyWait;
  std::chrono::milliseconds stop_wait = kServerStopWait;
};

class ServerProcess {
 public:
  // Starts the program and waits until it is ready, it ends, or the wait runs out; ready()
  // tells which, and describe() says why for a failed assertion.
  explicit ServerProcess(ServerProcessOptions options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ready() const { return ready_; }
  // The first output line that holds the ready text (empty when readiness came by file).
  const std::string& ready_line() const { return ready_line_; }
  pid_t pid() const { return pid_; }
  std::string standard_output() const;
  std::string standard_error() const;
  std::string describe() const;
  // Ends the process group now (SIGTERM, then SIGKILL after the stop wait); idempotent.
  void stop();
  // Sends `number` to the program alone (not its group).
  void send_signal(int number) const;
  // The program's wait status once it has ended within `bound`; nullopt while it still runs.
  std::optional<int> wait_for_end(std::chrono::milliseconds bound = kServerReadyWait);

 private:
  bool exited();

  ServerProcessOptions options_;
  pid_t pid_ = -1;
  bool ready_ = false;
  bool reaped_ = false;
  int status_ = 0;
  std::string ready_line_;
  std::string failure_;
};

}  // namespace tamrel::testing
