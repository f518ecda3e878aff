/*
 * Runs the editor's language server as a command-line client and judges the outcome from its exit
 * code, its output and, for renames, the session list. Sends and renames take the same path:
 * reduce the session id to a bare recipient id, refuse it if unusable, resolve the endpoint, run
 * the program, then check the exit code before the echo. The result starts as "failed" and is
 * changed only once those checks pass, so an early return needs to add just an error and its
 * evidence. A rename then polls the session list for the new title.
 */
#include "providers/antigravity/antigravity_editor_send.h"

#include <thread>
#include <vector>

#include "foundation/process_run.h"
#include "foundation/text.h"
#include "providers/antigravity/antigravity_editor_endpoint.h"
#include "providers/provider_agent_rows.h"

namespace tamrel {

namespace {

constexpr const char* kMissingRecipientError =
    "Antigravity target is missing a usable recipient id";
constexpr const char* kMissingRecipientEvidence =
    "provider=antigravity requires provider_session_id to contain the Antigravity cascade id";

// An id that begins with "-" would be read as an option of send-message.
bool usable_recipient_id(const std::string& id) {
  return !id.empty() && id.front() != '-';
}

// "--" stands before the id, not between id and message: a parser that ends its options at the
// first positional argument would take a later "--" for the message.
BoundedProcessResult run_send_message(const AntigravityEditorEndpoint& endpoint,
                                      const std::string& recipient_id, const std::string& message) {
  return run_process_with_environment(
      endpoint.executable.string(), {"agentapi", "send-message", "--", recipient_id, message},
      antigravity_ls_environment(endpoint.agentapi_url, endpoint.csrf_token, ""));
}

std::string run_facts(const std::string& recipient_id, const AntigravityEditorEndpoint& endpoint) {
  return "recipient_id=" + recipient_id + " agentapi_address=" + endpoint.agentapi_url +
         " executable=" + endpoint.executable.string();
}

// Takes the result by value, so the caller's record stays as it was and the returned copy keeps
// the provider, state and method already filled in.
template <typename Result>
Result with_failure(Result result, std::string error, std::string evidence) {
  result.error = std::move(error);
  result.evidence = std::move(evidence);
  return result;
}

// Begins with a space because it is appended to the run facts. For the body "hello" echoed as
// "hello (edited)" it gives 14 echoed and 5 expected bytes.
std::string byte_counts(const std::string& echo, const std::string& expected) {
  return " echoed_bytes=" + std::to_string(echo.size()) +
         " expected_bytes=" + std::to_string(expected.size());
}

}  // namespace

std::string antigravity_recipient_id(const std::string& provider_session_id) {
  const std::string id = trim_ascii(provider_session_id);
  for (const char* prefix :
       {"antigravity:cascade:", "antigravity:trajectory:", "antigravity:conversation:"}) {
    // Trimming again after the cut removes spaces behind the prefix: "antigravity:trajectory: t1"
    // gives "t1". The match is case-sensitive, so "Antigravity:cascade:x" comes back whole.
    if (id.starts_with(prefix)) return trim_ascii(id.substr(std::string_view(prefix).size()));
  }
  return id;
}

DeliveryResult send_antigravity_message(const DeliveryRequest& request) {
  return send_antigravity_agentapi_message(request);
}

DeliveryResult send_antigravity_agentapi_message(const DeliveryRequest& request) {
  DeliveryResult result;
  result.provider = request.target.provider;
  result.state = "failed";
  result.method_used = "antigravity_language_server_agentapi_send_message";
  result.delivered_session_id = request.target.provider_session_id;
  result.delivered_display_name = request.target.display_name;
  auto fail = [&result](std::string error, std::string evidence) {
    return with_failure(result, std::move(error), std::move(evidence));
  };

  const std::string recipient = antigravity_recipient_id(request.target.provider_session_id);
  // Checked before the endpoint is resolved, so a bad id never starts the program.
  if (!usable_recipient_id(recipient))
    return fail(kMissingRecipientError, kMissingRecipientEvidence);
  const AntigravityEditorEndpoint endpoint = resolve_antigravity_editor_endpoint();
  if (!endpoint.error.empty()) return fail(endpoint.error, endpoint.evidence);

  const std::string& body = request.final_visible_body;
  const BoundedProcessResult run = run_send_message(endpoint, recipient, body);
  const std::string facts = run_facts(recipient, endpoint);
  // The exit code comes first, since output of a failed run proves nothing about delivery. The
  // evidence keeps that output untrimmed.
  if (run.exit_code != 0) {
    return fail(
        "Antigravity agentapi send-message failed with exit code " + std::to_string(run.exit_code),
        facts + " output=" + run.standard_output);
  }
  const std::string output = trim_ascii(run.standard_output);
  // The value comes back with its JSON escapes decoded, so it can be compared with the body
  // directly. A missing key and an empty value both count as no echo.
  const std::string echo = json_quoted_value_after_key(run.standard_output, "\"content\"");
  if (echo.empty()) {
    return fail("Antigravity agentapi send-message did not echo delivered content",
                facts + " output=" + output);
  }
  // Neither side is trimmed: a body "hello\n" of 6 bytes echoed as "hello" with 5 is a failure.
  if (echo != body) {
    return fail("Antigravity agentapi send-message changed the delivered content",
                facts + byte_counts(echo, body) + " output=" + output);
  }
  result.state = "accepted_by_provider";
  result.accepted = true;
  result.evidence = facts + " output=" + output;
  return result;
}

RenameResult rename_antigravity_provider(const RenameRequest& request) {
  return rename_antigravity_agentapi_conversation(request);
}

RenameResult rename_antigravity_agentapi_conversation(const RenameRequest& request,
                                                      const AntigravityRenameOptions& options) {
  RenameResult result;
  result.provider = request.target.provider;
  result.state = "failed";
  result.method_used = "antigravity_language_server_agentapi_send_message_rename";
  auto fail = [&result](std::string error, std::string evidence) {
    return with_failure(result, std::move(error), std::move(evidence));
  };

  const std::string recipient = antigravity_recipient_id(request.target.provider_session_id);
  if (!usable_recipient_id(recipient))
    return fail(kMissingRecipientError, kMissingRecipientEvidence);
  const std::string name = trim_ascii(request.new_name);
  // Tested on the trimmed name and before the endpoint lookup, so a blank name is reported even
  // when no language server is installed.
  if (name.empty()) {
    return fail("new Antigravity agent name was empty", "rename requires a non-empty --name value");
  }
  const AntigravityEditorEndpoint endpoint = resolve_antigravity_editor_endpoint();
  if (!endpoint.error.empty()) return fail(endpoint.error, endpoint.evidence);

  const std::string message = "/rename " + name;
  const BoundedProcessResult run = run_send_message(endpoint, recipient, message);
  const std::string facts = run_facts(recipient, endpoint);
  if (run.exit_code != 0) {
    return fail(
        "Antigravity rename send-message failed with exit code " + std::to_string(run.exit_code),
        facts + " output=" + run.standard_output);
  }
  const std::string output = trim_ascii(run.standard_output);
  const std::string echo = json_quoted_value_after_key(run.standard_output, "\"content\"");
  // No echo is no failure here: the title decides.
  if (!echo.empty() && echo != message) {
    // An echo that is present but different fails the rename at once, without waiting for a title.
    return fail("Antigravity rename send-message changed the delivered content",
                facts + byte_counts(echo, message) + " output=" + output);
  }

  std::string title_evidence;
  // Passes the full session id, not the stripped recipient, because the listed sessions are looked
  // up by their prefixed id.
  const std::optional<ProviderSession> seen =
      wait_for_antigravity_title(request.list_sessions, request.target.provider_session_id, name,
                                 options.wait, title_evidence, options.poll_interval);
  // Accepted from here on, whether or not the title is seen in time; only the state and the
  // verification fields tell the two outcomes apart.
  result.accepted = true;
  result.requested_name = name;
  result.evidence = facts + " output=" + output + " " + title_evidence;
  if (seen) {
    result.state = "renamed_session";
    // Uses the title as listed, not the requested name, because the match is loose: a request for
    // "New Name" may be met by "new name agent".
    result.agent = apply_agent_rename(request.target, seen->display_name,
                                      "renamed_antigravity_agentapi_send_message");
    result.verified_provider_title = seen->display_name;
    result.verification_state = "verified";
  } else {
    result.state = "renamed_session_unverified";
    // With no matching title the agent takes the requested name, and the source string marks it as
    // unverified.
    result.agent = apply_agent_rename(request.target, name,
                                      "renamed_antigravity_agentapi_send_message_unverified");
    result.verification_state = "unverified";
    result.evidence += " provider_title_verification=unavailable_or_delayed";
  }
  return result;
}

std::optional<ProviderSession> wait_for_antigravity_title(const ProviderSessionLister& sessions,
                                                          const std::string& provider_session_id,
                                                          const std::string& expected_name,
                                                          std::chrono::milliseconds timeout,
                                                          std::string& evidence,
                                                          std::chrono::milliseconds poll_interval) {
  // The steady clock keeps the time-out unaffected by changes to the system time. A time-out of
  // zero or less skips the loop, so the sessions are never listed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last_seen;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<ProviderSession> row =
        find_provider_session(list_provider_sessions(sessions), provider_session_id);
    if (row) {
      // Kept across passes, so the evidence still names the last title if the chat later drops out
      // of the list.
      last_seen = row->display_name;
      if (display_name_key(row->display_name) == display_name_key(expected_name)) {
        evidence = "verified_display_name=" + row->display_name;
        return row;
      }
    }
    // The sleep is not shortened to fit the deadline, so the call can overrun the time-out by up
    // to one interval, plus the time of a listing already begun. With the default 200000 ms and
    // 500 ms there are at most about 400 passes.
    std::this_thread::sleep_for(poll_interval);
  }
  evidence = "last_seen_display_name=" + (last_seen.empty() ? std::string("[missing]") : last_seen);
  return std::nullopt;
}

}  // namespace tamrel
