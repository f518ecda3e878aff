// The floor under SendMessage: per message only what a hand-off must do, in a loop. It publishes
// the delivery request file for the built-in mailbox with the hand-off's own function (temporary
// file, fsync, rename, folder fsync) and starts one detached process with the machine's cheapest
// start (bench/reference/floor_start.h), then prints the messages per second of all its threads.
// Usage: handoff_floor [--threads N] <seconds> <program> [arguments...]; an argument "{request}"
// stands for the request file's path (e.g. `tamrel delivery-worker --request {request}`). With N
// threads (default 1) it is the floor beside N clients of a server.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "floor_start.h"
#include "foundation/text.h"
#include "pipeline/delivery_handoff.h"
#include "pipeline/delivery_request_file.h"
#include "registry/builtin_mailbox.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Hands off messages until `until`; false (with the error printed) when one fails.
bool hand_off_until(Clock::time_point until, const std::vector<std::string>& command,
                    std::atomic<long>& messages) {
  using namespace tamrel;
  const AgentRecord mailbox = build_builtin_mailbox_record();
  try {
    while (Clock::now() < until) {
      DeliveryRequest request;
      request.test_id = random_hex_id();
      request.message_id = "floor-" + random_hex_id();
      request.target = mailbox;
      request.final_visible_body = "benchmark message";
      const std::string path = delivery_request_file_name(request.message_id).string();
      write_delivery_request_file(path, request, "deliver");
      std::vector<std::string> words = command;
      for (std::string& word : words)
        if (word == "{request}") word = path;
      std::vector<char*> arguments;
      for (std::string& word : words) arguments.push_back(word.data());
      arguments.push_back(nullptr);
      if (const int error = bench::floor_start(arguments[0], arguments.data(), environ)) {
        std::fprintf(stderr, "start failed: %s\n", std::strerror(error));
        return false;
      }
      ++messages;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 1;
  if (argc > 2 && std::string(argv[1]) == "--threads") {
    threads = std::max(1, std::atoi(argv[2]));
    argc -= 2;
    argv += 2;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: handoff_floor [--threads N] <seconds> <program> [arguments...]\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const std::vector<std::string> command(argv + 2, argv + argc);
  // Started programs are collected by nobody: the kernel reaps them.
  signal(SIGCHLD, SIG_IGN);
  std::atomic<long> messages{0};
  std::atomic<bool> failed{false};
  const Clock::time_point start = Clock::now();
  const Clock::time_point until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      if (!hand_off_until(until, command, messages)) failed = true;
    });
  }
  for (std::thread& worker : workers) worker.join();
  if (failed) return 1;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.1f messages/s (%ld in %.2f s, %d threads)\n", messages / elapsed, messages.load(),
              elapsed, threads);
  return 0;
}
