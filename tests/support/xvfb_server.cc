/*
 * Finds Xvfb on PATH, starts it in a child process and waits for the display number it writes to a
 * pipe. A complete line sets the display; otherwise the problem text says which step failed. The
 * destructor ends and reaps a started child, even one that gave no display.
 */
#include "support/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace tamrel::testing {

namespace {

std::string find_xvfb() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / "Xvfb";
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

}  // namespace

XvfbServer::XvfbServer(std::chrono::milliseconds bound) {
  const std::string program = find_xvfb();
  if (program.empty()) {
    problem_ = "Xvfb is not installed";
    return;
  }
  int ends[2];
  if (pipe(ends) != 0) {
    problem_ = "no pipe";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ends[0]);
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
    }
    // The pipe was made without close-on-exec, so this descriptor number is still valid in Xvfb.
    const std::string fd = std::to_string(ends[1]);
    execl(program.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24",
          "-nolisten", "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With this copy closed, a child that dies early gives end of file, and the loop below stops
  // before the bound.
  close(ends[1]);
  if (pid_ < 0) {
    close(ends[0]);
    problem_ = "fork failed";
    return;
  }
  // Xvfb writes the display number and a line feed once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The line may come in pieces, so each poll gets only the time left: 5 s into a 20 s bound,
  // about 15000 ms.
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd wait{ends[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[32];
    const ssize_t got = read(ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<std::size_t>(got));
  }
  close(ends[0]);
  if (number.find('\n') == std::string::npos) {
    problem_ = "Xvfb gave no display";
    return;
  }
  display_ = ":" + number.substr(0, number.find('\n'));
}

XvfbServer::~XvfbServer() {
  // Here pid_ is -1 when no child was started, and kill with -1 would signal every process the
  // user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

}  // namespace tamrel::testing
