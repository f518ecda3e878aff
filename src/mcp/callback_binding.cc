/*
 * Ties a reply that an Antigravity CLI chat sends through the MCP send tool to the operation the
 * chat was started for. The order is validate, claim, send, bind: validation compares the caller,
 * target and sourceContext with the operation's recorded facts, and its result supplies the ids
 * and directory for the claim. After the send, the message id parsed from its output goes with the
 * dispatch token into the outcome recording, which writes either a rejection or a dispatch binding
 * followed by a handoff. The steps share state through the operation's journal directory, which is
 * found again from the configured operation id.
 */
#include "mcp/callback_binding.h"

#include <system_error>
#include <utility>
#include <vector>

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "mcp/provider_state.h"
#include "mcp/session_keys.h"
#include "mcp/tool_arguments.h"
#include "providers/antigravity/journal/operation_facts_file.h"
#include "providers/antigravity/journal/operation_journal_queries.h"
#include "providers/antigravity/journal/reply_callback.h"

namespace tamrel {
namespace {

constexpr std::string_view kNoPersistedRequest =
    "callback operation has no valid persisted Antigravity CLI request";

// Callers take only "send" and "create" and refuse any other text, an empty one included.
std::string operation_kind(const std::filesystem::path& dir) {
  return read_operation_fact_field(dir, "request_persisted", "operation");
}

// symlink_status describes the entry itself and does not follow it, so a link at the database path
// is refused even when its target is a regular file. A missing entry, a directory and a failed
// status query give false too.
bool exact_conversation_database(const std::string& conversation_id) {
  const std::filesystem::path db = antigravity_cli_conversation_database_path(conversation_id);
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(db, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status) &&
         !std::filesystem::is_symlink(status);
}

// Validation accepts blanks after the prefix; the journal keys the claim and its binding on
// this one spelling.
std::string operation_source_context(const std::string& operation_id) {
  return kOperationSourceContextPrefix + operation_id;
}

}  // namespace

std::string prefixed_line_value(std::string_view text, std::string_view prefix) {
  size_t start = 0;
  // The bound is inclusive so that an empty last line is still looked at; substr accepts a start
  // equal to the size. After the last line start becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Trimming before the prefix test lets indented lines match and drops the carriage return of
    // CRLF output: "  Message ID:  m1 \r" gives "m1".
    const std::string line = trim_ascii(std::string(text.substr(start, end - start)));
    // A matching line ends the search even when nothing follows the prefix, so the result is then
    // empty although a later line may carry a value.
    if (line.starts_with(prefix)) return trim_ascii(line.substr(prefix.size()));
    start = end + 1;
  }
  return {};
}

// Searches stdout only. An empty result means that no id was found, which
// bind_antigravity_callback_after_send turns into a failed send.
std::string parse_callback_message_id(const CliRunResult& result) {
  return prefixed_line_value(result.stdout, "Message ID:");
}

// The first failed check returns, so the reason names a single cause, while the ids and directory
// filled in before it stay in the result. The comparisons only read recorded facts; for a create,
// a final step then binds the conversation.
CallbackValidation validate_antigravity_cli_callback(const McpHostConfig& config,
                                                     std::string_view arguments,
                                                     const McpCallerIdentity& identity) {
  CallbackValidation validation;
  const auto refuse = [&](std::string reason) {
    validation.reason = std::move(reason);
    return validation;
  };
  validation.operation_id = trim_ascii(config.operation_id);
  validation.operation_directory = antigravity_cli_operation_directory(validation.operation_id);
  const std::filesystem::path& dir = validation.operation_directory;

  // The kind is settled first because it decides which fact holds the expected conversation and
  // whether the database check and the binding apply.
  const std::string kind = operation_kind(dir);
  if (kind != "send" && kind != "create") return refuse(std::string(kNoPersistedRequest));
  if (identity.sender_provider != "antigravity_cli") {
    return refuse("callback did not come from an Antigravity CLI identity");
  }
  // The UUID test must come before the id is used to build a database path below.
  validation.conversation_id = parse_antigravity_conversation_id(identity.sender_session_id);
  if (!is_uuid_text(validation.conversation_id)) {
    return refuse("callback identity did not contain a valid conversation UUID");
  }
  // A send has its conversation in the persisted request, while a create gets it from a separate
  // conversation_identified fact. An empty value does not refuse here; a create then depends on
  // the database check and the binding.
  const std::string expected =
      kind == "send" ? read_operation_fact_field(dir, "request_persisted", "conversation_id")
                     : read_operation_fact_field(dir, "conversation_identified", "conversation_id");
  if (!expected.empty() && expected != validation.conversation_id) {
    return refuse("callback conversation did not match the operation conversation");
  }
  if (kind == "create" && !exact_conversation_database(validation.conversation_id)) {
    return refuse("callback conversation did not have an exact Antigravity CLI database");
  }
  const std::string expected_reply_to =
      read_operation_fact_field(dir, "request_persisted", "expected_reply_to");
  // The empty test matters: without it, an operation with no recorded target would match a call
  // that has no "to".
  if (expected_reply_to.empty() ||
      expected_reply_to != trim_ascii(argument_text(arguments, "to"))) {
    return refuse("callback target did not match the persisted reply target");
  }
  const std::string source_context = trim_ascii(argument_text(arguments, "sourceContext"));
  constexpr std::string_view kOperationPrefix = "tamrel-operation:";
  // The whole rest must equal the id, so "tamrel-operation:op-421" does not pass for op-42.
  if (!source_context.starts_with(kOperationPrefix) ||
      trim_ascii(source_context.substr(kOperationPrefix.size())) != validation.operation_id) {
    return refuse("callback sourceContext did not match the inherited operation");
  }
  // Binding comes after all the comparisons, so a callback that fails one of them cannot tie its
  // conversation to the create. Validation can still fail at this point.
  if (kind == "create") {
    std::string reason;
    if (!bind_create_conversation(dir, validation.conversation_id,
                                  "mcp_callback_identity_and_db_confirmed", &reason)) {
      return refuse("callback could not bind the create operation: " + reason);
    }
  }
  validation.ok = true;
  return validation;
}

bool record_antigravity_callback_outcome(const McpHostConfig& config, std::string_view request_id,
                                         std::string_view arguments, std::string_view to,
                                         const McpCallerIdentity* identity, bool accepted,
                                         std::string_view detail, std::string_view dispatch_token,
                                         std::string_view callback_message_id,
                                         std::string* reason_out) {
  std::string reason;
  // Each return goes through here, so the caller's reason is overwritten on every path, with empty
  // text when nothing set one.
  const auto finish = [&](bool ok) {
    if (reason_out) *reason_out = reason;
    return ok;
  };
  const std::string operation_id = trim_ascii(config.operation_id);
  if (operation_id.empty()) return finish(true);
  const std::filesystem::path dir = antigravity_cli_operation_directory(operation_id);
  const std::string kind = operation_kind(dir);
  if (kind != "send" && kind != "create") {
    reason = kNoPersistedRequest;
    return finish(false);
  }
  // These fields go with both outcomes. source_context is kept as the call spelled it, unlike the
  // binding below, which uses the rebuilt form.
  FactFields fields = {
      {"operation_id", operation_id},
      {"mcp_request_id", std::string(request_id)},
      {"to", std::string(to)},
      {"receipt_boundary",
       accepted ? "agy_mcp_callback_accepted_by_tamrel" : "agy_mcp_callback_rejected_by_tamrel"},
      {"detail", std::string(detail)},
      {"source_context", argument_text(arguments, "sourceContext")},
  };
  // With a null identity the two sender fields are absent, not empty.
  if (identity) {
    fields.emplace_back("sender_session_id", identity->sender_session_id);
    fields.emplace_back("sender_provider", identity->sender_provider);
  }
  const std::string token = trim_ascii(std::string(dispatch_token));
  const std::string message_id = trim_ascii(std::string(callback_message_id));
  if (!accepted) {
    // Without a token there is no dispatch to reject, so a plain fact is appended; otherwise the
    // rejection is recorded against that token.
    const bool ok = token.empty()
                        ? append_operation_fact(dir, "response_callback_rejected", fields, &reason)
                        : reject_response_callback(dir, token, fields, &reason);
    return finish(ok);
  }
  if (token.empty() || message_id.empty()) {
    reason = "accepted callback has no exact delivery dispatch binding";
    return finish(false);
  }
  // The binding must succeed before the handoff is recorded, so a token that could not be bound
  // gets no handoff fact here.
  if (!bind_callback_dispatch(dir, token, message_id, std::string(to),
                              operation_source_context(operation_id), &reason)) {
    return finish(false);
  }
  return finish(record_callback_handoff_started(dir, token, message_id, fields, &reason));
}

// Expects a validation that passed, because its directory and ids are used without another check.
// The body is recorded by its size in bytes, not its text.
bool claim_antigravity_callback(const CallbackValidation& validation, std::string_view request_id,
                                std::string_view to, std::string_view body,
                                std::string_view dispatch_token, std::string& reason) {
  const FactFields fields = {
      {"operation_id", validation.operation_id},
      {"conversation_id", validation.conversation_id},
      {"mcp_request_id", std::string(request_id)},
      {"to", std::string(to)},
      {"source_context", operation_source_context(validation.operation_id)},
      {"dispatch_token", std::string(dispatch_token)},
      {"body_bytes", std::to_string(body.size())},
  };
  return claim_response_callback(validation.operation_directory, fields, &reason);
}

void bind_antigravity_callback_after_send(const McpHostConfig& config, std::string_view request_id,
                                          std::string_view arguments, std::string_view to,
                                          const McpCallerIdentity& identity,
                                          std::string_view dispatch_token, CliRunResult& result) {
  const std::string message_id = parse_callback_message_id(result);
  // This runs before succeeded is computed, so an exit code of 0 without a message id is journaled
  // as a rejection and the added line becomes part of its detail.
  if (result.exit_code == 0 && message_id.empty()) {
    result.exit_code = 1;
    result.stderr += "Tamrel callback dispatch returned no exact callback message ID.\n";
  }
  const bool succeeded = result.exit_code == 0;
  const std::string detail =
      succeeded ? "reply callback entered the Tamrel delivery pipeline"
                : "reply callback failed: " + trim_ascii(result.stderr + result.stdout);
  const bool recorded = record_antigravity_callback_outcome(
      config, request_id, arguments, to, &identity, succeeded, detail, dispatch_token, message_id);
  // A journal failure changes only the exit code and leaves the output as it was. A send that had
  // already failed keeps its own code.
  if (succeeded && !recorded) result.exit_code = 1;
}

}  // namespace tamrel
