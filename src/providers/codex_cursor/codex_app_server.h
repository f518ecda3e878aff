// A private `codex app-server` child spoken to over its standard streams: one JSON message a
// line, requests with numeric ids, responses that repeat them, notifications without. Every
// read takes only what is already in the pipes, so each wait also watches the child.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace tamrel {

inline constexpr std::chrono::milliseconds kCodexAppServerRequestTimeout{200000};
inline constexpr std::chrono::milliseconds kCodexAppServerFirstTurnTimeout{300000};
inline constexpr std::chrono::milliseconds kCodexAppServerWatchWindow{60000};
inline constexpr std::chrono::milliseconds kCodexAppServerSettle{250};
inline constexpr std::chrono::milliseconds kCodexAppServerExitWait{1000};
inline constexpr std::chrono::milliseconds kCodexAppServerPoll{50};
inline constexpr std::chrono::milliseconds kCodexAppServerShortPoll{5};
inline constexpr std::chrono::milliseconds kCodexAppServerWatchPoll{250};

// The waits of one create or rename; tests shorten them.
struct CodexAppServerTimings {
  std::chrono::milliseconds request = kCodexAppServerRequestTimeout;
  std::chrono::milliseconds first_turn = kCodexAppServerFirstTurnTimeout;
  std::chrono::milliseconds watch = kCodexAppServerWatchWindow;
  std::chrono::milliseconds settle = kCodexAppServerSettle;
  std::chrono::milliseconds exit_wait = kCodexAppServerExitWait;
};

struct CodexAppServerClient {
  pid_t pid = -1;
  platform::PidHandle process;
  platform::OwnedFd input;
  platform::OwnedFd output;
  platform::OwnedFd errors;
  std::string pending_output;
  // Lines that came behind an answer in the same read, handed out by the next read.
  std::vector<std::string> unread_lines;
  std::string output_transcript;  // every non-empty line, trimmed, each with a line feed
  std::string error_text;         // standard error as it came
};

inline constexpr const char* kCodexAppServerInitialize =
    "{\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"tamrel\",\"title\":"
    "\"Tamrel\",\"version\":\"0.1.0\"},\"capabilities\":{\"experimentalApi\":true}}}";
inline constexpr const char* kCodexAppServerInitialized =
    "{\"method\":\"initialized\",\"params\":{}}";

bool start_codex_app_server(const std::string& executable, CodexAppServerClient& client,
                            std::string& error);
bool write_app_server_line(CodexAppServerClient& client, const std::string& message,
                           std::string& error);
std::vector<std::string> read_app_server_lines(CodexAppServerClient& client);
// With `document`, the answer's parsed document goes there too, so callers read its members
// without parsing the line again.
bool wait_app_server_response(CodexAppServerClient& client, int id,
                              std::chrono::steady_clock::time_point deadline, std::string& response,
                              std::string& error, nlohmann::json* document = nullptr);
// The line parses as JSON and its top-level "id" is the number `id`.
bool line_has_response_id(const std::string& line, int id);
bool is_app_server_error_line(const std::string& line);
// Waits up to `limit` for the child to end; false when it still runs or the wait failed.
bool wait_app_server_exit(CodexAppServerClient& client, std::chrono::milliseconds limit);
// Kills the child's tree at once and collects it.
void terminate_codex_app_server(CodexAppServerClient& client);
// After the last answer: the input closes, the last lines are read after `settle` and returned,
// and a child that still runs is ended.
std::vector<std::string> finish_codex_app_server(CodexAppServerClient& client,
                                                 const CodexAppServerTimings& timings);
// Initialize, initialized, then the initialize wait's own deadline from the start.
bool initialize_codex_app_server(CodexAppServerClient& client,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::string& error);

}  // namespace tamrel
