// The bearer gate in front of the API routes (token, 60 requests per client and calendar
// minute, time stamp and request id against replays), its two caches in the "security" folder,
// and the headers this system puts on its own outbound API requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/access_tokens.h"
#include "api/api_options.h"
#include "foundation/api_credentials.h"
#include "foundation/http/http_message.h"

namespace tamrel {

inline constexpr std::int64_t kApiRequestsPerMinute = 60;
inline constexpr std::int64_t kApiTimestampWindowSeconds = 300;
inline constexpr std::int64_t kApiReplayMemorySeconds = 600;

// The rate counts are kept in memory and merged into their file (under a file lock, so servers
// on one state root share them) at most this often, and on stop. A request id is written to its
// file before the request goes on.
inline constexpr std::chrono::milliseconds kApiCacheWriteInterval{1000};
// A replay file larger than this is compacted (its stale lines dropped) when it is read.
inline constexpr std::size_t kApiReplayFileBound = 64u << 20;

std::filesystem::path api_rate_cache_path();
std::filesystem::path api_replay_cache_path();

// Token, rate limit, replay; `auth` is always filled from the token check. `now` is Unix time.
std::optional<std::string> authenticate_api_request(const HttpRequest& request,
                                                    const ApiOptions& options, ApiAuthResult& auth,
                                                    std::int64_t now = current_unix_seconds());
std::optional<std::string> check_rate_limit(const ApiAuthResult& auth,
                                            std::int64_t now = current_unix_seconds());
// An id that passes is in the replay file when this returns, so every server of the state root
// refuses it from then on, whenever this one stops. `id_optional`: a request without a request
// id passes unchecked (the A2A paths, whose standard clients send none); one that names an id
// is checked in full.
std::optional<std::string> check_replay(const HttpRequest& request, const ApiAuthResult& auth,
                                        std::int64_t now = current_unix_seconds(),
                                        bool id_optional = false);

// Whether a refusal of the gate is the server's fault (a cache it could not read or write, with
// the cause) rather than the request's: answered 503, never as a refusal of the credentials.
bool api_gate_fault(std::string_view refusal);
// The answer to a fault of the server's own files met while serving `request` (a gate cache, the
// client registry at `file`): 503 with the reason, in the A2A error form on an A2A route. The
// event "api_server_fault" records the request's path and method, the reason and the file; when
// the event log cannot take it either, the standard error does.
HttpResponse api_server_fault_response(const HttpRequest& request, std::string_view reason,
                                       bool a2a_route, const std::filesystem::path& file = {});

// Merges what this process counted into the rate file: all of it, or (`only_when_due`) only
// what has waited kApiCacheWriteInterval. False when the file could not be written.
bool flush_api_request_caches(bool only_when_due = false);
// For tests: the bound in place of kApiReplayFileBound.
void set_api_replay_file_bound(std::size_t bytes);

// The header "x-tamrel-request-id", else the body's "request_id"; trimmed.
std::string request_id_of(const HttpRequest& request);
// The header "x-tamrel-timestamp" (else the body's "timestamp") as a whole decimal number.
std::optional<std::int64_t> request_timestamp_of(const HttpRequest& request);

}  // namespace tamrel
