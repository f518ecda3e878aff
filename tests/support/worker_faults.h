// Runs the real delivery worker in a child of the test process and kills it with SIGKILL at a
// counted checkpoint, as a crash would: in-process counts, not timing.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tamrel::testing {

// The checkpoints of a delivery to the built-in mailbox, in the order a worker reaches them.
inline constexpr const char* kMailboxDeliveryCheckpoints[] = {
    "worker_started",          "provider_write_started", "mailbox_store_locked",
    "mailbox_store_published", "provider_dispatched",    "result_recorded"};

struct WorkerChild {
  pid_t pid = -1;
  int report_fd = -1;
};

// `crash_at` counts checkpoints from 1; a count past the last runs the worker to its end.
WorkerChild start_worker_child(const std::filesystem::path& request_file, int crash_at);
// Waits for the child. Gives the checkpoint it was killed at, or "" when it ended by itself.
std::string finish_worker_child(const WorkerChild& child);

}  // namespace tamrel::testing
