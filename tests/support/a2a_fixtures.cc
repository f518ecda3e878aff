/*
 * Answers A2A requests inside the test process. The constructor sends delivery to the fake worker,
 * fills in the server options and writes the client registry. call() then builds a request and
 * passes it to the router with those options, and rpc() is a thin layer over it. A test can also
 * go round the router: store_task() appends to the same task log that task_lines() reads, its path
 * taken from the options. Pushes may still run after an answer is returned, so the state waits for
 * them before it is torn down.
 */
#include "support/a2a_fixtures.h"

#include "a2a/server/client_registry.h"
#include "a2a/server/router.h"
#include "a2a/tasks/task_store.h"
#include "foundation/beside_work.h"
#include "foundation/digest.h"
#include "foundation/state_paths.h"

namespace tamrel::testing {

namespace {

// Only keeps a broken test from hanging.
constexpr std::chrono::milliseconds kPushesBound{30000};

// Both callers get this one list, so a difference in how they are treated comes from who they are
// and not from their scopes.
const std::vector<std::string> kScopes = {"agent.read", "agent.send",  "agent.create",
                                          "task.read",  "task.cancel", "task.push"};

}  // namespace

// Members are built in the order the class declares them: the workflow state first, then the
// options, then the two environment overrides. They go in reverse, after the destructor's body.
A2aServerState::A2aServerState()
    : exe_("TAMREL_EXE", fixture_program("fake_delivery_worker").string()),
      mode_("TAMREL_FAKE_WORKER_MODE", "exit_0") {
  options = construct_a2a_server_options();
  options.token = kA2aTestToken;
  options.preset_principal.allowed_sender = "Lead";
  options.preset_principal.scopes = kScopes;
  // No pause between push attempts, so a test of a failing push does not have to sit through the
  // delay.
  options.push_retry_delay_ms = 0;
  options.create_workflow.title_refresh.retry_delay = std::chrono::milliseconds(1);
  A2aClientRecord other;
  // The registry record holds the digest of the token, while a test sends kA2aOtherToken itself in
  // the authorization header.
  other.token_sha256 = sha256_hex(kA2aOtherToken);
  other.client_id = "other";
  other.allowed_sender = "Other";
  other.scopes = kScopes;
  write_a2a_client_registry(a2a_clients_file_path(), {other});
}

// The wait runs before any member is destroyed. Its result is dropped here, so a test that has to
// know whether the pushes ended calls wait_for_pushes() itself.
A2aServerState::~A2aServerState() {
  (void)wait_for_pushes();
}

bool A2aServerState::wait_for_pushes() const {
  return wait_for_beside_pushes();
}

bool wait_for_beside_pushes() {
  return wait_for_beside_work(kPushesBound);
}

HttpResponse A2aServerState::call(const std::string& method, const std::string& target,
                                  const std::string& body,
                                  std::map<std::string, std::string> headers) const {
  HttpRequest request;
  request.method = method;
  request.target = target;
  request.body = body;
  // Three cases: without the key the local token is filled in, a value is sent as given, and an
  // empty value means a request with no authorization header at all. The lookup is exact, so
  // callers must write the key in lower case.
  if (!headers.contains("authorization")) {
    headers["authorization"] = std::string("Bearer ") + kA2aTestToken;
  }
  if (headers["authorization"].empty()) headers.erase("authorization");
  request.headers = std::move(headers);
  return handle_a2a_request(request, agents_registry_path(), events_log_path(), options);
}

HttpResponse A2aServerState::rpc(const std::string& body, const std::string& version) const {
  std::map<std::string, std::string> headers;
  if (!version.empty()) headers["a2a-version"] = version;
  return call("POST", "/a2a", body, headers);
}

std::filesystem::path A2aServerState::task_log() const {
  return a2a_task_log_path(options);
}

std::vector<std::string> A2aServerState::task_lines() const {
  return read_task_log_lines(task_log());
}

void A2aServerState::store_task(const A2aTaskRecord& record) const {
  append_a2a_task_log(task_log(), record);
}

// The ids derive from the task's own: "t1" gives the context "ctx-t1", the message id "msg-t1"
// and, in the history, a first message "m0-t1".
A2aTaskRecord stored_task(const std::string& id, const std::string& state,
                          const AgentRecord& target) {
  A2aTaskRecord record;
  record.id = id;
  record.context_id = "ctx-" + id;
  record.target_agent = target.display_name;
  record.target_provider = target.provider;
  record.target_provider_session_id = target.provider_session_id;
  record.requester_client_id = "inline-token";
  record.requester_agent = "Lead";
  record.state = state;
  record.message_id = "msg-" + id;
  record.history = nlohmann::json::array({a2a_message_document(
      "m0-" + id, record.context_id, id, "ROLE_USER", "first message", false)});
  append_task_event(record, state, "stored", "stored for a test");
  return record;
}

// The extras replace whole top-level members and are not merged deeper. A message_extra of
// {"messageId":"m2"} keeps the role and parts, but a "parts" member replaces the list, and a
// "message" in extra replaces the entire message. Values that are not objects are skipped, since
// update() would throw on them.
std::string send_body(const std::string& text, const nlohmann::json& extra,
                      const nlohmann::json& message_extra) {
  nlohmann::json message = {{"messageId", "client-msg-1"},
                            {"role", "ROLE_USER"},
                            {"parts", nlohmann::json::array({{{"text", text}}})}};
  if (message_extra.is_object()) message.update(message_extra);
  nlohmann::json body = {{"message", message}};
  if (extra.is_object()) body.update(extra);
  return body.dump();
}

// Throws when the body is not JSON, unlike local_code(), which then gives an empty string.
nlohmann::json body_json(const HttpResponse& response) {
  return nlohmann::json::parse(response.body);
}

// HTTP+JSON errors list their entries under "details" and JSON-RPC errors under "data". The code
// is read from the first entry, which is expected to carry a metadata object.
std::string local_code(const nlohmann::json& body) {
  if (!body.is_object() || !body.contains("error")) return std::string();
  const nlohmann::json& error = body["error"];
  const char* list = error.contains("details") ? "details" : "data";
  if (!error.contains(list) || error[list].empty()) return std::string();
  return error[list][0]["metadata"].value("localCode", "");
}

std::string local_code(const HttpResponse& response) {
  const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  return body.is_discarded() ? std::string() : local_code(body);
}

}  // namespace tamrel::testing
