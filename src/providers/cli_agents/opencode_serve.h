// A private "opencode serve" for one rename: a free loopback port, Basic credentials made for
// this rename alone, one supervising thread running the server through the bounded runner, a
// health wait, and the small loopback HTTP client that talks to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/bounded_process.h"
#include "foundation/http_client.h"
#include "providers/cli_agents/opencode_executable.h"

namespace tamrel {

inline constexpr std::size_t kOpenCodeLoopbackBodyLimit = 262144;
inline constexpr const char* kOpenCodeServerUser = "tamrel";

struct OpenCodeServeState {
  std::jthread thread;
  std::atomic<bool> finished{false};
  std::mutex mutex;
  BoundedProcessResult result;
  bool result_ready = false;
  std::string start_error;

  OpenCodeServeState() = default;
  OpenCodeServeState(const OpenCodeServeState&) = delete;
  OpenCodeServeState& operator=(const OpenCodeServeState&) = delete;
  // Stops the server and joins its thread first.
  ~OpenCodeServeState();
};

struct OpenCodeServeStart {
  std::stop_token stop;
  OpenCodeServeState* state = nullptr;
  OpenCodeExecutable executable;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::filesystem::path folder;
};

struct OpenCodeRenameServer {
  std::unique_ptr<OpenCodeServeState> state;  // none when the server did not become ready
  std::uint16_t port = 0;
  std::string diagnostics;
};

// 32 random bytes as base64; none when the random source fails.
std::optional<std::string> generate_opencode_server_password();
std::string opencode_basic_authorization(const std::string& user, const std::string& password);
std::optional<std::uint16_t> allocate_loopback_port();

bool start_opencode_serve_thread(OpenCodeServeState& state, const OpenCodeExecutable& executable,
                                 std::uint16_t port, const std::string& user,
                                 const std::string& password, const std::filesystem::path& folder);
void run_opencode_serve(OpenCodeServeStart start);
bool opencode_serve_finished(const OpenCodeServeState& state);
// Stops and joins the server first.
std::optional<BoundedProcessResult> take_opencode_serve_result(OpenCodeServeState& state);

// Starts one server and waits for its health within `readiness_ms`; a server that ends first
// ends the wait.
OpenCodeRenameServer bring_up_opencode_rename_server(const OpenCodeExecutable& executable,
                                                     const std::filesystem::path& folder,
                                                     const std::string& user,
                                                     const std::string& password,
                                                     const std::string& authorization);

// Loopback answers in the outbound client's result: status 0 when no response was read.
HttpClientResult opencode_loopback_request(const std::string& method, std::uint16_t port,
                                           const std::string& target, const std::string& body,
                                           const std::string& authorization);
bool loopback_request_succeeded(const HttpClientResult& response);

}  // namespace tamrel
