/*
 * Forks the test process and runs the delivery worker in the child, where a checkpoint hook counts
 * and kills. The child writes the checkpoint's name to a pipe just before it dies. Finish each
 * started child once: that reaps it and closes the pipe.
 */
#include "support/worker_faults.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>

#include "pipeline/delivery_checkpoints.h"
#include "pipeline/delivery_worker.h"

namespace tamrel::testing {
namespace {

// The child's own copies; the parent never installs the hook.
int crash_at = 0;
int reached = 0;
int report_fd = -1;

void kill_here(std::string_view point) {
  (void)!write(report_fd, point.data(), point.size());
  raise(SIGKILL);
}

void on_checkpoint(std::string_view point) {
  if (++reached == crash_at) kill_here(point);
}

}  // namespace

WorkerChild start_worker_child(const std::filesystem::path& request_file, int kill_at) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    report_fd = fds[1];
    crash_at = kill_at;
    std::cout.rdbuf(nullptr);  // the worker's result line is not the test's output
    set_delivery_checkpoint_hook(on_checkpoint);
    // _exit keeps the child from running the test program's exit handlers.
    _exit(run_delivery_worker(request_file.string(), false));
  }
  // Only the child now holds the write end, so reading ends once it is gone.
  close(fds[1]);
  return {pid, fds[0]};
}

std::string finish_worker_child(const WorkerChild& child) {
  int status = 0;
  EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid);
  std::string point;
  char buffer[64];
  for (ssize_t n; (n = read(child.report_fd, buffer, sizeof buffer)) > 0;) point.append(buffer, n);
  close(child.report_fd);
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  // A name must arrive exactly when SIGKILL ended the child.
  EXPECT_EQ(killed, !point.empty()) << "status " << status;
  return killed ? point : "";
}

}  // namespace tamrel::testing
