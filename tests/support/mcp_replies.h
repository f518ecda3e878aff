// Where the MCP server loop's replies land in a test, for a handler on another thread to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <streambuf>
#include <string>

#include "mcp/framing.h"

namespace tamrel::testing {

class McpReplySink : public std::streambuf {
 public:
  McpReplySink() { set_mcp_output(this); }
  ~McpReplySink() override { set_mcp_output(nullptr); }
  // Bounded, so that a loop that never answers fails the test instead of hanging it.
  bool wait_for(const std::string& reply) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return text_.find(reply) != std::string::npos; });
  }
  std::string text() {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    const std::lock_guard lock(mutex_);
    text_.append(bytes, static_cast<std::size_t>(count));
    arrived_.notify_all();
    return count;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char byte = traits_type::to_char_type(c);
      xsputn(&byte, 1);
    }
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string text_;
};

}  // namespace tamrel::testing
