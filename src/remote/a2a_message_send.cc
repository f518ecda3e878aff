/*
 * Sends one message to an A2A agent over HTTP, as JSON-RPC or HTTP+JSON in protocol 0.3 or 1.0,
 * and judges what came back. The target row's aliases choose binding, version and tenant, and
 * these shape the URL, headers and body. One answer then feeds two views: a DeliveryResult for the
 * sender, and an A2aTaskRecord whose events are appended to the task log. An external agent's
 * unfinished task is asked after with growing waits until it settles or the bound passes, and the
 * hand-off callback then gets the record. A logged task can later be asked after once more, with
 * the endpoint and credentials taken from the registry row as it then stands.
 */
#include "remote/a2a_message_send.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <thread>

#include "a2a/tasks/task_store.h"
#include "foundation/arguments.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/agent_index.h"
#include "registry/registry_transaction.h"
#include "remote/a2a_aliases.h"
#include "remote/a2a_send_answer.h"
#include "remote/a2a_target_auth.h"
#include "remote/agent_card.h"
#include "remote/agent_card_urls.h"

namespace tamrel {
namespace {

// The send and the later ask reduce a row's binding alias to one of these two spellings before
// anything else uses it.
constexpr const char* kJsonRpcBinding = "JSONRPC";
constexpr const char* kHttpJsonBinding = "HTTP+JSON";
constexpr const char* kHttpJsonMethod = "a2a_http_json_message_send";
// The first event of an outbound task: a later ask reads where the send went from it.
constexpr std::string_view kSentToText = "Tamrel sent an outbound A2A message to ";

// Case and surrounding blanks do not matter, so " JsonRpc " matches. Everything else, a blank or
// unknown binding included, is handled as HTTP+JSON.
bool is_jsonrpc(const std::string& binding) {
  return to_lower_ascii(trim_ascii(binding)) == "jsonrpc";
}

// 0.3 agents serve HTTP+JSON in the protobuf JSON form: parts under "content", enum names for
// the role, and only "application/json" bodies.
bool uses_proto_json_form(const std::string& binding, const std::string& protocol_version) {
  // The version is compared exactly, so callers pass the "0.3" or "1.0" that
  // a2a_target_protocol_version returns, not the raw alias.
  return protocol_version == "0.3" && !is_jsonrpc(binding);
}

bool is_success_status(int status) {
  return status >= 200 && status <= 299;
}

// Blankness is judged on a trimmed copy, but the chosen string is returned untrimmed. The second
// one is returned even when it is blank too.
std::string first_non_blank(const std::string& first, const std::string& second) {
  return trim_ascii(first).empty() ? second : first;
}

// Used when the credentials cannot be resolved, so the evidence has a URL and a reason but no HTTP
// status. The accepted flag is left at its default.
DeliveryResult failed_before_request(const DeliveryRequest& request, const std::string& endpoint,
                                     const std::string& error) {
  DeliveryResult result;
  result.provider = "a2a";
  result.state = "failed";
  result.method_used = kHttpJsonMethod;
  result.error = error;
  result.evidence = "url=" + endpoint + " " + error;
  result.delivered_session_id = request.target.provider_session_id;
  result.delivered_display_name = request.target.display_name;
  return result;
}

// A name already present is kept: neither the authentication nor a caller's extra header may
// replace what is set before it. HTTP header names are compared without regard to case, so a
// lower-case "authorization" cannot slip in as a second header.
void add_header(HttpHeaders& headers, const std::string& name, const std::string& value) {
  for (const auto& [present, ignored] : headers) {
    if (equals_ignoring_ascii_case(present, name)) return;
  }
  headers.emplace(name, value);
}

// One value serves as both the Accept header and the type of the posted body. For example,
// HTTP+JSON at 1.0 gives "application/a2a+json", while the same binding at 0.3, and JSON-RPC at
// either version, give "application/json".
std::string exchange_content_type(const std::string& binding, const std::string& version) {
  return is_jsonrpc(binding) || uses_proto_json_form(binding, version) ? "application/json"
                                                                       : "application/a2a+json";
}

HttpHeaders outbound_headers(const std::string& version, const std::string& content_type,
                             const A2aTargetAuth& auth, const A2aExtraHeaders& extra_headers) {
  HttpHeaders headers;
  // The order of these calls is the order of precedence, because add_header keeps the first value
  // of a name. An extra header called "accept" or "authorization" is dropped when the protocol or
  // the authentication has already set it.
  add_header(headers, "A2A-Version", version);
  add_header(headers, "Accept", content_type);
  for (const auto& [name, value] : auth.headers) add_header(headers, name, value);
  for (const auto& [name, value] : extra_headers) add_header(headers, name, value);
  return headers;
}

// Cuts off the fraction instead of rounding: 1500 ms is reported as "1" and 999 ms as "0".
std::string whole_seconds(std::chrono::milliseconds bound) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

// What a follow-up asks: the task by its remote id, on the binding and version of the send.
struct TaskFollowUp {
  // All members are references, so a TaskFollowUp must not outlive the locals it was built from.
  // Both callers build it as a temporary inside the call that uses it.
  const DeliveryRequest& request;
  const std::string& endpoint;
  const std::string& binding;
  const std::string& version;
  const std::string& tenant;
  const HttpHeaders& headers;
  const HttpRequestOptions& options;
};

// Sends a single GetTask request and returns the raw HTTP result; judging it is left to
// ask_task_once. JSON-RPC posts to the same endpoint as the send, with the method named
// "tasks/get" at 0.3 and "GetTask" otherwise, while HTTP+JSON reads a task URL.
HttpClientResult ask_for_task(const TaskFollowUp& ask, const std::string& task_id,
                              const std::string& request_id) {
  if (is_jsonrpc(ask.binding)) {
    std::string params = "{";
    if (!trim_ascii(ask.tenant).empty())
      params += "\"tenant\":\"" + json_escape(ask.tenant) + "\",";
    params += "\"id\":\"" + json_escape(task_id) + "\"}";
    const std::string body = "{\"jsonrpc\":\"2.0\",\"id\":\"" + json_escape(request_id) +
                             "\",\"method\":\"" + (ask.version == "0.3" ? "tasks/get" : "GetTask") +
                             "\",\"params\":" + params + "}";
    return http_post(ask.endpoint, body, ask.headers, "application/json", ask.options);
  }
  std::string base = ask.endpoint;
  // 13 is the length of "/message:send", so the task path hangs from the same base as the send. A
  // send to "/v1/message:send" with remote id "a/b" is asked after at "/v1/tasks/a%2Fb"; without
  // the encoding the slash would split the id into two path segments.
  if (base.ends_with("/message:send")) base.resize(base.size() - 13);
  return http_get(base + "/tasks/" + percent_encode_uri_component(task_id), ask.headers,
                  ask.options);
}

// What one GetTask came to. `settled`: the record took the agent's answer, or the failure that
// ends asking (an answer refused, unreadable or too large to read, which no later ask mends).
enum class TaskAskOutcome { settled, working, ask_again, out_of_reach };

struct TaskAsk {
  TaskAskOutcome outcome;
  std::string note;  // why the answer was not taken
};

// Marks the record as failed yet reports it as settled, because settled is what ends the asking.
// Only the record in memory changes; writing it to the log is up to the caller.
TaskAsk give_up_asking(A2aTaskRecord& record, const std::string& reason) {
  record.state = "TASK_STATE_FAILED";
  record.error_code = "TAMREL_EXTERNAL_A2A_TASK_UNREADABLE";
  record.error_message = "The agent took the message as task " + record.remote_task_id +
                         ", but its answer cannot be read: " + reason;
  append_task_event(record, record.state, "external_a2a_task_unreadable", record.error_message);
  return {TaskAskOutcome::settled, reason};
}

// Asks once and sorts the answer from the outside in: transport, HTTP status, error member,
// readable task, matching id, state. The record is changed only when the outcome is settled. With
// the other three outcomes it stays as it was, so the caller can simply ask again.
TaskAsk ask_task_once(A2aTaskRecord& record, const TaskFollowUp& ask,
                      const std::string& request_id) {
  const HttpClientResult answer = ask_for_task(ask, record.remote_task_id, request_id);
  // An answer over the size limit also arrives as a transport error, but it ends the asking
  // because the task's answer would not get smaller. Other transport errors count as out of reach
  // and may pass.
  if (!answer.error.empty()) {
    if (http_failure_means_answer_too_large(answer.error))
      return give_up_asking(record, "its answer to GetTask is too large (" + answer.error + ").");
    return {TaskAskOutcome::out_of_reach, answer.error};
  }
  // Status 503, 408 or 429 leads to another ask, while for instance 404 or 401 is taken as a
  // refusal and fails the task.
  const int status = answer.status_code;
  // Busy or limiting its callers: asked again later.
  if (status >= 500 || status == 408 || status == 429)
    return {TaskAskOutcome::ask_again, "HTTP status " + std::to_string(status)};
  if (!is_success_status(status))
    return give_up_asking(record,
                          "it refused GetTask with HTTP status " + std::to_string(status) + ".");
  // JSON-RPC reports its errors in the body, often under HTTP 200, so a good status alone does not
  // show that the ask succeeded.
  const std::string error_member = json_string_field(answer.body, "error");
  if (!trim_ascii(error_member).empty()) {
    return give_up_asking(record, "it refused GetTask: " +
                                      first_non_blank(json_string_field(error_member, "message"),
                                                      "a JSON-RPC error without a message") +
                                      ".");
  }
  // The reader gets the request id of this ask, so that a JSON-RPC answer can be held against the
  // question it belongs to.
  const A2aSendAnswer reply =
      read_a2a_send_answer(answer.body, is_jsonrpc(ask.binding), request_id);
  // An empty state means the body could not be read as a task or a message, and reply.error then
  // says why.
  if (reply.state.empty()) return give_up_asking(record, reply.error);
  // Only the asked task's answer is this task's.
  const std::string answered_id = trim_ascii(reply.remote_task_id);
  // An answer about something else must not settle this record, so it is passed over instead of
  // failing the task. Asked for "t1" and given "t2", the note becomes "it answered GetTask with
  // task t2".
  if (reply.is_message || answered_id != record.remote_task_id) {
    return {
        TaskAskOutcome::ask_again,
        "it answered GetTask with " + (reply.is_message      ? std::string("a message")
                                       : answered_id.empty() ? std::string("a task without an id")
                                                             : "task " + answered_id)};
  }
  // No event is added for a task still at work, so repeated asks do not lengthen the record.
  if (reply.state == "TASK_STATE_WORKING") return {TaskAskOutcome::working, {}};
  // Every state other than working is taken over as it stands and ends the asking.
  record.state = reply.state;
  // An answer without text leaves in place whatever reply the record already holds from the send.
  if (!reply.reply_text.empty()) {
    record.reply_body = reply.reply_text;
    record.reply_message_id = reply.reply_message_id;
    record.reply_sender_agent = ask.request.target.display_name;
  }
  // A readable state can come with an error, as when the agent itself failed or rejected the task.
  // This code sets such a task apart from one whose answer could not be read.
  if (!reply.error.empty()) {
    record.error_code = "TAMREL_EXTERNAL_A2A_TASK_FAILED";
    record.error_message = reply.error;
  }
  append_task_event(record, record.state, "external_a2a_task_followed_up",
                    "External A2A task " + record.remote_task_id + " answered GetTask");
  return {TaskAskOutcome::settled, {}};
}

// Asks for a task the agent has not finished until it is final or the bound passes; the record
// takes the outcome, or says the task is still working at the agent.
void follow_up_outbound_task(A2aTaskRecord& record, const TaskFollowUp& ask,
                             const A2aOutboundSendOptions& send_options) {
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the bound correct when the system time is changed during the wait.
  const Clock::time_point deadline = Clock::now() + send_options.follow_up_bound;
  // Every ask of this loop uses the same request id, derived from the local task id and not from
  // the agent's.
  const std::string request_id = trim_ascii(record.id) + "-get-task";
  std::chrono::milliseconds wait = send_options.follow_up_interval;
  int unreachable = 0;
  std::string passed_over;
  // The wait comes before the ask, since the send has only just reported the task as working. A
  // wait that would end after the deadline is not begun. The ask itself is not cut off at the
  // deadline, so the call can last longer than the bound by the time of one request.
  while (Clock::now() + wait <= deadline) {
    std::this_thread::sleep_for(wait);
    // The wait doubles up to its bound: from 1 s with a bound of 5 s it runs 1, 2, 4, 5, 5. The
    // outer max keeps it from shrinking when the first interval is already above the bound, so 8 s
    // with a bound of 5 s stays at 8 s.
    wait = std::max(wait, std::min(wait * 2, send_options.follow_up_interval_bound));
    const TaskAsk asked = ask_task_once(record, ask, request_id);
    if (asked.outcome == TaskAskOutcome::settled) return;
    // An agent that cannot be reached for a moment is asked again; one that stays out of reach
    // is not.
    if (asked.outcome == TaskAskOutcome::out_of_reach) {
      // Counts failures in a row. With a limit of 3, the first two go back to waiting and the
      // third stops the asking. The continue must skip the reset below, or the count would never
      // pass one.
      if (++unreachable < send_options.follow_up_connection_failures) continue;
      // The record stays in the working state: losing contact does not show that the agent failed,
      // so only an event tells of it.
      append_task_event(record, "TASK_STATE_WORKING", "external_a2a_task_unreachable",
                        "Stopped asking after task " + record.remote_task_id + ": the agent " +
                            "could not be reached " + std::to_string(unreachable) +
                            " times in a row (" + asked.note + "); it may still be working.");
      return;
    }
    // Any HTTP answer, even one that was not taken, shows that the agent can be reached, so the
    // count starts over.
    unreachable = 0;
    if (asked.outcome == TaskAskOutcome::ask_again) passed_over = asked.note;
  }
  // Reached only when the time left is too short for another wait. The task stays working and the
  // event explains why the asking ended.
  append_task_event(
      record, "TASK_STATE_WORKING", "external_a2a_task_still_working",
      "The agent had not finished task " + record.remote_task_id + " within " +
          whole_seconds(send_options.follow_up_bound) + " s; it may still be working there." +
          (passed_over.empty() ? std::string()
                               : " Its last answer was not taken: " + passed_over + "."));
}

}  // namespace

namespace {

// The static inside the function is built at first use, so a hand-off may be set during start-up
// regardless of the order in which other globals are initialized.
A2aOutboundTaskHandOff& process_task_hand_off() {
  static A2aOutboundTaskHandOff hand_off;
  return hand_off;
}

}  // namespace

// Reaches only options built afterwards by default_a2a_outbound_send_options, which copies the
// callback. The access takes no lock, so set it before other threads start sending.
void set_a2a_outbound_task_hand_off(A2aOutboundTaskHandOff hand_off) {
  process_task_hand_off() = std::move(hand_off);
}

A2aOutboundSendOptions default_a2a_outbound_send_options() {
  // The environment can shorten a bound but not lengthen it. With a bound of 30000, "5000" gives
  // 5000 and "90000" gives 30000. Empty, negative or overflowing text, or text with trailing
  // characters such as "5s", leaves the bound unchanged.
  auto shortened = [](const char* name, std::chrono::milliseconds bound) {
    const std::string text = getenv_trimmed(name);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
      return bound;
    return std::min(bound, std::chrono::milliseconds(value));
  };
  A2aOutboundSendOptions options;
  // The receive bound has a floor of one second, so a setting of "0" gives 1000 ms and not an
  // immediate time-out.
  options.receive_bound =
      std::max(std::chrono::milliseconds(1000),
               shortened("TAMREL_A2A_OUTBOUND_RECEIVE_MS", options.receive_bound));
  // This bound has no floor: "0" turns the follow-up off, because the send starts one only for a
  // bound above zero.
  options.follow_up_bound = shortened("TAMREL_A2A_TASK_FOLLOW_UP_MS", options.follow_up_bound);
  options.follow_up_interval = std::min(options.follow_up_interval, options.follow_up_bound);
  options.follow_up_interval_bound =
      std::min(options.follow_up_interval_bound, options.follow_up_bound);
  options.task_hand_off = process_task_hand_off();
  return options;
}

namespace {

// The task of a message sent to an external agent, before anything came back.
A2aTaskRecord sent_outbound_a2a_task_record(const DeliveryRequest& request,
                                            const std::string& endpoint) {
  A2aTaskRecord record;
  // The message id doubles as the task id, so the task can be found from the message. A random id
  // stands in when the message has none. The context id starts out the same and is replaced if the
  // agent names its own.
  record.id = trim_ascii(request.message_id);
  if (record.id.empty()) record.id = random_hex_id();
  record.context_id = record.id;
  record.message_id = record.id;
  record.target_agent = request.target.display_name;
  record.target_provider = "a2a";
  record.target_provider_session_id = request.target.provider_session_id;
  record.requester_agent = request.sender.sender_agent;
  record.requester_node = first_non_blank(trim_ascii(request.sender.sender_node), "local");
  // ask_again_for_outbound_a2a_task compares this exact text to learn where the send went. This
  // event must stay first and its wording unchanged, or tasks already in the log lose the trace of
  // a fallback URL.
  append_task_event(record, "TASK_STATE_SUBMITTED", "external_a2a_http_send_started",
                    std::string(kSentToText) + endpoint);
  return record;
}

}  // namespace

// Groups the failures after which the agent may already have the message. The send reports these
// as accepted but unverified, so that the sender does not repeat them.
bool is_unanswered_send_error(const std::string& error) {
  return http_failure_means_no_answer(error) || http_failure_means_answer_too_large(error);
}

namespace {

// What the caller is told of a send whose request went out without an answer that can be read.
std::string unanswered_send_text(const std::string& error, std::chrono::milliseconds bound) {
  // The tests run from the most specific cause to the catch-all. The prefix must match the HTTP
  // client's own error text, and the bound appears only in the time-out wording.
  std::string what;
  if (http_failure_means_answer_too_large(error)) {
    what = "The agent's answer is too large to read (" + error + ")";
  } else if (http_failure_means_time_out(error)) {
    what = "No answer from the agent within " + whole_seconds(bound) + " s";
  } else if (error.starts_with("no HTTP response from ")) {
    what = "The agent closed the connection without an answer (" + error + ")";
  } else {
    what = "The agent's answer broke off (" + error + ")";
  }
  return what + "; it may have received the message.";
}

}  // namespace

// The task ends as failed and without a remote id, so nothing can be asked after, although the
// DeliveryResult of the same send says accepted. The error text carries the doubt over to the
// reader of the task.
A2aTaskRecord unanswered_outbound_a2a_task_record(const DeliveryRequest& request,
                                                  const std::string& endpoint,
                                                  const std::string& error,
                                                  std::chrono::milliseconds bound) {
  A2aTaskRecord record = sent_outbound_a2a_task_record(request, endpoint);
  record.state = "TASK_STATE_FAILED";
  record.error_code = "TAMREL_EXTERNAL_A2A_NO_ANSWER";
  record.error_message = unanswered_send_text(error, bound);
  append_task_event(record, record.state, "external_a2a_no_answer", record.error_message);
  return record;
}

// Applying it twice does no harm: "/agent" becomes "/agent/message:send", and a URL that already
// ends that way is returned as it is. A URL that normalizes to nothing gives an empty string.
std::string a2a_message_send_url(const std::string& url) {
  const std::string base = normalize_base_url(url);
  if (base.empty()) return {};
  if (base.ends_with("/message:send")) return base;
  return join_url(base, "/message:send");
}

// Drops a final "/a2a" (4 characters) and builds the send URL from the rest, so "/x/a2a" gives
// "/x/message:send". Only blanks are trimmed first, so a URL ending in "/a2a/" does not match and
// gives an empty string.
std::string a2a_root_message_send_url(const std::string& url) {
  const std::string trimmed = trim_ascii(url);
  if (!trimmed.ends_with("/a2a")) return {};
  return a2a_message_send_url(trimmed.substr(0, trimmed.size() - 4));
}

// At 0.3 the path gets a "/v1" segment unless it has one: "/agent" and "/agent/v1" both give
// "/agent/v1/message:send", while at 1.0 "/agent" gives "/agent/message:send". A full send URL is
// kept in either version.
std::string a2a_http_json_send_url(const std::string& url, const std::string& protocol_version) {
  if (protocol_version != "0.3") return a2a_message_send_url(url);
  const std::string base = normalize_base_url(url);
  if (base.empty() || base.ends_with("/message:send")) return a2a_message_send_url(base);
  return a2a_message_send_url(base.ends_with("/v1") ? base : join_url(base, "/v1"));
}

namespace {

// The HTTP+JSON send URL without the service URL's "/a2a" segment; empty without one.
std::string fallback_send_url(const std::string& service_url, const std::string& version) {
  // Unlike a2a_root_message_send_url this keeps to the version's path: "/a2a" leads to
  // "/v1/message:send" at 0.3 and to "/message:send" at 1.0.
  const std::string trimmed = trim_ascii(service_url);
  if (!trimmed.ends_with("/a2a")) return std::string();
  return a2a_http_json_send_url(trimmed.substr(0, trimmed.size() - 4), version);
}

}  // namespace

// Whatever does not canonicalize to "0.3" is treated as 1.0. Callers therefore see just two values
// and may compare them exactly.
std::string a2a_target_protocol_version(const AgentRecord& row) {
  return canonical_a2a_protocol_version(a2a_alias_value(row, "protocol-version")) == "0.3" ? "0.3"
                                                                                           : "1.0";
}

std::string build_outbound_a2a_message_body(const DeliveryRequest& request,
                                            const std::string& binding,
                                            const std::string& protocol_version,
                                            const std::string& tenant) {
  // Three message shapes come from these flags. Version 1.0 writes "ROLE_USER" and "parts" without
  // a kind on either binding. JSON-RPC at 0.3 writes "user" and "parts" with a kind. HTTP+JSON at
  // 0.3 writes "ROLE_USER" and "content", and asks for a blocking send.
  const bool v03 = protocol_version == "0.3";
  const bool proto_form = uses_proto_json_form(binding, protocol_version);
  const bool v03_message = v03 && !proto_form;
  // The same id names the message and, on JSON-RPC, the request. The answer is later checked
  // against request.message_id, so the two must stay equal.
  const std::string message_id = json_escape(request.message_id);
  std::string params = "{";
  if (!trim_ascii(tenant).empty()) params += "\"tenant\":\"" + json_escape(tenant) + "\",";
  params += "\"message\":{\"messageId\":\"" + message_id + "\",\"role\":\"" +
            (v03_message ? "user" : "ROLE_USER") + "\",\"" + (proto_form ? "content" : "parts") +
            "\":[{" + (v03_message ? "\"kind\":\"text\"," : "") + "\"text\":\"" +
            json_escape(request.final_visible_body) + "\"}]}," +
            // Without it a 0.3 agent answers at once with a submitted task.
            (proto_form ? "\"configuration\":{\"blocking\":true}," : "") + "\"metadata\":{";
  const SenderResolution& sender = request.sender;
  const AgentRecord& target = request.target;
  // The pointers refer to strings inside the request, which outlives this call, so nothing is
  // copied before escaping. The sender's values are written under both the sender and the
  // requester names.
  const std::pair<const char*, const std::string*> metadata[] = {
      {"tamrelSenderId", &sender.sender_agent},
      {"tamrelSenderNode", &sender.sender_node},
      {"tamrelSenderSource", &sender.sender_source},
      {"tamrelRequesterAgent", &sender.sender_agent},
      {"tamrelRequesterNode", &sender.sender_node},
      {"tamrelRequesterSource", &sender.sender_source},
      {"tamrelMessageId", &request.message_id},
      {"tamrelRegistryAgentId", &target.agent_id},
      {"tamrelTargetAgent", &target.display_name},
      {"tamrelTargetProviderSessionId", &target.provider_session_id},
      {"tamrelTargetNode", &target.node_id},
  };
  bool first = true;
  for (const auto& [name, value] : metadata) {
    if (!first) params += ",";
    first = false;
    params += '"';
    params += name;
    params += "\":\"";
    params += json_escape(*value);
    params += '"';
  }
  params += "}}";
  // For HTTP+JSON the params object is itself the body; only JSON-RPC wraps it in an envelope with
  // an id and a method.
  if (!is_jsonrpc(binding)) return params;
  return "{\"jsonrpc\":\"2.0\",\"id\":\"" + message_id + "\",\"method\":\"" +
         (v03 ? "message/send" : "SendMessage") + "\",\"params\":" + params + "}";
}

// Both flag pointers may be null. They are written before the first early return, so a caller that
// passes them gets a value on every path: 404, 405 or 501 marks the transport as unavailable, 401
// allows the migration fallback, and a transport error clears both.
DeliveryResult a2a_send_delivery_result_from_parts(
    const DeliveryRequest& request, const std::string& endpoint, const std::string& binding,
    int status_code, const std::string& body, const std::string& error, bool* transport_unavailable,
    bool* migration_fallback_safe) {
  const bool answered = error.empty();
  if (transport_unavailable) {
    *transport_unavailable =
        answered && (status_code == 404 || status_code == 405 || status_code == 501);
  }
  if (migration_fallback_safe) *migration_fallback_safe = answered && status_code == 401;

  DeliveryResult result;
  result.provider = "a2a";
  result.method_used = is_jsonrpc(binding) ? "a2a_jsonrpc_send_message" : kHttpJsonMethod;
  result.delivered_session_id = request.target.provider_session_id;
  result.delivered_display_name = request.target.display_name;
  result.evidence = "url=" + endpoint + " status=" + std::to_string(status_code) + " body=" + body;
  result.state = "failed";
  if (!answered) {
    result.error = error;
    return result;
  }
  // Looked at before the status so that the agent's own words win: a 400 whose error message is
  // "bad part" is reported as "bad part" and not as a bare status.
  const std::string error_member = json_string_field(body, "error");
  if (!trim_ascii(error_member).empty()) {
    result.error = first_non_blank(json_string_field(error_member, "message"),
                                   "A2A JSON-RPC endpoint returned an error.");
    return result;
  }
  if (!is_success_status(status_code)) {
    result.error = "A2A endpoint returned HTTP status " + std::to_string(status_code);
    return result;
  }
  // Only a task or a message shows that the agent took the message: not a proxy's page, an
  // empty object, an answer to another request, nor a task it failed or rejected.
  const A2aSendAnswer reply = read_a2a_send_answer(body, is_jsonrpc(binding), request.message_id);
  if (!reply.error.empty()) {
    result.error = reply.error;
    return result;
  }
  // The only place in this function that accepts the delivery, so every check above has to pass
  // first.
  result.accepted = true;
  result.state = "accepted_by_provider";
  return result;
}

DeliveryResult a2a_send_delivery_result(const DeliveryRequest& request, const std::string& endpoint,
                                        const std::string& binding, const HttpClientResult& answer,
                                        bool* transport_unavailable,
                                        bool* migration_fallback_safe) {
  return a2a_send_delivery_result_from_parts(request, endpoint, binding, answer.status_code,
                                             answer.body, answer.error, transport_unavailable,
                                             migration_fallback_safe);
}

// Builds the logged view of the answer that a2a_send_delivery_result judges for the sender. Here
// the HTTP status is tested before the error member, so a 400 with a JSON error gets the
// HTTP_STATUS code, and the agent's words remain in the event's body text.
A2aTaskRecord build_outbound_a2a_task_record(const DeliveryRequest& request,
                                             const std::string& endpoint,
                                             const std::string& binding,
                                             const HttpClientResult& answer) {
  A2aTaskRecord record = sent_outbound_a2a_task_record(request, endpoint);

  // Sets the failure fields only. The event is added separately, once the final state is known.
  auto fail = [&record](std::string code, std::string message) {
    record.state = "TASK_STATE_FAILED";
    record.error_code = std::move(code);
    record.error_message = std::move(message);
  };
  if (!answer.error.empty()) {
    fail("TAMREL_EXTERNAL_A2A_HTTP_ERROR", answer.error);
    append_task_event(record, record.state, record.error_code, answer.error);
    return record;
  }

  const std::string& body = answer.body;
  const std::string error_member = json_string_field(body, "error");
  const int status = answer.status_code;
  const A2aSendAnswer reply = read_a2a_send_answer(body, is_jsonrpc(binding), request.message_id);
  // The agent's context id replaces the local one when it gives one; otherwise the task keeps its
  // own id as context.
  record.context_id = trim_ascii(first_non_blank(reply.context_id, record.id));
  record.remote_task_id = trim_ascii(reply.remote_task_id);
  // Copied before the status is judged, so text that came with a failed answer is kept as well.
  if (!reply.reply_text.empty()) {
    record.reply_body = reply.reply_text;
    record.reply_message_id = reply.reply_message_id;
    record.reply_sender_agent = request.target.display_name;
  }

  if (!is_success_status(status)) {
    fail("TAMREL_EXTERNAL_A2A_HTTP_STATUS",
         "External A2A endpoint returned HTTP status " + std::to_string(status));
  } else if (!trim_ascii(error_member).empty()) {
    fail("TAMREL_EXTERNAL_A2A_JSONRPC_ERROR",
         first_non_blank(json_string_field(error_member, "message"),
                         "External A2A JSON-RPC endpoint returned an error."));
  } else if (reply.state.empty()) {
    fail("TAMREL_EXTERNAL_A2A_INVALID_RESPONSE", reply.error);
  } else {
    // The remote task's terminal state is this task's; a failed or rejected one carries why.
    record.state = reply.state;
    if (!reply.error.empty()) {
      record.error_code = "TAMREL_EXTERNAL_A2A_TASK_FAILED";
      record.error_message = reply.error;
    }
  }
  // The event code reflects the HTTP status alone. A JSON-RPC error under status 200 is therefore
  // logged as an accepted response, while the state beside it says failed.
  append_task_event(record, record.state,
                    is_success_status(status) ? "external_a2a_http_response_accepted"
                                              : "external_a2a_http_response_failed",
                    "External A2A HTTP status " + std::to_string(status) + " body=" + body);
  return record;
}

std::filesystem::path outbound_a2a_task_log_path() {
  return resolve_state_root() / "a2a" / "tasks.jsonl";
}

// A node_token, even an empty one, marks a send to a node: it uses that bearer token and skips
// both the follow-up and the hand-off. Without one the row's own authentication applies, and the
// call may block for the receive bound and then for the follow-up.
DeliveryResult send_outbound_a2a_message(const DeliveryRequest& request,
                                         const std::optional<std::string>& node_token,
                                         const A2aExtraHeaders& extra_headers,
                                         bool* transport_unavailable, bool* migration_fallback_safe,
                                         const A2aOutboundSendOptions& send_options) {
  // Cleared first because a refused send returns before the code that judges an answer would set
  // them.
  if (transport_unavailable) *transport_unavailable = false;
  if (migration_fallback_safe) *migration_fallback_safe = false;
  // External agents only: a node's task waits on its agent's reply, which comes back as a
  // message of its own.
  const auto hand_off = [&](DeliveryResult& result, const A2aTaskRecord& record) {
    if (node_token || !send_options.task_hand_off) return;
    std::string note;
    // The message may already be with the agent here, so an exception from the callback becomes a
    // note in the evidence and does not change the delivery's outcome.
    try {
      note = send_options.task_hand_off(outbound_a2a_task_log_path(), request, record);
    } catch (const std::exception& e) {
      note = std::string("failed: ") + e.what();
    } catch (...) {
      note = "failed";
    }
    if (!note.empty()) result.evidence += " task_hand_off=" + note;
  };
  // Refused before any request: no task is recorded, but the caller's task learns why.
  const auto refused = [&](DeliveryResult result, const std::string& endpoint) {
    A2aTaskRecord record = sent_outbound_a2a_task_record(request, endpoint);
    // The shared builder has already noted that a send started. Nothing went out, so that event is
    // removed and the refusal becomes the only one.
    record.events.clear();
    record.state = "TASK_STATE_FAILED";
    record.error_code = "TAMREL_EXTERNAL_A2A_NOT_SENT";
    record.error_message = "The message was not sent to the agent: " + result.error;
    append_task_event(record, record.state, record.error_code, record.error_message);
    hand_off(result, record);
    return result;
  };
  const std::string service_url = trim_ascii(request.target.provider_session_id);
  if (service_url.empty()) {
    DeliveryResult result;
    result.provider = "a2a";
    result.state = "failed";
    result.method_used = kHttpJsonMethod;
    result.error = "A2A provider registry row is missing service URL in provider_session_id.";
    return refused(std::move(result), std::string());
  }

  const std::string version = a2a_target_protocol_version(request.target);
  const std::string binding = is_jsonrpc(a2a_alias_value(request.target, "protocol-binding"))
                                  ? kJsonRpcBinding
                                  : kHttpJsonBinding;
  const std::string tenant = trim_ascii(a2a_alias_value(request.target, "tenant"));
  const std::string body = build_outbound_a2a_message_body(request, binding, version, tenant);
  const bool jsonrpc = is_jsonrpc(binding);
  std::string endpoint = jsonrpc ? service_url : a2a_http_json_send_url(service_url, version);

  A2aTargetAuth auth;
  if (node_token) {
    // The bearer header is added only when the token is not blank and require_https_service_url
    // raises no objection. Either failure fills auth.error, which stops the send before any
    // request.
    const std::string token = trim_ascii(*node_token);
    if (token.empty()) {
      auth.error = "A2A node transport requires a durable bearer token.";
    } else if (std::optional<std::string> refusal = require_https_service_url(request.target)) {
      auth.error = *refusal;
    } else {
      auth.headers["Authorization"] = "Bearer " + token;
      auth.evidence = "auth=explicit_node_bearer";
    }
  } else {
    auth = resolve_a2a_target_auth(request.target);
  }
  if (!auth.error.empty()) {
    // Tells a node's caller that this transport could not be used at all. For external agents the
    // flag stays false.
    if (node_token && transport_unavailable) *transport_unavailable = true;
    return refused(failed_before_request(request, endpoint, auth.error), endpoint);
  }

  const std::string content_type = exchange_content_type(binding, version);
  const HttpHeaders headers = outbound_headers(version, content_type, auth, extra_headers);
  HttpRequestOptions options = outbound_a2a_request_options();
  options.timeouts.receive = send_options.receive_bound;
  // Taken before the request because the record is built only after the answer. It is put on the
  // first event below, so the log shows when the send began and not when it ended.
  const std::string started_at = utc_timestamp();
  HttpClientResult answer = http_post(endpoint, body, headers, content_type, options);
  // Only 404 and 405 lead to a second address, since they say that this path does not take the
  // message. Repeating after a time-out or a server error could deliver it twice.
  if (!jsonrpc && answer.error.empty() &&
      (answer.status_code == 404 || answer.status_code == 405)) {
    const std::string root = fallback_send_url(service_url, version);
    if (!root.empty() && root != endpoint) {
      HttpClientResult retry = http_post(root, body, headers, content_type, options);
      // The second answer counts only if it succeeded. Otherwise the first answer and its endpoint
      // stand together, so the evidence never pairs one address with the other's status.
      if (retry.error.empty() && is_success_status(retry.status_code)) {
        answer = std::move(retry);
        // The record's first event, the follow-up's task URL and any later ask all build on this
        // value, so it must name the address that took the message.
        endpoint = root;
      }
    }
  }

  DeliveryResult result = a2a_send_delivery_result(request, endpoint, binding, answer,
                                                   transport_unavailable, migration_fallback_safe);
  // The request went out and no answer came: the agent may be doing the work, so this is not a
  // failure that a sender would repeat.
  const bool unanswered = is_unanswered_send_error(answer.error);
  // Overrides the failed state set from the transport error. The error text stays filled beside
  // accepted, so callers must test accepted and not whether the error is empty.
  if (unanswered) {
    result.accepted = true;
    result.degraded = true;
    result.state = "provider_handoff_started_unverified";
    result.error = unanswered_send_text(answer.error, send_options.receive_bound);
    result.evidence += " transport_error=" + answer.error + " provider_delivery_unverified=true";
  }
  if (!auth.evidence.empty()) result.evidence += " " + auth.evidence;
  // The message is already out at this point, so trouble with the record or the log may degrade
  // the result but must not undo its acceptance.
  try {
    A2aTaskRecord record = unanswered
                               ? unanswered_outbound_a2a_task_record(
                                     request, endpoint, answer.error, send_options.receive_bound)
                               : build_outbound_a2a_task_record(request, endpoint, binding, answer);
    if (!record.events.empty()) record.events.front().timestamp = started_at;
    const std::filesystem::path log = outbound_a2a_task_log_path();
    // Written before the follow-up, which can take long, so the log already knows the task if the
    // process ends while waiting. The same task is appended again once more is known.
    append_a2a_task_log(log, record);
    // Without an id there is nothing to ask after: the task would say working for good.
    if (!node_token && record.state == "TASK_STATE_WORKING" && record.remote_task_id.empty()) {
      record.state = "TASK_STATE_FAILED";
      record.error_code = "TAMREL_EXTERNAL_A2A_TASK_UNREADABLE";
      record.error_message =
          "The agent took the message as a task without an id, whose answer cannot be asked "
          "for; it may be working on the message.";
      append_task_event(record, record.state, "external_a2a_task_unreadable", record.error_message);
      append_a2a_task_log(log, record);
    }
    // Needs an accepted send, a task still at work and an id to ask with. The follow-up reuses the
    // headers and options of the send, so each ask has the same credentials and receive bound.
    if (!node_token && result.accepted && record.state == "TASK_STATE_WORKING" &&
        !record.remote_task_id.empty() && send_options.follow_up_bound.count() > 0) {
      follow_up_outbound_task(
          record, {request, endpoint, binding, version, tenant, headers, options}, send_options);
      append_a2a_task_log(log, record);
    }
    result.evidence += " task_log=" + log.string();
    // Settled, or still working once Tamrel stops asking: the caller's task learns either.
    hand_off(result, record);
  } catch (const std::exception& e) {
    result.degraded = true;
    result.evidence += std::string(" task_log_persist_failed=true task_log_error=") + e.what();
    // A reason already given for a failed delivery is more useful than the logging trouble, so it
    // is not overwritten.
    if (!result.accepted && result.error.empty())
      result.error = std::string("could not persist external A2A task response: ") + e.what();
  }
  return result;
}

// Makes a single ask with no waiting, for a task whose earlier follow-up ended without an outcome.
// It returns a changed copy only when the task settled; nullopt means that there was nothing to
// ask with or that the answer is still open. The copy is not written to the log here.
std::optional<A2aTaskRecord> ask_again_for_outbound_a2a_task(const A2aTaskRecord& outbound,
                                                             std::stop_token stop) {
  const std::string remote_id = trim_ascii(outbound.remote_task_id);
  const std::string service_url = trim_ascii(outbound.target_provider_session_id);
  if (remote_id.empty() || service_url.empty()) return std::nullopt;
  // The row as it stands now: its settings and credentials, never the task's.
  DeliveryRequest request;
  // Only the id and the target are filled in, since asking after a task does not use the sender or
  // the body.
  request.message_id = outbound.id;
  bool found = false;
  // The rows under the service URL alone: the first of them in file order is the agent's.
  for_each_agent_with_key(
      Registry(agents_registry_path()), {service_url}, [&](const AgentRecord& row) {
        // The callback cannot end the walk, so the found flag makes it skip all rows after the
        // first match. Provider and URL are tested again here, so a key match alone does not
        // select a row.
        if (found || row.provider != "a2a" || trim_ascii(row.provider_session_id) != service_url)
          return;
        request.target = row;
        found = true;
      });
  if (!found) return std::nullopt;
  const A2aTargetAuth auth = resolve_a2a_target_auth(request.target);
  // Missing credentials say nothing about the task, so its record is not failed and it can be
  // asked after later.
  if (!auth.error.empty()) return std::nullopt;
  const std::string version = a2a_target_protocol_version(request.target);
  const std::string binding = is_jsonrpc(a2a_alias_value(request.target, "protocol-binding"))
                                  ? kJsonRpcBinding
                                  : kHttpJsonBinding;
  const std::string tenant = trim_ascii(a2a_alias_value(request.target, "tenant"));
  // Where the send went: the row's own address, or its fallback when the send went there. The
  // credentials go to nothing else, whatever the task says.
  std::string endpoint =
      is_jsonrpc(binding) ? service_url : a2a_http_json_send_url(service_url, version);
  const std::string root =
      is_jsonrpc(binding) ? std::string() : fallback_send_url(service_url, version);
  // The logged text is only compared, never used as an address: the endpoint is built from the row
  // either way. If the row's version has changed since the send, the texts differ and the row's
  // main address is used.
  if (!root.empty() && !outbound.events.empty() &&
      outbound.events.front().code == "external_a2a_http_send_started" &&
      outbound.events.front().message == std::string(kSentToText) + root) {
    endpoint = root;
  }
  const HttpHeaders headers =
      outbound_headers(version, exchange_content_type(binding, version), auth, {});
  HttpRequestOptions options = outbound_a2a_request_options();
  // Lets the caller break off the request, for instance at shutdown.
  options.stop_token = stop;
  A2aTaskRecord record = outbound;
  // ask_task_once compares this id with a trimmed one from the answer, so blanks left in the
  // logged id would make every answer look like another task's.
  record.remote_task_id = remote_id;
  const TaskAsk asked =
      ask_task_once(record, {request, endpoint, binding, version, tenant, headers, options},
                    trim_ascii(record.id) + "-get-task");
  if (asked.outcome != TaskAskOutcome::settled) return std::nullopt;
  return record;
}

// The string always becomes a filled optional, so an empty token is refused as a missing bearer
// token and does not fall back to the row's own authentication.
DeliveryResult send_outbound_a2a_message_to_node(const DeliveryRequest& request,
                                                 const std::string& node_token,
                                                 const A2aExtraHeaders& extra_headers,
                                                 bool* transport_unavailable,
                                                 bool* migration_fallback_safe) {
  return send_outbound_a2a_message(request, node_token, extra_headers, transport_unavailable,
                                   migration_fallback_safe);
}

// Entry point for external agents: it makes sure that the target carries its aliases, since
// binding, version, tenant and authentication depend on them.
DeliveryResult send_a2a_message(const DeliveryRequest& request) {
  // The delivery request file carries no aliases, so the delivery worker reads the row's A2A
  // settings from the registry: the row of the same id that still names the same service URL.
  if (!request.target.aliases.empty()) return send_outbound_a2a_message(request, std::nullopt, {});
  DeliveryRequest with_settings = request;
  try {
    for (const AgentRecord& row : load_agents(Registry(agents_registry_path()))) {
      // Id and URL must both match. If the row now names another address, its settings,
      // credentials among them, must not be applied to the old address held in the request.
      if (row.provider == "a2a" && row.agent_id == request.target.agent_id &&
          trim_ascii(row.provider_session_id) == trim_ascii(request.target.provider_session_id)) {
        // Only the aliases are taken over; the rest of the target stays as the request named it.
        with_settings.target.aliases = row.aliases;
        break;
      }
    }
  } catch (const std::exception&) {
    // An unreadable registry leaves the defaults: no credentials are sent without their settings.
  }
  return send_outbound_a2a_message(with_settings, std::nullopt, {});
}

}  // namespace tamrel
