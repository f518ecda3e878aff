// A loopback TCP listener that never answers, for tests of waits that only a stop can end: it
// accepts and holds every connection, reading what arrives; or it keeps its one-place backlog
// full, so that the next connect waits for an answer to its SYN that never comes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamrel::testing {

class SilentListener {
 public:
  enum class Mode { accept_and_hold, backlog_full };

  explicit SilentListener(Mode mode = Mode::accept_and_hold);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>" + path.
  std::string url(const std::string& scheme = "http", const std::string& path = "/") const;
  // Connections accepted so far (the backlog's own filler not counted).
  std::size_t accepted() const;
  // Waits until at least one byte arrived on some accepted connection, at most `bound`; true when
  // one did. The bound only keeps a broken test from hanging.
  bool wait_for_bytes(std::chrono::milliseconds bound) const;
  // Closes the listener and every connection, so that a client still waiting sees them end: a
  // failed test frees the call it would otherwise wait on.
  void release();

 private:
  void serve();

  Mode mode_;
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<int> held_;
  std::size_t accepted_ = 0;
  std::size_t bytes_ = 0;
  std::thread thread_;
};

}  // namespace tamrel::testing
