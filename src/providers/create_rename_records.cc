/*
 * Turns create and rename requests and their results into field lists for the create-lifecycle
 * log, and holds small helpers for comparing provider sessions. The append functions build the
 * request's fields first, add the result's and then the caller's extras, and all of them write
 * through append_create_lifecycle_event. The session helpers compare trimmed ids, so padding does
 * not make one session look like two.
 */
#include "providers/create_rename_records.h"

#include <cstdio>
#include <set>

#include "foundation/digest.h"
#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "registry/agent_identity.h"

namespace tamrel {

namespace {

const char* flag_text(bool flag) {
  return flag ? "true" : "false";
}

// Appends without looking for equal names, so an extra that repeats a field name is added beside
// the first and does not replace it.
void append_all(LifecycleFields& fields, const LifecycleFields& extra) {
  fields.insert(fields.end(), extra.begin(), extra.end());
}

}  // namespace

// Lets log events be matched by message without carrying its text.
std::string first_message_hash(const std::string& text) {
  const std::uint64_t hash = fnv1a64(text);
  // Sixteen digits and the closing zero byte; %016llx pads with leading zeros, so the text has the
  // same length for any hash.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

// The fields that create events share. The status is passed in, since a request has none of its
// own; result events pass the result's state.
LifecycleFields create_request_event_fields(const CreateRequest& request,
                                            const std::string& status) {
  return {{"request_id", request.request_id},
          {"provider", request.provider},
          {"node_id", "local"},
          {"requested_name", request.requested_name},
          {"first_message_hash", first_message_hash(request.initial_message)},
          {"status", status}};
}

void append_create_lifecycle_event(const std::string& event_type, const LifecycleFields& fields) {
  EvidenceLog(create_lifecycle_log_path()).append_evidence_event(event_type, fields);
}

void append_create_request_event(const std::string& event_type, const CreateRequest& request,
                                 const std::string& status, const LifecycleFields& extra) {
  LifecycleFields fields = create_request_event_fields(request, status);
  append_all(fields, extra);
  append_create_lifecycle_event(event_type, fields);
}

// Logs the provider's title and the registry's display name as separate fields, so a difference
// between them shows in the event. The registry name comes from result.agent and is blank while
// that record is unfilled.
void append_create_result_event(const std::string& event_type, const CreateRequest& request,
                                const CreateResult& result, const LifecycleFields& extra) {
  LifecycleFields fields = create_request_event_fields(request, result.state);
  append_all(fields, {{"accepted", flag_text(result.accepted)},
                      {"initial_message_sent", flag_text(result.initial_message_sent)},
                      {"method_used", result.method_used},
                      {"provider_session_id", result.provider_session_id},
                      {"provider_title", result.provider_title},
                      {"registry_display_name", result.agent.display_name},
                      {"correlation_state", result.correlation_state},
                      {"rename_recommended", flag_text(result.rename_recommended)},
                      {"evidence", result.evidence},
                      {"error", result.error}});
  append_all(fields, extra);
  append_create_lifecycle_event(event_type, fields);
}

// Takes the old name from the request's target and the current one from result.agent, so one event
// shows both sides of the rename. Unlike the create events it has no request_id, and its node_id
// comes from the target.
void append_rename_result_event(const std::string& event_type, const RenameRequest& request,
                                const RenameResult& result, const LifecycleFields& extra) {
  LifecycleFields fields = {{"provider", request.target.provider},
                            {"node_id", request.target.node_id},
                            {"provider_session_id", request.target.provider_session_id},
                            {"old_registry_name", request.target.display_name},
                            {"requested_new_name", request.new_name},
                            {"accepted", flag_text(result.accepted)},
                            {"method_used", result.method_used},
                            {"state", result.state},
                            {"verification_state", result.verification_state},
                            {"verified_provider_title", result.verified_provider_title},
                            {"registry_display_name", result.agent.display_name},
                            {"evidence", result.evidence},
                            {"error", result.error}};
  append_all(fields, extra);
  append_create_lifecycle_event(event_type, fields);
}

std::vector<ProviderSession> list_provider_sessions(const ProviderSessionLister& lister) {
  // Calling an empty std::function would throw, so a missing lister is answered with an empty
  // list.
  return lister ? lister() : std::vector<ProviderSession>();
}

std::optional<ProviderSession> find_provider_session(const std::vector<ProviderSession>& sessions,
                                                     const std::string& provider_session_id) {
  const std::string_view wanted = trimmed_view(provider_session_id);
  // Without this a blank id would match the first session whose own id is blank.
  if (wanted.empty()) return std::nullopt;
  for (const ProviderSession& session : sessions) {
    if (trimmed_view(session.provider_session_id) == wanted) return session;
  }
  return std::nullopt;
}

// Compares two listings to find a session that appeared between them. With a and b before, a
// current list of b and c gives c, while b, c and d give none, as nothing tells which of the two
// is meant.
std::optional<ProviderSession> find_single_new_provider_session(
    const std::vector<ProviderSession>& before, const std::vector<ProviderSession>& current) {
  std::set<std::string> known;
  for (const ProviderSession& session : before) {
    std::string id = trim_ascii(session.provider_session_id);
    // Blank ids are not recorded as known, so a session without an id in the current list counts
    // as new.
    if (!id.empty()) known.insert(std::move(id));
  }
  std::optional<ProviderSession> found;
  for (const ProviderSession& session : current) {
    if (known.contains(trim_ascii(session.provider_session_id))) continue;
    // The second unknown entry ends the search, even if it repeats the id of the first.
    if (found) return std::nullopt;
    found = session;
  }
  return found;
}

// The name is first resolved to its descriptor key, and the two keys below are the ones whose
// titles settle later. Any other key counts as ready.
bool provider_owned_title_ready(const std::string& provider) {
  const std::string key = find_provider_descriptor(provider);
  return key != "vscode_copilot_backed" && key != "cursor";
}

std::string created_session_id(const CreateResult& result) {
  return trim_ascii(result.provider_session_id);
}

// Works on its own copy and sets three fields only. state, accepted and the rest stay as the
// caller filled them, so they must be right before the call.
CreateResult create_failure(CreateResult result, const char* correlation, std::string error,
                            std::string evidence) {
  result.correlation_state = correlation;
  result.error = std::move(error);
  result.evidence = std::move(evidence);
  return result;
}

}  // namespace tamrel
