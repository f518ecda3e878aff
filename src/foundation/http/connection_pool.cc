/*
 * Runs connection jobs on threads that the constructor starts, fed by a bounded queue. One mutex
 * guards the queue, the set of active sockets and the stopping flag. A queued socket moves into a
 * worker's local item, is listed as active while its job runs, and is closed afterwards. Joining
 * returns once the workers have left their loops, which needs stop first: idle workers otherwise
 * go on waiting for work.
 */
#include "foundation/http/connection_pool.h"

#include <system_error>

namespace tamrel {

ConnectionWorkerPool::ConnectionWorkerPool(std::size_t threads, std::size_t max_queued)
    : max_queued_(max_queued) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
}

ConnectionWorkerPool::~ConnectionWorkerPool() {
  stop();
  join();
}

void ConnectionWorkerPool::worker_loop() {
  for (;;) {
    std::unique_lock lock(mutex_);
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Queued item = std::move(queue_.front());
    queue_.pop_front();
    // Popping and listing happen under one hold of the lock, so stop finds this socket either in
    // the queue or in the active set, never between them.
    active_.insert(&item.socket);
    lock.unlock();
    if (Clock::now() < item.deadline) {
      item.job(item.socket);
    } else if (item.expired) {
      item.expired(item.socket);
    }
    lock.lock();
    // Taken off the list before the close, so stop cannot shut down a socket that is already
    // closed.
    active_.erase(&item.socket);
    lock.unlock();
    item.socket.close();
  }
}

bool ConnectionWorkerPool::try_enqueue(platform::Socket& socket, Job job,
                                       Clock::time_point queue_deadline, Job expired) {
  {
    std::lock_guard lock(mutex_);
    // With max_queued_ at 2 and two waiting, 2 >= 2 refuses; the socket is moved only after this
    // test.
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back({std::move(socket), std::move(job), queue_deadline, std::move(expired)});
  }
  work_ready_.notify_one();
  return true;
}

void ConnectionWorkerPool::run_inline(platform::Socket socket, const Job& job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      platform::shutdown_socket(socket);
      return;
    }
    active_.insert(&socket);
  }
  job(socket);
  {
    std::lock_guard lock(mutex_);
    active_.erase(&socket);
  }
}

platform::Socket ConnectionWorkerPool::take_back(platform::Socket& socket) {
  // Under the lock, so that a stop does not shut a socket down while it moves.
  std::lock_guard lock(mutex_);
  return std::move(socket);
}

std::size_t ConnectionWorkerPool::queued_count() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void ConnectionWorkerPool::sweep_expired() {
  std::vector<Queued> expired;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    for (auto item = queue_.begin(); item != queue_.end();) {
      if (item->deadline <= now) {
        // Collected under the lock but answered after it is released, so a slow refusal does not
        // hold up workers or new connections.
        expired.push_back(std::move(*item));
        item = queue_.erase(item);
      } else {
        ++item;
      }
    }
  }
  for (Queued& item : expired) {
    if (item.expired) item.expired(item.socket);
    item.socket.close();
  }
}

void ConnectionWorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (const platform::Socket* socket : active_) platform::shutdown_socket(*socket);
    for (Queued& item : queue_) platform::shutdown_socket(item.socket);
    queue_.clear();
  }
  work_ready_.notify_all();
}

void ConnectionWorkerPool::join() {
  for (std::thread& worker : workers_) {
    if (worker.get_id() == std::this_thread::get_id())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    if (worker.joinable()) worker.join();
  }
}

}  // namespace tamrel
