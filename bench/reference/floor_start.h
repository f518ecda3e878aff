// The floor of a detached start on this machine: one posix_spawn into a new session, every
// signal at its default and none blocked, /dev/null streams. The caller ignores SIGCHLD, so the
// started program needs no middle to be collected by nobody; it does lead its session (a
// session leader may take a terminal), which tamrel's own start avoids. For the benchmarks only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

namespace tamrel::bench {

// Returns 0 or the errno of the failed start.
inline int floor_start(const char* path, char* const argv[], char* const envp[]) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t every;
  sigfillset(&every);
  posix_spawnattr_setsigdefault(&attributes, &every);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, path, &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

}  // namespace tamrel::bench
