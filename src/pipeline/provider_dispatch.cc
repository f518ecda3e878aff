/*
 * Routes create, rename and send requests to the function of the provider that must carry them
 * out. One table holds a row of function pointers for each provider. Create and rename pick the
 * row by the request's provider name, while send picks it by the target's delivery binding once
 * the normalization contract has passed. The mailbox has no row and is handled before the table is
 * consulted. A replacement registered for a row's provider is tried before the row's own function,
 * and a request that finds no function gets a failed result.
 */
#include "pipeline/provider_dispatch.h"

#include <array>

#include "discovery/discovery_entries.h"
#include "foundation/text.h"
#include "pipeline/mailbox_delivery.h"
#include "pipeline/provider_edge_replacement.h"
#include "providers/antigravity/antigravity_cli_provider.h"
#include "providers/antigravity/antigravity_editor_create.h"
#include "providers/antigravity/antigravity_editor_send.h"
#include "providers/cli_agents/claude_code/claude_code_cli_provider.h"
#include "providers/cli_agents/copilot/copilot_cli_provider.h"
#include "providers/cli_agents/opencode_provider.h"
#include "providers/cli_agents/opencode_rename.h"
#include "providers/codex_cursor/codex_cli_send.h"
#include "providers/codex_cursor/codex_create.h"
#include "providers/codex_cursor/codex_desktop_send.h"
#include "providers/codex_cursor/codex_rename.h"
#include "providers/codex_cursor/cursor_bridge_command.h"
#include "providers/codex_cursor/cursor_cli_provider.h"
#include "providers/codex_cursor/cursor_create.h"
#include "providers/codex_cursor/cursor_rename.h"
#include "providers/vscode/vscode_copilot_edges.h"
#include "providers/vscode/vscode_native_edges.h"
#include "registry/agent_identity.h"
#include "registry/normalization_contract.h"
#include "remote/a2a_message_send.h"
#include "remote/remote_delivery.h"
#include "remote/remote_rename.h"

namespace tamrel {

namespace {

using CreateEdge = CreateResult (*)(const CreateRequest&);
using SendEdge = DeliveryResult (*)(const DeliveryRequest&);
using RenameEdge = RenameResult (*)(const RenameRequest&);

// One row per provider edge. An adapter that is not built yet leaves its slot empty and the
// dispatch answers for it as for an unknown provider.
struct ProviderEdgeRow {
  // Compared exactly, so it must be the lower-case key that find_provider_descriptor returns and
  // that delivery bindings carry after their prefix.
  const char* provider;
  CreateEdge create;
  SendEdge send;
  RenameEdge rename;
  // Rows that give no road get the default one, so only providers with special steps after create
  // need to name theirs.
  ProviderCreateRoad road = {};
};

// A detached worker finishes a create whose edge could not correlate it at once.
constexpr ProviderCreateRoad kCompletesInWorker = {.completes_in_worker = true};
// The chat takes its name by a rename after create, and is asked for its reply in plain words.
constexpr ProviderCreateRoad kRenamesAfterCreate = {.renames_after_create = true,
                                                    .asks_for_reply_in_plain_words = true};

// The table lives until the program ends, so pointers to its rows stay valid. Change the size
// together with the rows: too small does not compile, and too large leaves a row with a null
// provider, which find_edge_row would then compare. A null slot means the provider lacks that
// operation; a2a can only send, and remote can send and rename.
const std::array<ProviderEdgeRow, 13>& provider_edge_table() {
  static const std::array<ProviderEdgeRow, 13> table = {{
      {"codex", create_codex_provider, send_to_codex_provider, rename_codex_provider},
      {"codex_cli", create_codex_cli_provider, send_to_codex_cli_provider, rename_codex_provider},
      {"vscode_native", create_vscode_native_provider, send_to_vscode_native_provider,
       rename_vscode_native_provider},
      {"vscode_copilot_backed", create_vscode_copilot_backed_provider,
       send_to_vscode_copilot_backed_provider, rename_vscode_copilot_backed_provider},
      {"antigravity", create_antigravity_provider, send_antigravity_message,
       rename_antigravity_provider},
      {"antigravity_cli", create_antigravity_cli_agent, send_antigravity_cli_message,
       rename_antigravity_cli_provider, kCompletesInWorker},
      {"cursor", create_cursor_provider, send_to_cursor_provider, rename_cursor_provider},
      {"cursor_cli", create_cursor_cli_provider, send_to_cursor_cli_provider,
       rename_cursor_cli_provider},
      {"claude_code_cli", create_claude_code_cli_provider, send_claude_code_cli_message,
       rename_claude_code_cli_provider, kRenamesAfterCreate},
      {"copilot_cli", create_copilot_cli_provider, send_copilot_cli_message,
       rename_copilot_cli_provider},
      {"opencode_cli", create_opencode_cli_provider, send_opencode_cli_message,
       rename_opencode_cli_provider},
      {"a2a", nullptr, send_a2a_message, nullptr},
      {"remote", nullptr, send_remote_message, rename_remote_provider},
  }};
  return table;
}

// Returns null for a key without a row, which includes the empty key that send uses for a binding
// without the prefix. Callers have to test for it.
const ProviderEdgeRow* find_edge_row(const std::string& key) {
  for (const ProviderEdgeRow& row : provider_edge_table()) {
    if (key == row.provider) return &row;
  }
  return nullptr;
}

constexpr const char* kProviderEdgePrefix = "tamrel.provider-edge.v1:";
// Must equal the length of the prefix above, as it serves both to compare the prefix and to cut it
// off. A wrong count would shift the edge name, and no row would match.
constexpr std::size_t kProviderEdgePrefixBytes = 24;

}  // namespace

// The provider is repeated as the caller wrote it, not as the normalized key, so the answer
// matches the request. The method and error tell the cases apart; the evidence text is the same
// for all of them.
CreateResult unsupported_create_result(const CreateRequest& request, const std::string& method,
                                       const std::string& error) {
  CreateResult result;
  result.provider = request.provider;
  result.state = "failed";
  result.method_used = method;
  result.error = error;
  result.evidence = "provider create edge is not implemented in Tamrel yet";
  result.requested_name = request.requested_name;
  result.correlation_state = "unsupported";
  return result;
}

// Counterpart of the create result; here the provider comes from the target, since a rename
// addresses an existing chat.
RenameResult unsupported_rename_result(const RenameRequest& request, const std::string& method,
                                       const std::string& error) {
  RenameResult result;
  result.provider = request.target.provider;
  result.state = "failed";
  result.method_used = method;
  result.error = error;
  result.evidence = "provider rename edge is not implemented in Tamrel yet";
  return result;
}

// Also the starting point for a rejected binding in dispatch_provider_send, which keeps the
// provider and failed state and overwrites the other three fields.
DeliveryResult unknown_provider_send_result(const DeliveryRequest& request) {
  DeliveryResult result;
  result.provider = request.target.provider;
  result.state = "failed";
  result.method_used = "unknown_provider";
  result.evidence = "registry target provider did not match any Tamrel provider edge";
  result.error = "unknown provider '" + request.target.provider + "'";
  return result;
}

CreateResult dispatch_provider_create(const CreateRequest& request) {
  const std::string key = find_provider_descriptor(request.provider);
  if (key == "tamrel_mailbox") {
    return unsupported_create_result(
        request, "tamrel_mailbox_singleton",
        "Tamrel Mailbox is a built-in singleton endpoint and cannot be created");
  }
  // The remote row exists but its create slot is empty. Without this branch the answer would be
  // "unknown provider 'remote'", which hides the real reason.
  if (key == "remote") {
    return unsupported_create_result(request, "remote_provider_create_not_implemented",
                                     "remote create requires an explicit remote node and remote "
                                     "provider contract before it can be enabled");
  }
  const ProviderEdgeRow* row = find_edge_row(key);
  // A replacement needs a row but not a filled slot, so it can serve a create even for a2a. One
  // without a create function falls through to the row's own.
  if (auto* fake = row ? replaced_provider_edge(row->provider) : nullptr; fake && fake->create)
    return fake->create(request);
  if (row && row->create) return row->create(request);
  return unsupported_create_result(request, "unknown_provider_create",
                                   "unknown provider '" + request.provider + "'");
}

// Remote gets no special case here, unlike in create, because its row has a rename function. For
// a2a the slot is empty, so the request ends as "unknown provider 'a2a'".
RenameResult dispatch_provider_rename(const RenameRequest& request) {
  const std::string key = find_provider_descriptor(request.target.provider);
  if (key == "tamrel_mailbox") {
    return unsupported_rename_result(
        request, "tamrel_mailbox_reserved_name",
        "Tamrel Mailbox is a reserved built-in endpoint and cannot be renamed");
  }
  const ProviderEdgeRow* row = find_edge_row(key);
  if (auto* fake = row ? replaced_provider_edge(row->provider) : nullptr; fake && fake->rename)
    return fake->rename(request);
  if (row && row->rename) return row->rename(request);
  return unsupported_rename_result(request, "unknown_provider_rename",
                                   "unknown provider '" + request.target.provider + "'");
}

// Sends follow the delivery binding, so the provider name serves only to recognize the mailbox and
// to fill in failure results.
DeliveryResult dispatch_provider_send(const DeliveryRequest& request) {
  const std::string key = find_provider_descriptor(request.target.provider);
  // Has to come before the contract check and the binding lookup: the mailbox has no row in the
  // table, so no edge name could lead to it.
  if (key == "tamrel_mailbox") return deliver_to_mailbox(request);

  const NormalizationCheck check = check_normalization_contract(request.target);
  // Stops before any provider is called. The issues found go into the evidence, so the log can
  // show which part of the contract failed.
  if (!check.binding_valid) {
    DeliveryResult result = unknown_provider_send_result(request);
    result.method_used = "normalization_contract_rejected";
    result.error = "target delivery binding is not valid for its normalized provider";
    result.evidence = "normalization_issues=" + join_normalization_issues(check);
    return result;
  }
  // Trimming and lower-casing let " Tamrel.Provider-Edge.v1:Codex " pass as the prefix followed by
  // "codex", which is the spelling the table uses.
  const std::string binding = to_lower_ascii(trim_ascii(request.target.delivery_binding));
  std::string edge;
  // A binding that is just the prefix gives an empty edge, as does one without the prefix. Both
  // find no row and end in the unknown provider result.
  if (binding.size() >= kProviderEdgePrefixBytes &&
      binding.compare(0, kProviderEdgePrefixBytes, kProviderEdgePrefix) == 0) {
    edge = binding.substr(kProviderEdgePrefixBytes);
  }
  const ProviderEdgeRow* row = find_edge_row(edge);
  if (auto* fake = row ? replaced_provider_edge(row->provider) : nullptr; fake && fake->send)
    return fake->send(request);
  if (row && row->send) return row->send(request);
  return unknown_provider_send_result(request);
}

// Discovery does not run here but on each call of the returned function, so every call lists the
// sessions afresh. A provider without a discovery entry gets a lister that returns an empty list,
// which spares callers a null check.
ProviderSessionLister discovered_sessions_lister(const std::string& provider) {
  const DiscoveryEntry* entry = find_discovery_entry(find_provider_descriptor(provider));
  if (!entry) return [] { return std::vector<ProviderSession>(); };
  // Copies the run function into the lambda, so the lister does not depend on the entry pointer
  // after this call returns.
  return [run = entry->run] {
    std::vector<ProviderSession> sessions;
    for (const DiscoveredAgent& row : run("").rows)
      sessions.push_back({row.provider_session_id, row.display_name});
    return sessions;
  };
}

// Asks the table alone, so a replacement edge does not change the answer. It is false for a2a and
// remote, whose slots are empty, and for the mailbox, which has no row.
bool provider_supports_create(const std::string& provider) {
  const ProviderEdgeRow* row = find_edge_row(find_provider_descriptor(provider));
  return row != nullptr && row->create != nullptr;
}

// An unknown provider gets the default road rather than an error; whether it can create at all is
// for provider_supports_create to say.
ProviderCreateRoad provider_create_road(const std::string& provider) {
  const ProviderEdgeRow* row = find_edge_row(find_provider_descriptor(provider));
  return row == nullptr ? ProviderCreateRoad{} : row->road;
}

// Keys come in table order and leave out the mailbox. Providers with empty slots are included, so
// a key here does not promise that every operation works.
std::vector<std::string> provider_edge_keys() {
  std::vector<std::string> keys;
  for (const ProviderEdgeRow& row : provider_edge_table()) keys.emplace_back(row.provider);
  return keys;
}

// A program argument ends at its first NUL byte, so a body sent this way could arrive cut short.
// The names are listed by hand and compared without find_provider_descriptor: an edge that starts
// or stops passing the body as an argument must be changed here too.
bool provider_send_passes_body_as_argument(const std::string& provider) {
  const std::string name = to_lower_ascii(trim_ascii(provider));
  return name == "cursor_cli" || name == "antigravity_cli";
}

}  // namespace tamrel
