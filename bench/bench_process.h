// Runs one program for a benchmark: its output, and the time from its start to its first line
// or to its end; the CPU time a running program has used.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tamrel::bench {

struct Run {
  double ms = 0;
  std::string out;
};

// Starts the program, optionally writes `input` to it, reads its output until the first line
// when `first_line` (else to the end), and reaps it once its input is closed; an exit code other
// than `exit_code` throws.
inline Run run(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& input = {},
               bool first_line = false, int exit_code = 0) {
  platform::PipeEnds in;
  platform::PipeEnds out;
  if (platform::make_pipe(in) != 0 || platform::make_pipe(out) != 0) {
    throw std::runtime_error("pipe failed");
  }
  platform::SpawnRequest request;
  request.executable = program;
  request.arguments = args;
  request.environment = env;
  request.stdin_fd = in.read_end.get();
  request.stdout_fd = out.write_end.get();
  const auto start = std::chrono::steady_clock::now();
  const platform::SpawnOutcome spawned = platform::spawn(request);
  if (spawned.pid < 0) throw std::runtime_error("spawn failed: " + program);
  in.read_end.reset();
  out.write_end.reset();
  if (!input.empty()) {
    const auto wrote = platform::write_some(in.write_end.get(), input.data(), input.size());
    if (wrote.error) throw std::runtime_error("write failed");
  }
  Run result;
  char buffer[65536];
  for (;;) {
    const auto got = platform::read_some(out.read_end.get(), buffer, sizeof buffer);
    if (got.error || got.bytes == 0) break;
    result.out.append(buffer, got.bytes);
    if (first_line && result.out.find('\n') != std::string::npos) break;
  }
  result.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  in.write_end.reset();
  const auto exit = platform::reap_with_peak_memory(spawned.pid);
  if (!exit || exit->exit_code != exit_code)
    throw std::runtime_error(program + " failed: " + result.out);
  return result;
}

// The CPU time the process has used so far, user and system, in ms (/proc/<pid>/stat).
inline double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i >= 12) ticks += std::atof(field.c_str());
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace tamrel::bench
