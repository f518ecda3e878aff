// Runs a program and prints its peak resident memory as a last line "peak_kib <n>"; the
// program's own output passes through. A child starts with the peak of the process it was forked
// from, so a figure taken by a large benchmark process would be the benchmark's own: this small
// starter keeps that floor low (run it on the empty program to see the floor).
// Usage: peak_memory <program> [arguments...]
#include <cstdio>

#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace tamrel::platform;
  if (argc < 2) return 2;
  SpawnRequest request;
  request.executable = argv[1];
  for (int i = 2; i < argc; ++i) request.arguments.emplace_back(argv[i]);
  request.environment = environment_entries();
  request.stdin_fd = 0;
  request.stdout_fd = 1;
  request.stderr_fd = 2;
  const SpawnOutcome started = spawn(request);
  if (started.pid < 0) return 127;
  const auto exit = reap_with_peak_memory(started.pid);
  if (!exit) return 127;
  std::fflush(stdout);
  std::printf("peak_kib %ld\n", static_cast<long>(exit->peak_resident_kib));
  return exit->exit_code;
}
