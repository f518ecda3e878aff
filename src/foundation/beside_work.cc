/*
 * Runs queued works on threads that are created on demand and kept until finish. The queue, the
 * counters and the closed flag are shared under one mutex; queued_ wakes threads for new work or
 * for closing, and idle_ wakes waiters once nothing is queued or running. Closing is final, and
 * the free functions apply all this to a single pool for the process.
 */
#include "foundation/beside_work.h"

#include <exception>
#include <utility>

namespace tamrel {

BesideWorks::BesideWorks(std::size_t threads) : most_threads_(threads == 0 ? 1 : threads) {}

BesideWorks::~BesideWorks() {
  finish(std::chrono::milliseconds(0));
}

bool BesideWorks::start(BesideWork work) {
  const std::lock_guard lock(mutex_);
  if (closed_ || !work) return false;
  works_.push_back(std::move(work));
  // Adds a thread only if none is waiting and the cap allows it; otherwise the work stays queued
  // for the next free thread.
  if (waiting_threads_ == 0 && threads_.size() < most_threads_) {
    threads_.emplace_back([this] { serve(); });
  } else {
    queued_.notify_one();
  }
  return true;
}

void BesideWorks::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_threads_;
    queued_.wait(lock, [this] { return !works_.empty() || closed_; });
    --waiting_threads_;
    // The wait ended with an empty queue, so the pool is closed.
    if (works_.empty()) return;
    BesideWork work = std::move(works_.front());
    works_.pop_front();
    ++running_;
    lock.unlock();
    try {
      work(stop_.get_token());
    } catch (...) {
      // A work reports its own faults; one that escapes must not end the process.
    }
    // Destroys the callable and its captures outside the lock and before running_ drops, so they
    // are gone by the time a waiter sees the pool idle.
    work = nullptr;
    lock.lock();
    --running_;
    if (works_.empty() && running_ == 0) idle_.notify_all();
  }
}

bool BesideWorks::wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, bound, [this] { return works_.empty() && running_ == 0; });
}

std::size_t BesideWorks::finish(std::chrono::milliseconds bound) {
  std::vector<std::thread> threads;
  std::size_t left = 0;
  {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, bound, [this] { return works_.empty() && running_ == 0; });
    left = works_.size() + running_;
    closed_ = true;
    works_.clear();
    // Moves the threads out so that they are joined without the mutex, which they need in order to
    // leave serve.
    threads.swap(threads_);
  }
  stop_.request_stop();
  queued_.notify_all();
  for (std::thread& thread : threads) thread.join();
  return left;
}

std::size_t BesideWorks::count() {
  const std::lock_guard lock(mutex_);
  return works_.size() + running_;
}

namespace {

// Never destroyed: a work may still run while statics are destroyed when a program returns
// without finishing, and must not find its pool gone.
BesideWorks& process_works() {
  static BesideWorks* works = new BesideWorks();
  return *works;
}

}  // namespace

bool start_beside_work(BesideWork work) {
  return process_works().start(std::move(work));
}

bool wait_for_beside_work(std::chrono::milliseconds bound) {
  return process_works().wait(bound);
}

std::size_t finish_beside_work(std::chrono::milliseconds bound) {
  return process_works().finish(bound);
}

std::size_t beside_work_count() {
  return process_works().count();
}

}  // namespace tamrel
