// Runs the API server in the test process on a free loopback port, and the curl calls that tests
// make against it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "foundation/bounded_process.h"

namespace tamrel::testing {

class ApiServerThread {
 public:
  // Waits (bounded) until the listener is open; a start-up failure is kept in error().
  explicit ApiServerThread(ApiOptions options, ApiServerSettings settings = {});
  ~ApiServerThread();
  ApiServerThread(const ApiServerThread&) = delete;
  ApiServerThread& operator=(const ApiServerThread&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "") const;
  // Requests the stop and waits for run_server to return; gives its result (-1 when it threw).
  int stop();
  const std::string& error() const { return error_; }

 private:
  ApiOptions options_;
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool listening_ = false;
  bool finished_ = false;
  int result_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
  std::thread thread_;
};

struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::string headers;  // the response head, as curl wrote it
  std::string body;
  std::string output;  // everything, for failure messages
};

// curl -sS with the head written before the body; `args` holds the method, headers, data and URL.
CurlResult run_curl(const std::vector<std::string>& args);

}  // namespace tamrel::testing
