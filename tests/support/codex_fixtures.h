// Codex stand-ins for tests: the desktop app as a server thread on a socket path of the test,
// answering requests by method with scripted results, and a bin folder with the fake `codex`.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_ipc.h"

namespace tamrel::testing {

// How long one connection may stay silent before the fake gives up on it.
inline constexpr std::chrono::seconds kFakeDesktopConnectionBound{60};

class FakeCodexDesktop {
 public:
  struct Options {
    // resultType per request method; missing methods answer "success".
    std::map<std::string, std::string> results;
    // Before each answer: a client-discovery question and a response for another request id.
    bool ask_client_discovery = true;
    // Answer without a requestId member.
    bool answer_without_id = false;
    // When it returns bytes for a request's method, they are written as they stand in place of
    // the answer (bad lengths, cut-off frames); the connection then stays open until the client
    // hangs up.
    std::function<std::string(const std::string& method)> raw_reply;
    // Listen only once this file holds this text (the app opened by the fake opener).
    std::filesystem::path listen_after_file;
    std::string listen_after_text;
  };

  FakeCodexDesktop(std::filesystem::path path, Options options);
  ~FakeCodexDesktop();
  FakeCodexDesktop(const FakeCodexDesktop&) = delete;
  FakeCodexDesktop& operator=(const FakeCodexDesktop&) = delete;

  // Every frame the clients sent, in order.
  std::vector<std::string> received() const;
  // Stops serving once the current client hung up, and returns every frame.
  std::vector<std::string> finish();
  // The request methods received, in order.
  std::vector<std::string> methods() const;

  // A frame: 4 bytes of little-endian length and the body.
  static std::string frame_bytes(std::uint32_t announced, const std::string& body);

 private:
  void run();
  void serve(platform::LocalSocket socket);

  std::filesystem::path path_;
  Options options_;
  platform::LocalServer server_;
  std::atomic<bool> stop_{false};
  bool listening_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A folder holding the fake `codex` program, for PATH or the LOCALAPPDATA folders.
std::filesystem::path install_fake_codex(const std::filesystem::path& folder,
                                         const std::string& version_text = "");

}  // namespace tamrel::testing
