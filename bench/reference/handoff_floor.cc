// The floor under SendMessage: per message only what a hand-off must do, in a loop. It publishes
// the delivery request file for the built-in mailbox with the hand-off's own function (temporary
// file, fsync, rename, folder fsync) and starts one detached process with the machine's cheapest
// start (bench/reference/floor_start.h), then prints the messages per second.
// Usage: handoff_floor <seconds> <program> [arguments...]; an argument "{request}" stands for the
// request file's path (e.g. `tamrel delivery-worker --request {request}`).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "floor_start.h"
#include "foundation/text.h"
#include "pipeline/delivery_handoff.h"
#include "pipeline/delivery_request_file.h"
#include "registry/builtin_mailbox.h"

extern char** environ;

int main(int argc, char** argv) {
  using namespace tamrel;
  using Clock = std::chrono::steady_clock;
  if (argc < 3) {
    std::fprintf(stderr, "usage: handoff_floor <seconds> <program> [arguments...]\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  // Started programs are collected by nobody: the kernel reaps them.
  signal(SIGCHLD, SIG_IGN);
  const AgentRecord mailbox = build_builtin_mailbox_record();
  long messages = 0;
  const Clock::time_point start = Clock::now();
  const auto duration =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  try {
    while (Clock::now() < start + duration) {
      DeliveryRequest request;
      request.test_id = random_hex_id();
      request.message_id = "floor-" + random_hex_id();
      request.target = mailbox;
      request.final_visible_body = "benchmark message";
      const std::string path = delivery_request_file_name(request.message_id).string();
      write_delivery_request_file(path, request, "deliver");
      std::vector<std::string> words(argv + 2, argv + argc);
      for (std::string& word : words)
        if (word == "{request}") word = path;
      std::vector<char*> arguments;
      for (std::string& word : words) arguments.push_back(word.data());
      arguments.push_back(nullptr);
      if (const int error = bench::floor_start(arguments[0], arguments.data(), environ)) {
        std::fprintf(stderr, "start failed: %s\n", std::strerror(error));
        return 1;
      }
      ++messages;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.1f messages/s (%ld in %.2f s)\n", messages / elapsed, messages, elapsed);
  return 0;
}
