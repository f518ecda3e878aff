// A file that breaks the OS seam on purpose: the check must report each marked line.
#include <sys/stat.h>
#include <unistd.h>
#include <poll.h>
#include <csignal>
#include <ctime>

#include <cerrno>
#include <filesystem>

int f() {
  const char* home = std::getenv("HOME");  // break
  if (::getuid() == 0) return 1;           // break
  if (fork() == 0) execvp("x", nullptr);   // one line, one break
  std::time_t now = 0;
  std::tm* local = std::localtime(&now);   // break: the other spelling of localtime_r
  ::kill(::getpid(), SIGTERM);             // break
  // getenv("PATH") in a comment is no call, nor are these:
  std::filesystem::path p = my_getenv("X");
  stop_signal(1);
  return home != nullptr && p.empty() && run.system(1) && local != nullptr;
}
