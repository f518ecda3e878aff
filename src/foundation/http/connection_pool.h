// The servers' connection workers: a fixed pool of threads with a bounded queue of accepted
// connections, each queued with a deadline past which it is refused instead of served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace tamrel {

// Sockets handed to the pool are its own.
class ConnectionWorkerPool {
 public:
  // A job may take the socket back (take_back) to keep the connection beyond the job.
  using Job = std::function<void(platform::Socket&)>;
  using Clock = std::chrono::steady_clock;

  ConnectionWorkerPool(std::size_t threads, std::size_t max_queued);
  ~ConnectionWorkerPool();
  ConnectionWorkerPool(const ConnectionWorkerPool&) = delete;
  ConnectionWorkerPool& operator=(const ConnectionWorkerPool&) = delete;

  // False (the socket stays with the caller) when stopping or full. A connection still queued
  // at `queue_deadline` gets `expired` (which may be empty) in place of `job`, then is closed.
  bool try_enqueue(platform::Socket& socket, Job job, Clock::time_point queue_deadline,
                   Job expired);
  // Runs the job on the calling thread with the socket tracked, then closes it.
  void run_inline(platform::Socket socket, const Job& job);
  // Moves the socket a job was given out of the pool's hands, so it is not closed after the job.
  platform::Socket take_back(platform::Socket& socket);
  std::size_t queued_count();
  // Refuses and closes every queued connection whose deadline has passed, on the calling
  // thread, so that a queue behind busy workers still drains.
  void sweep_expired();
  // Idempotent: active sockets are shut down, queued ones closed and dropped.
  void stop();
  void join();

 private:
  struct Queued {
    platform::Socket socket;
    Job job;
    Clock::time_point deadline;
    Job expired;
  };
  void worker_loop();

  const std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Queued> queue_;
  std::set<const platform::Socket*> active_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace tamrel
