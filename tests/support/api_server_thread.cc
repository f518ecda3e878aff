/*
 * Runs the API server on a thread of the test process and calls it through curl. The constructor
 * returns once the server listens, has ended or 30 seconds have passed; both events are reported
 * under the mutex and wake the same condition. stop() asks the server to end, joins the thread and
 * hands back the result.
 */
#include "support/api_server_thread.h"

#include <chrono>
#include <exception>

#include "foundation/process_run.h"

namespace tamrel::testing {

ApiServerThread::ApiServerThread(ApiOptions options, ApiServerSettings settings)
    : options_(std::move(options)) {
  // Port 0 lets the system choose a free port, which on_listening then reports. Any other port a
  // test asks for is kept.
  if (options_.port == kApiDefaultPort) options_.port = 0;
  settings.on_listening = [this](std::uint16_t port) {
    std::lock_guard lock(mutex_);
    port_ = port;
    listening_ = true;
    ready_.notify_all();
  };
  thread_ = std::thread([this, settings] {
    int result = -1;
    std::string error;
    try {
      result = run_server(options_, stop_.get_token(), settings);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    std::lock_guard lock(mutex_);
    result_ = result;
    error_ = error;
    finished_ = true;
    ready_.notify_all();
  });
  std::unique_lock lock(mutex_);
  // Watching finished_ as well lets a failed start return at once instead of after the full 30
  // seconds.
  ready_.wait_for(lock, std::chrono::seconds(30), [this] { return listening_ || finished_; });
}

ApiServerThread::~ApiServerThread() {
  stop();
}

std::string ApiServerThread::url(const std::string& path) const {
  const bool tls = !options_.tls.server_certificate_thumbprint.empty();
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// May be called twice: the second call finds nothing to join and returns the same result.
int ApiServerThread::stop() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  return result_;
}

CurlResult run_curl(const std::vector<std::string>& args) {
  // Head and body arrive in one stream and are split at the first blank line. From "HTTP/1.1 404
  // Not Found" the three characters at position 9 give the status 404; without a head it stays 0.
  std::vector<std::string> full = {"-sS", "--max-time", "30", "-D", "-", "-o", "/dev/stdout"};
  full.insert(full.end(), args.begin(), args.end());
  BoundedProcessResult run = run_process("curl", full);
  CurlResult result;
  result.exit_code = run.exit_code;
  result.output = run.output;
  const std::string& text = run.standard_output;
  std::size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return result;
  result.headers = text.substr(0, head_end + 2);
  result.body = text.substr(head_end + 4);
  if (result.headers.starts_with("HTTP/1.1 "))
    result.status = std::stoi(result.headers.substr(9, 3));
  return result;
}

}  // namespace tamrel::testing
