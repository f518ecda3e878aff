// An in-process A2A server for tests: a throw-away state root whose provider edges are fakes and
// whose delivery worker is the fake one, server options with a local token, and requests built
// by hand and handed to the router.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "a2a/server/http_response.h"
#include "a2a/server/server_options.h"
#include "a2a/tasks/task_model.h"
#include "foundation/http/http_message.h"
#include "support/workflow_fixtures.h"

namespace tamrel::testing {

inline constexpr const char* kA2aTestToken = "local-test-token";
inline constexpr const char* kA2aOtherToken = "other-client-token";

class A2aServerState {
 public:
  // The local token's caller is "Lead" on the local node with every scope but "task.admin";
  // a registry client "other" (token kA2aOtherToken) sends as "Other" with the same scopes.
  A2aServerState();
  // No push a request started beside its answer outlives the state root.
  ~A2aServerState();
  A2aServerState(const A2aServerState&) = delete;
  A2aServerState& operator=(const A2aServerState&) = delete;
  WorkflowState workflow;
  A2aServerOptions options;

  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "",
                    std::map<std::string, std::string> headers = {}) const;
  // A JSON-RPC POST on "/a2a" with the local token.
  HttpResponse rpc(const std::string& body, const std::string& version = "") const;

  std::filesystem::path task_log() const;
  std::vector<std::string> task_lines() const;
  // Writes a task version straight into the log.
  void store_task(const A2aTaskRecord& record) const;
  // Waits (bounded) until the pushes that requests started beside their answers have ended.
  bool wait_for_pushes() const;

 private:
  ScopedEnv exe_;
  ScopedEnv mode_;
};

// Waits (bounded) until the pushes started beside requests have ended: a test does so before its
// state root, or a poster it captured, goes.
bool wait_for_beside_pushes();

// A task as the gateway would have stored it for "Lead", sent to `target`.
A2aTaskRecord stored_task(const std::string& id, const std::string& state,
                          const AgentRecord& target);
// A SendMessage body (HTTP+JSON) or params (JSON-RPC) with one text part.
std::string send_body(const std::string& text,
                      const nlohmann::json& extra = nlohmann::json::object(),
                      const nlohmann::json& message_extra = nlohmann::json::object());
nlohmann::json body_json(const HttpResponse& response);
// The local code of an HTTP+JSON or JSON-RPC error answer; empty for any other body.
std::string local_code(const HttpResponse& response);
std::string local_code(const nlohmann::json& body);

}  // namespace tamrel::testing
