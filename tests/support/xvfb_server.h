// A private X server for window tests: Xvfb on a display it picks itself (-displayfd), ended
// when the object goes away.
#pragma once

#include <chrono>
#include <string>

#include <sys/types.h>

namespace tamrel::testing {

class XvfbServer {
 public:
  // Not running when Xvfb is not installed or gave no display within `bound`.
  explicit XvfbServer(std::chrono::milliseconds bound = std::chrono::seconds(20));
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return !display_.empty(); }
  // ":N".
  const std::string& display() const { return display_; }
  // Why it is not running.
  const std::string& problem() const { return problem_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string problem_;
};

}  // namespace tamrel::testing
