// Work that a request starts and does not wait for (a push delivery, an ask of an outside agent):
// it runs on a few threads of the process's own, so no request, lock or turn waits on an outside
// party, and the process ends it, bounded, before it exits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tamrel {

// At most this many works run at once; later ones wait in order for a free thread.
inline constexpr std::size_t kBesideWorkThreads = 8;
// How long a program waits at its end for the works still running before it stops them.
inline constexpr std::chrono::milliseconds kBesideWorkFinishBound{std::chrono::seconds(20)};

using BesideWork = std::function<void(std::stop_token)>;

// Owns the threads that run works. A process has one (the free functions below); tests make
// their own.
class BesideWorks {
 public:
  explicit BesideWorks(std::size_t threads = kBesideWorkThreads);
  // Finishes with a zero bound: the works still running are stopped and joined.
  ~BesideWorks();
  BesideWorks(const BesideWorks&) = delete;
  BesideWorks& operator=(const BesideWorks&) = delete;

  bool start(BesideWork work);
  bool wait(std::chrono::milliseconds bound);
  std::size_t finish(std::chrono::milliseconds bound);
  std::size_t count();

 private:
  void serve();

  const std::size_t most_threads_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable idle_;
  std::deque<BesideWork> works_;
  std::vector<std::thread> threads_;
  std::size_t waiting_threads_ = 0;
  std::size_t running_ = 0;
  bool closed_ = false;
  std::stop_source stop_;
};

// Queues `work` on the process's threads, never runs it on the caller's. Its token is stopped
// when the process finishes its works; a work must then end soon (its waits and HTTP requests
// take the token). What it throws is dropped. After finish_beside_work nothing more is queued
// and false is answered.
bool start_beside_work(BesideWork work);

// Waits until no work is queued or running, at most `bound`; true when none is left.
bool wait_for_beside_work(std::chrono::milliseconds bound);

// What a program's end does: waits for the works up to `bound`, then drops the queued ones,
// stops the running ones and joins them. Answers how many were still queued or running when the
// bound passed. Works started after it are refused; a program calls it once, from its main
// thread, before it returns.
std::size_t finish_beside_work(std::chrono::milliseconds bound = kBesideWorkFinishBound);

// Works queued or running now.
std::size_t beside_work_count();

}  // namespace tamrel
