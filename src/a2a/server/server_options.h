// The one settings record of every A2A entry (the serve command, the HTTPS API server, the MCP
// server's push fan-out, the A2A-over-SSH session): where the server lives, how callers
// authenticate, what Agent Cards advertise, where the stores are and how pushes are delivered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "a2a/server/client_registry.h"
#include "foundation/http_client.h"
#include "pipeline/create_workflow.h"

namespace tamrel {

// What a resolver found for a push callback host.
struct A2aDnsResolveResult {
  // Numeric address texts in resolver order, without duplicates.
  std::vector<std::string> addresses;
  std::string error;  // empty on success
};

// Performs a push POST in place of the HTTP client: URL, body, headers.
using A2aPushPoster =
    std::function<HttpClientResult(const std::string&, const std::string&, const HttpHeaders&)>;
// Resolves a callback host in place of the system resolver.
using A2aDnsResolver = std::function<A2aDnsResolveResult(const std::string&)>;

inline constexpr uint16_t kA2aDefaultPort = 37661;
inline constexpr std::size_t kA2aWorkerThreads = 8;
inline constexpr std::size_t kA2aMaxQueuedConnections = 64;
// Connections waiting for their request head, or kept alive between requests, hold no worker.
inline constexpr std::size_t kA2aMaxParkedConnections = 4096;
// How long a worker waits on a kept connection for its next request before parking it.
inline constexpr int kA2aKeepAliveLingerMs = 2;
// How long after an external agent was last asked about a caller's unfinished task a read of
// that task asks it again.
inline constexpr std::chrono::milliseconds kOutboundTaskAskInterval{std::chrono::minutes(1)};

struct A2aServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = kA2aDefaultPort;
  std::string base_url = "http://127.0.0.1:37661/a2a";
  bool require_auth = true;
  // Recorded from the serve command; the loopback listener refuses other hosts regardless.
  bool allow_non_loopback = false;
  bool use_preset_principal = false;
  std::string token;  // the local bearer token
  // Agent Card security settings.
  std::string auth_scheme_name;
  std::string oauth_token_url;
  std::string oauth_authorization_url;
  std::string oauth_metadata_url;
  std::string oidc_url;
  std::vector<std::string> auth_scopes;
  // The local-token principal template, or a principal forwarded by the machine service.
  A2aPrincipal preset_principal;
  // Empty paths mean the default file under the state root's "a2a" folder.
  std::filesystem::path clients_file;
  std::filesystem::path tasks_file;
  std::filesystem::path push_configs_file;
  std::filesystem::path push_pending_file;
  std::filesystem::path push_delivery_file;
  std::filesystem::path push_dead_letter_file;
  int32_t push_max_attempts = 2;
  int32_t push_retry_delay_ms = 100;
  int32_t immediate_drain_limit = 10;
  // The bounds of one push POST.
  HttpTimeouts push_timeouts;
  A2aPushPoster push_poster;
  A2aDnsResolver dns_resolver;
  // Handed to the create workflow of a SendMessage to a provider factory.
  CreateWorkflowOptions create_workflow;
  // The loopback listener's bound on reading one request and, apart, on sending its answer.
  std::chrono::milliseconds transport_deadline{15000};
  // The loopback listener's workers and the accepted connections that may wait for one.
  std::size_t worker_threads = kA2aWorkerThreads;
  std::size_t max_queued_connections = kA2aMaxQueuedConnections;
  std::size_t max_parked_connections = kA2aMaxParkedConnections;
  // How long an accepted connection may wait for a worker, and for a request head (also how
  // long a kept-alive connection may stay idle).
  std::chrono::milliseconds queue_deadline{15000};
  std::chrono::milliseconds head_deadline{10000};
  int keep_alive_linger_ms = kA2aKeepAliveLingerMs;
  std::chrono::milliseconds outbound_task_ask_interval = kOutboundTaskAskInterval;
};

A2aServerOptions construct_a2a_server_options();

}  // namespace tamrel
