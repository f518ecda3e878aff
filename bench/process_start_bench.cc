// The cost of starting a program from a small process and from one with a large resident set (a
// server, the test program): spawn of /bin/true up to its exec and collected, and start_detached
// of /bin/true, per start. Arguments: starts per figure (default 200), resident MiB of the large
// case (default 300). Beside them the floor: posix_spawn into a new session with SIGCHLD ignored
// (bench/reference/floor_start.h), which needs no middle but leaves the program a session leader.
#include <signal.h>
#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/init.h"
#include "platform/process.h"
#include "reference/floor_start.h"

namespace {

using namespace tamrel::platform;
using Clock = std::chrono::steady_clock;

struct Figure {
  double median_ms = 0;
  double mean_ms = 0;
};

template <typename Start>
Figure time_starts(int starts, Start start) {
  for (int i = 0; i < 5; ++i) start();
  std::vector<double> times;
  times.reserve(static_cast<size_t>(starts));
  for (int i = 0; i < starts; ++i) {
    const auto from = Clock::now();
    start();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - from).count());
  }
  Figure figure;
  for (double t : times) figure.mean_ms += t;
  figure.mean_ms /= static_cast<double>(times.size());
  std::sort(times.begin(), times.end());
  figure.median_ms = times[times.size() / 2];
  return figure;
}

long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void measure(int starts, const char* label) {
  const std::vector<std::string> environment = environment_entries();
  const Figure spawned = time_starts(starts, [&] {
    SpawnRequest request;
    request.executable = "/bin/true";
    request.environment = environment;
    const SpawnOutcome child = spawn(request);
    if (child.error != 0) {
      std::fprintf(stderr, "spawn failed: %s\n", std::strerror(child.error));
      std::exit(1);
    }
    reap(child.pid, true);
  });
  const Figure detached = time_starts(starts, [&] {
    if (int error = start_detached("/bin/true", {}, environment)) {
      std::fprintf(stderr, "start_detached failed: %s\n", std::strerror(error));
      std::exit(1);
    }
  });
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  // Only here: spawn's children above are collected by their pid.
  signal(SIGCHLD, SIG_IGN);
  const Figure floor = time_starts(starts, [&] {
    if (int error = tamrel::bench::floor_start(program, argv, envp.data())) {
      std::fprintf(stderr, "floor start failed: %s\n", std::strerror(error));
      std::exit(1);
    }
  });
  signal(SIGCHLD, SIG_DFL);
  std::printf("| %s (%ld MiB resident) | %.3f / %.3f ms | %.3f / %.3f ms | %.3f / %.3f ms |\n",
              label, resident_kib() / 1024, spawned.median_ms, spawned.mean_ms, detached.median_ms,
              detached.mean_ms, floor.median_ms, floor.mean_ms);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  init_process();
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const size_t mib = argc > 2 ? static_cast<size_t>(std::max(1, std::atoi(argv[2]))) : 300;
  std::printf(
      "| process | spawn + collect, median / mean | start_detached, median / mean | floor start, "
      "median / mean |\n");
  std::printf("|---|---|---|---|\n");
  measure(starts, "small");
  // Touched page by page so that all of it is resident, as a server's heap is.
  std::vector<char> ballast(mib * 1024 * 1024);
  for (size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = static_cast<char>(i);
  measure(starts, "large");
  volatile char kept = ballast[ballast.size() - 1];
  (void)kept;
  return 0;
}
