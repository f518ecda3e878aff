// The cancellation of the request a process is serving (an MCP tool call run in-process), for
// work deep inside it that takes no stop token of its own: its child processes and waits end.
#pragma once

#include <chrono>
#include <stop_token>

namespace tamrel {

// The current request's token; one that can never stop when no request is being served.
std::stop_token current_request_stop_token();

// Makes `token` the current request's for the scope's lifetime. Requests are served one at a
// time, so scopes do not nest.
class CurrentRequestScope {
 public:
  explicit CurrentRequestScope(std::stop_token token);
  ~CurrentRequestScope();
  CurrentRequestScope(const CurrentRequestScope&) = delete;
  CurrentRequestScope& operator=(const CurrentRequestScope&) = delete;
};

// Sleeps for `duration`, or less when the current request is cancelled; false when it was.
bool sleep_unless_request_cancelled(std::chrono::nanoseconds duration);
// Sleeps for `duration`, or less when `token` is stopped; false when it was.
bool sleep_unless_stopped(std::chrono::nanoseconds duration, const std::stop_token& token);

}  // namespace tamrel
