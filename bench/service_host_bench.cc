// The machine service host against `tamrel api serve` started directly: from start_service to
// the first answered GET /v1/health and from stop_service to STOPPED under the built-in service
// manager, beside the same two spans for the command started and ended by this program, and the
// resident memory of both idle and at their peak after 200 requests. Needs root and a machine
// whose init system is not systemd. Argument: rounds (default 10).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api_options.h"
#include "api/service_layout.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "platform/init.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/service.h"

namespace {

using namespace tamrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Tested only after a failed probe, and counted from the moment the caller started the server, not
// from the first probe.
constexpr auto kReadyBound = std::chrono::seconds(60);
constexpr int kPeakRequests = 200;

// One probe on a new connection. A refused connect, a short send and any status but 200 all give
// false, so it can be polled while the server is still starting.
bool health_answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // "Connection: close" is what ends the read loop below: recv returns 0 only once the server
    // has closed its side.
    const std::string request =
        "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection the server has already closed into a failed send; without it
    // SIGPIPE could end the whole benchmark.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      std::string reply;
      char buffer[4096];
      ssize_t got = 0;
      while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, got);
      ok = reply.starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

// `from` is taken by the caller before the launch, so the result covers the launch, the failed
// probes and the one that succeeded. The pause of 500 microseconds is part of the figure's
// resolution.
double wait_for_health(std::uint16_t port, Clock::time_point from) {
  while (!health_answers(port)) {
    if (Clock::now() - from > kReadyBound) throw std::runtime_error("the server never answered");
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// For the line "VmRSS:    5120 kB" the key and its colon are cut off, and stol skips the blanks
// and stops before "kB", giving 5120. A process that is gone or a key that is absent gives 0.
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return 0;
}

// Sorts its own copy, so the caller keeps the order of rounds. An even count takes the upper of
// the two middle values: with 10 rounds that is index 5, the sixth smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Figures {
  std::vector<double> ready_ms, stop_ms, idle_kib, peak_kib;
};

// The order matters: VmRSS is the present size, read before the load, while VmHWM is the kernel's
// high-water mark since the program started, so the peak also covers startup.
void measure_memory(pid_t pid, std::uint16_t port, Figures& figures) {
  figures.idle_kib.push_back(static_cast<double>(status_kib(pid, "VmRSS")));
  for (int i = 0; i < kPeakRequests; ++i) health_answers(port);
  figures.peak_kib.push_back(static_cast<double>(status_kib(pid, "VmHWM")));
}

}  // namespace

int main(int argc, char** argv) {
  tamrel::platform::init_process();
  // atoi gives 0 for text that is no number, which max raises to one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (::geteuid() != 0 || platform::systemd_is_init()) {
    std::printf("skipped: needs root and the built-in service manager\n");
    return 0;
  }
  const fs::path dir = fs::temp_directory_path() / ("tamrel-service-bench-" + random_hex_id());
  fs::create_directories(dir);
  ::setenv("PROGRAMDATA", dir.c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir / "user").c_str(), 1);
  const ServiceLayout layout = machine_service_layout(dir / "Tamrel");
  const fs::path build = fs::path(TAMREL_PROGRAM).parent_path();
  fs::create_directories(layout.service_bin_dir);
  fs::copy_file(build / "tamrel-api-service", layout.api_service_executable);
  ::chmod(layout.api_service_executable.c_str(), 0755);
  // Chosen once and written to the configuration that both sides read. They can share the port
  // because each round starts the direct server only after the service has been stopped.
  const std::uint16_t port = platform::free_loopback_port();
  ApiOptions options;
  options.port = port;
  options.pairing_code = "tpc-0badc0de-0badc0de-0badc0de";
  options.write_service_config(layout.config_file);

  platform::ServiceConfig config;
  config.name = "TamrelApiBench";
  config.display_name = "Tamrel Local Agent API";
  config.command = {layout.api_service_executable.string(), "--config",
                    layout.config_file.string()};
  platform::create_service(config);

  Figures host, direct;
  for (int round = 0; round < rounds; ++round) {
    auto started = Clock::now();
    if (platform::start_service(config.name) != 0) throw std::runtime_error("start failed");
    host.ready_ms.push_back(wait_for_health(port, started));
    platform::ServiceStatus status;
    // Fills in the pid that the memory figures are read from; the stop loop below reuses the same
    // status object.
    platform::query_service(config.name, status);
    measure_memory(static_cast<pid_t>(status.pid), port, host);
    auto stopping = Clock::now();
    platform::stop_service(config.name);
    // Ends when the state is stopped or when the query itself fails, so a failing query cannot
    // keep the loop running.
    while (platform::query_service(config.name, status) == 0 &&
           status.state != platform::ServiceState::stopped)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    host.stop_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - stopping).count());

    started = Clock::now();
    platform::SpawnRequest request;
    request.executable = TAMREL_PROGRAM;
    request.arguments = {"api", "serve", "--config", layout.config_file.string()};
    request.environment = platform::environment_entries();
    request.die_with_parent = false;
    platform::SpawnOutcome child = platform::spawn(request);
    if (child.pid < 0) throw std::runtime_error("spawn failed");
    direct.ready_ms.push_back(wait_for_health(port, started));
    measure_memory(child.pid, port, direct);
    // This span ends when waitpid collects the child, so it has no polling pause in it, unlike the
    // service's stop above.
    stopping = Clock::now();
    ::kill(child.pid, SIGTERM);
    int ignored = 0;
    ::waitpid(child.pid, &ignored, 0);
    direct.stop_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - stopping).count());
  }
  // The service goes first, since its command names an executable and a configuration inside the
  // folder deleted next.
  platform::remove_service(config.name);
  fs::remove_all(dir);

  std::printf(
      "| figure (median of %d) | service host | api serve directly | added | target | met |\n",
      rounds);
  std::printf("|---|---|---|---|---|---|\n");
  // `a` is the service host and `b` the direct run. The added cost is the difference of the two
  // medians, not a median of per-round differences: 62.0 ms against 40.0 ms adds 22.0 ms and meets
  // a target of 50. A negative difference counts as met too.
  auto row = [](const char* name, const std::vector<double>& a, const std::vector<double>& b,
                const char* unit, double target) {
    const double added = median(a) - median(b);
    std::printf("| %s | %.1f %s | %.1f %s | %.1f %s | under %.0f %s | %s |\n", name, median(a),
                unit, median(b), unit, added, unit, target, unit, added < target ? "yes" : "no");
  };
  row("start to first /v1/health", host.ready_ms, direct.ready_ms, "ms", 50);
  row("stop to STOPPED (or exit)", host.stop_ms, direct.stop_ms, "ms", 50);
  row("idle resident memory", host.idle_kib, direct.idle_kib, "KiB", 1024);
  row("peak resident memory", host.peak_kib, direct.peak_kib, "KiB", 1024);
  return 0;
}
