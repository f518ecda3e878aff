// The per-user broker: serves the user's broker socket, a few clients side by side, running each
// A2A request the machine service forwards through the A2A router over the user's own state,
// until it is cancelled (a stop signal or the stop token).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>

#include "a2a/server/http_response.h"
#include "a2a/server/server_options.h"
#include "api/user_broker_client.h"
#include "foundation/http/http_message.h"
#include "platform/local_ipc.h"
#include "platform/stop_signals.h"

namespace tamrel {

// Exit codes.
inline constexpr int kUserBrokerExitNormal = 0;
inline constexpr int kUserBrokerExitNoSession = 10;
inline constexpr int kUserBrokerExitSocket = 12;
inline constexpr int kUserBrokerExitWaitFailed = 13;
inline constexpr int kUserBrokerExitCancelSetup = 14;

inline constexpr std::chrono::milliseconds kUserBrokerConnectSlice{1000};
// A client must start its request within this; one that sends nothing gives its place up.
inline constexpr std::chrono::milliseconds kUserBrokerFirstBytesTimeout{5000};
inline constexpr std::chrono::milliseconds kUserBrokerRequestReadTimeout{30000};
// Clients are served side by side; past the queue a client is closed unanswered.
inline constexpr std::size_t kUserBrokerWorkers = 4;
inline constexpr std::size_t kUserBrokerMaxQueued = 32;
// First frames still arriving from clients that are not the machine service; past this many a
// new one is closed at once. The machine service's clients are always read.
inline constexpr std::size_t kUserBrokerMaxReading = 64;
inline constexpr std::chrono::milliseconds kUserBrokerReplyTimeout{30000};
// On a stop, how long the clients being served have to get their answers out.
inline constexpr std::chrono::milliseconds kUserBrokerStopDrain{25000};

using UserBrokerRouter =
    std::function<HttpResponse(const HttpRequest&, const A2aServerOptions&, std::stop_token)>;

// Tests shorten the bounds and replace the router.
struct UserBrokerOptions {
  std::chrono::milliseconds connect_slice = kUserBrokerConnectSlice;
  std::chrono::milliseconds first_bytes = kUserBrokerFirstBytesTimeout;
  std::chrono::milliseconds request_read = kUserBrokerRequestReadTimeout;
  std::size_t workers = kUserBrokerWorkers;
  std::size_t max_queued = kUserBrokerMaxQueued;
  std::size_t max_reading = kUserBrokerMaxReading;
  // Writing the response and reading the acknowledgement together.
  std::chrono::milliseconds reply = kUserBrokerReplyTimeout;
  std::chrono::milliseconds stop_drain = kUserBrokerStopDrain;
  // Whether the stop signals (SIGQUIT too) cancel the broker; one holder per process has them.
  bool console_handler = true;
  // Empty: the A2A router over the user's registry and events log.
  UserBrokerRouter router;
};

// Runs until cancelled; the exit code (see above). Start-up failures of the state folders or
// the events log are thrown. A socket path it cannot take is said on standard error.
int run_user_broker(std::stop_token stop, const UserBrokerOptions& options = {});

// The program's entry: "--help" or "-h" prints the usage; the rest of the command line is
// ignored.
int user_broker_main(int argc, char** argv);

// Waits for one client until the deadline or the scope's cancel event.
PipeIoResult wait_for_broker_client(platform::LocalServer& server, platform::LocalSocket& client,
                                    platform::Deadline deadline,
                                    const platform::ConsoleCancelScope& scope);
// The caller is the machine service's account.
bool is_local_system_pipe_client(const platform::LocalSocket& client);

}  // namespace tamrel
