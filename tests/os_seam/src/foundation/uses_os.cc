// A file that breaks the OS seam on purpose: the check must report each marked line.
#include <sys/stat.h>
#include <unistd.h>
#include <poll.h>

#include <cerrno>
#include <filesystem>

int f() {
  const char* home = std::getenv("HOME");  // break
  if (::getuid() == 0) return 1;           // break
  if (fork() == 0) execvp("x", nullptr);   // one line, one break
  // getenv("PATH") in a comment is no call, nor are these:
  std::filesystem::path p = my_getenv("X");
  return home != nullptr && p.empty() && run.system(1);
}
