/*
 * Creates a Codex thread by exchanging JSON lines with a child app-server process, and answers
 * desktop creates with a fixed refusal. The CLI path must run in order: find the executable, start
 * the server, initialize it, start the thread, name it, send the first turn, then finish the
 * server. A TurnWatch gathers what the turn's notifications show, both while polling and from the
 * lines left at shutdown. Failures before a thread id is known end the create, a failed rename is
 * only reported, and a failed first turn leaves the result unaccepted.
 */
#include "providers/codex_cursor/codex_create.h"

#include <filesystem>

#include "foundation/json_text.h"
#include "foundation/text.h"
#include "providers/created_session_claims.h"
#include "providers/provider_agent_rows.h"

namespace tamrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNoExecutable = "no healthy Codex CLI executable was discovered";
constexpr const char* kNoExecutableEvidence =
    "resolver found no absolute executable that passed --version";

std::string transcript(const CodexAppServerClient& client) {
  return "stdout=" + client.output_transcript + " stderr=" + client.error_text;
}

// What the first turn's notifications showed.
struct TurnWatch {
  // While empty, a completion for any turn is taken.
  std::string turn_id;
  bool agent_output_seen = false;
  bool turn_completed_seen = false;
  std::string status;

  // Works on successive batches: the flags only go from false to true, so a later batch adds to
  // what earlier ones showed.
  void take(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      const nlohmann::json notification = parse_untrusted_json_or_null(line);
      const std::string method = json_string_at(notification, {"method"});
      if (method == "item/agentMessage/delta") {
        agent_output_seen = true;
      } else if (method == "turn/completed") {
        const CodexTurnCompletion completion = read_codex_turn_completion(notification);
        // Ids are compared only when both sides have one. With turn_id "t1", a completion for "t2"
        // is ignored, while one without an id still counts.
        if (turn_id.empty() || completion.turn_id.empty() || completion.turn_id == turn_id) {
          status = completion.status;
          turn_completed_seen = true;
        }
      }
    }
  }
};

}  // namespace

// Id and status are looked up separately, from the most nested place to the flattest, and the
// first non-empty text wins. For example {"params":{"turnId":"t1","status":"failed"}} gives "t1"
// and "failed". A value found nowhere stays empty.
CodexTurnCompletion read_codex_turn_completion(const nlohmann::json& notification) {
  CodexTurnCompletion completion;
  completion.turn_id = json_string_at(notification, {"params", "turn", "id"});
  // A status object carries a "type"; a plain status is the text itself.
  completion.status = json_string_at(notification, {"params", "turn", "status", "type"});
  if (completion.status.empty()) {
    completion.status = json_string_at(notification, {"params", "turn", "status"});
  }
  if (completion.turn_id.empty())
    completion.turn_id = json_string_at(notification, {"params", "turnId"});
  if (completion.turn_id.empty()) completion.turn_id = json_string_at(notification, {"turnId"});
  if (completion.status.empty())
    completion.status = json_string_at(notification, {"params", "status"});
  if (completion.status.empty()) completion.status = json_string_at(notification, {"status"});
  return completion;
}

// Ignores case and outer whitespace, so " Failed " matches. An empty or unfamiliar status returns
// false and so does not fail the create.
bool is_terminal_failure_status(const std::string& status) {
  const std::string word = to_lower_ascii(trim_ascii(status));
  return word == "failed" || word == "cancelled" || word == "interrupted";
}

// Starts no process and contacts nothing; only the provider and the trimmed name are taken from
// the request.
CreateResult create_codex_provider(const CreateRequest& request) {
  CreateResult result;
  result.provider = request.provider;
  result.state = "failed";
  result.method_used = "codex_desktop_create_not_supported";
  result.error =
      "Codex desktop create is disabled because the previous app-server spawn path is not a "
      "reliable desktop create transport";
  result.evidence =
      "existing Codex desktop delivery uses Codex Desktop IPC; standalone Codex CLI create "
      "remains available through provider=codex_cli";
  result.requested_name = trim_ascii(request.requested_name);
  result.correlation_state = "desktop_create_not_available";
  return result;
}

CreateResult create_codex_cli_provider(const CreateRequest& request) {
  return create_codex_cli_provider(request, {});
}

CreateResult create_codex_cli_provider(const CreateRequest& request,
                                       const CodexCliCreateOptions& options) {
  CreateResult result;
  result.provider = request.provider;
  // Set up front so that each early return needs to fill in only the error and evidence; the state
  // changes at the very end.
  result.state = "failed";
  result.method_used = "codex_app_server_thread_start";
  const CodexAppServerTimings& timings = options.timings;

  const std::string executable = resolve_codex_executable(options.resolver);
  if (executable.empty()) {
    result.error = kNoExecutable;
    result.evidence = kNoExecutableEvidence;
    return result;
  }
  CodexAppServerClient client;
  std::string error;
  // Once this succeeds, each later return comes after terminate_codex_app_server or
  // finish_codex_app_server; a new early return has to do the same.
  if (!start_codex_app_server(executable, client, error)) {
    result.error = error;
    result.evidence = executable;
    return result;
  }
  // This deadline covers the initialize step only. The thread/start answer gets a fresh window,
  // counted from after its line was written.
  const auto d1 = Clock::now() + timings.request;
  std::string cwd = trim_ascii(request.cwd);
  if (cwd.empty()) cwd = std::filesystem::current_path().string();
  const std::string model = trim_ascii(request.model);
  std::string thread_start =
      "{\"id\":2,\"method\":\"thread/start\",\"params\":{\"cwd\":\"" + json_escape(cwd) + "\"";
  if (!model.empty()) thread_start += ",\"model\":\"" + json_escape(model) + "\"";
  thread_start += "}}";

  std::string response;
  nlohmann::json started;
  // The chain stops at the first failure, so nothing is sent to a server that did not initialize,
  // and error holds that step's message. The 2 must equal the id inside thread_start.
  if (!initialize_codex_app_server(client, d1, error) ||
      !write_app_server_line(client, thread_start, error) ||
      !wait_app_server_response(client, 2, Clock::now() + timings.request, response, error,
                                &started)) {
    result.error = error;
    result.evidence = transcript(client);
    terminate_codex_app_server(client);
    return result;
  }
  const std::string thread_id = trim_ascii(json_string_at(started, {"result", "thread", "id"}));
  // The session id is optional and ends up only in the evidence; the thread id is what the result
  // reports as provider_session_id.
  std::string session_id = json_string_at(started, {"result", "sessionId"});
  if (session_id.empty()) session_id = json_string_at(started, {"result", "thread", "sessionId"});
  if (thread_id.empty()) {
    result.error = "Codex thread/start did not return a usable thread id";
    result.evidence = response;
    terminate_codex_app_server(client);
    return result;
  }
  // The first turn may call Tamrel about this thread before the create has enrolled it.
  announce_created_session(thread_id);

  const std::string name = trim_ascii(request.requested_name);
  // One of "skipped", "accepted" or "failed"; it later decides the title, the rename advice and
  // the error text.
  std::string name_set = "skipped";
  std::string name_error;
  if (!name.empty()) {
    const std::string set_name =
        "{\"id\":3,\"method\":\"thread/name/set\",\"params\":{\"threadId\":\"" +
        json_escape(thread_id) + "\",\"name\":\"" + json_escape(name) + "\"}}";
    std::string answer;
    if (write_app_server_line(client, set_name, name_error) &&
        wait_app_server_response(client, 3, Clock::now() + timings.request, answer, name_error)) {
      name_set = "accepted";
      name_error.clear();
    } else {
      name_set = "failed";
    }
  }

  std::string initial_message = "skipped";
  std::string initial_error;
  TurnWatch watch;
  // Blankness only decides whether a turn is sent. The message itself goes out untrimmed.
  if (!is_blank(request.initial_message)) {
    // A request id from the caller is reused as the message id; a random one is made only when
    // there is none.
    const std::string message_id =
        request.request_id.empty() ? random_hex_id() : request.request_id;
    const std::string turn_start =
        "{\"id\":4,\"method\":\"turn/start\",\"params\":{\"threadId\":\"" + json_escape(thread_id) +
        "\",\"clientUserMessageId\":\"" + json_escape(message_id) +
        "\",\"input\":[{\"type\":\"text\",\"text\":\"" + json_escape(request.initial_message) +
        "\"}]}}";
    std::string answer;
    nlohmann::json turn;
    if (write_app_server_line(client, turn_start, initial_error) &&
        wait_app_server_response(client, 4, Clock::now() + timings.first_turn, answer,
                                 initial_error, &turn)) {
      initial_message = "accepted";
      initial_error.clear();
      watch.turn_id = json_string_at(turn, {"result", "turn", "id"});
      const auto watch_end = Clock::now() + timings.watch;
      // Running out of time here is not a failure: the turn was already accepted, so
      // initial_message stays "accepted" and the evidence shows that nothing was seen.
      while (Clock::now() < watch_end) {
        const std::vector<std::string> lines = read_app_server_lines(client);
        watch.take(lines);
        // The first piece of agent output is enough, so the turn may still be running when the
        // loop ends.
        if (!lines.empty() && (watch.agent_output_seen || watch.turn_completed_seen)) break;
        if (wait_app_server_exit(client, kCodexAppServerWatchPoll)) break;
        if (!client.process.valid()) break;
      }
    } else {
      initial_message = "failed";
    }
  }
  // Runs even when no message was sent. The lines handed back may hold a completion the loop did
  // not wait for, so they must be taken before the status check below.
  watch.take(finish_codex_app_server(client, timings));
  // An accepted turn can still end badly: turn/start answered normally, then turn/completed with
  // "interrupted", turns "accepted" into "failed".
  if (watch.turn_completed_seen && is_terminal_failure_status(watch.status)) {
    initial_message = "failed";
    initial_error = "Codex initial turn completed with terminal status=" + watch.status;
  }
  // Built before the outcome is decided so that both results carry it; bracketed words stand in
  // for empty values.
  result.evidence =
      "thread_id=" + thread_id + " session_id=" + (session_id.empty() ? "[missing]" : session_id) +
      " name_set=" + name_set + " initial_message=" + initial_message +
      " initial_turn_id=" + (watch.turn_id.empty() ? "[none]" : watch.turn_id) +
      " initial_agent_output_seen=" + (watch.agent_output_seen ? "true" : "false") +
      " initial_turn_completed_seen=" + (watch.turn_completed_seen ? "true" : "false") +
      " initial_turn_status=" + (watch.status.empty() ? "[unknown]" : watch.status) + " " +
      transcript(client);
  // The thread already exists and has been announced by now, but this result names it only inside
  // the evidence.
  if (initial_message == "failed") {
    result.error = initial_error;
    return result;
  }
  result.accepted = true;
  result.state = "created_session";
  result.agent = make_created_agent_record(request, thread_id, "created_codex_app_server", name);
  result.requested_name = name;
  result.provider_title = name_set == "accepted" ? name : "";
  result.provider_session_id = thread_id;
  result.correlation_state = "exact_session";
  // True only when a name was asked for and not accepted; a blank name gives false.
  result.rename_recommended = name_set != "accepted" && !name.empty();
  if (!name.empty()) result.agent.aliases.push_back("codex-thread:" + thread_id);
  // An accepted result can therefore carry an error, which then concerns the name alone.
  if (name_set == "failed") result.error = name_error;
  return result;
}

}  // namespace tamrel
