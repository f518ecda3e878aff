// Caller resolution for Codex, VS Code (native and Copilot-backed) and any other host whose
// chats are named by ids that need a look into the provider's state.
#include <optional>
#include <vector>

#include "foundation/arguments.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "mcp/caller_identity.h"
#include "mcp/provider_state.h"
#include "mcp/session_keys.h"
#include "mcp/tools.h"
#include "providers/created_session_claims.h"
#include "registry/agent_identity.h"
#include "registry/registry_transaction.h"

namespace tamrel {
namespace {

// An absent thread is not an exec thread. Surrounding blanks and letter case in the stored source
// do not matter, so " Exec " counts and "vscode" does not.
bool is_exec_thread(const std::optional<CodexThreadState>& thread) {
  return thread && to_lower_ascii(trim_ascii(thread->source)) == "exec";
}

// The thread's Codex CLI row when the registry holds one, before any other row of that id: a
// registry may still hold a desktop row of the same thread beside it.
std::optional<AgentRecord> find_codex_agent(const std::string& thread_id) {
  const std::string wanted = trim_ascii(thread_id);
  // A blank id has to stop here: it would otherwise equal the trimmed session id of an enabled row
  // that has none, and the caller would be taken for that agent.
  if (wanted.empty()) return std::nullopt;
  try {
    std::optional<AgentRecord> first;
    for (const AgentRecord& row : load_agents(Registry(agents_registry_path()))) {
      if (!row.enabled || trim_ascii(row.provider_session_id) != wanted) continue;
      // A Codex CLI row ends the scan at once, while a row of another provider is only remembered.
      // With an enabled "codex" row for "T" followed by a "codex_cli" row for "T", the second is
      // returned; with the "codex" row alone, that one is.
      if (canonical_provider_name(row.provider) == "codex_cli") return row;
      if (!first) first = row;
    }
    return first;
  } catch (...) {
    // An unreadable registry holds no match.
    return std::nullopt;
  }
}

// The caller is the Codex CLI thread `session_id`.
void set_codex_cli_sender(McpCallerIdentity& identity, const std::string& session_id,
                          const std::string& turn_id, std::string name, std::string source) {
  identity.sender_provider = "codex_cli";
  identity.host_kind = "codex";
  identity.host_label = "Codex CLI";
  identity.session_label = "Thread";
  identity.sender_session_id = session_id;
  identity.sender_key = session_id;
  identity.sender_address = session_id;
  identity.turn_id = turn_id;
  identity.sender_name = std::move(name);
  identity.identity_source = std::move(source);
}

}  // namespace

// The order of the branches is the precedence: a native VS Code chat, a registered Codex CLI
// thread, a thread held by a running create, an exec thread, and last the plain id from the call.
// The first match fills the record and returns. The last branch sets no provider or host fields,
// so these keep what the caller of this function put there.
void resolve_default_caller_identity(McpCallerIdentity& identity, const McpMetaMap& meta,
                                     std::string_view meta_text, const McpHostConfig& config) {
  // Only an object gives members: a string or array under this name is ignored.
  const McpMetaMap turn_meta =
      mcp_meta_map(json_string_member_or_empty(meta_text, "x-codex-turn-metadata"));
  const std::string raw_conversation = meta_value(meta, "vscode.conversationId");
  const std::string conversation_id = parse_vscode_native_session_id(raw_conversation);
  // When several members are present the earliest non-blank one wins, and the turn metadata is
  // asked last: "threadId" of "T" beside a turn "thread_id" of "E" gives "T".
  const std::string thread_text = first_non_empty_trimmed(
      {meta_value(meta, "threadId"), meta_value(meta, "sessionId"), meta_value(meta, "session_id"),
       meta_value(meta, "vscode.conversationId"), meta_value(meta, "conversationId"),
       meta_value(meta, "conversation_id"), meta_value(meta, "vscode.sessionId"),
       meta_value(meta, "vscode.chatSessionResource"), meta_value(meta, "chatId"),
       meta_value(meta, "chat_id"), meta_value(turn_meta, "thread_id"),
       meta_value(turn_meta, "session_id")});
  const std::string names_from_meta =
      first_non_empty_trimmed({meta_value(meta, "senderName"), meta_value(meta, "sender_name"),
                               meta_value(meta, "agentName"), meta_value(meta, "agent_name")});

  // This lookup runs before the host is looked at, so a stored chat is recognized even when the
  // server is configured for Codex or Copilot. The conversation id goes first because
  // `thread_text` may hold a "threadId" or "sessionId" instead.
  const std::optional<VsCodeNativeChatSession> chat =
      find_vscode_native_chat_session(first_non_empty_trimmed({raw_conversation, thread_text}));
  std::string vscode_key;
  if (chat) {
    vscode_key = chat->session_key;
  } else if (!conversation_id.empty()) {
    // Only "vscode.conversationId" is enough without a stored chat. A bare "sessionId" can just as
    // well name a Copilot session or a Codex thread, so it goes on to the branches below.
    vscode_key = "vscode_native:session:" + conversation_id;
  }
  if (!vscode_key.empty()) {
    identity.sender_provider = "vscode_native";
    identity.host_kind = "vscode";
    identity.host_label = "VS Code";
    identity.session_label = "Session";
    identity.sender_session_id = vscode_key;
    identity.sender_key = vscode_key;
    // The address is the bare id, while the key and session id above carry the
    // "vscode_native:session:" prefix.
    identity.sender_address = chat ? chat->session_id : conversation_id;
    identity.sender_name =
        first_non_empty_trimmed({names_from_meta, chat ? chat->custom_title : ""});
    identity.identity_source = chat ? "mcp_call_meta+vscode_native_chat_session_storage"
                                    : "mcp_call_meta+vscode_native_conversation_id";
    return;
  }

  std::optional<CopilotSessionState> copilot;
  std::string candidate_key = thread_text;
  if (config.host_kind == "vscode-copilot") {
    // The state found may belong to another session than the one the call names, so the key is
    // built from the call's own id. The state gives only the name and, when the call has no id,
    // the key.
    copilot = find_copilot_session_state(thread_text);
    candidate_key = copilot_cli_session_key(thread_text);
  }

  std::optional<CodexThreadState> thread;
  std::optional<AgentRecord> agent;
  // For other hosts both lookups are skipped and stay empty, which also turns off the registry and
  // exec branches below.
  if (config.host_kind == "codex" || config.provider == "codex" || config.provider == "codex_cli") {
    thread = find_codex_thread_state(thread_text);
    agent = find_codex_agent(thread_text);
  }

  const std::string turn_id = first_non_empty_trimmed(
      {meta_value(meta, "turnId"), meta_value(meta, "turn_id"), meta_value(turn_meta, "turn_id")});

  // The row found may be a desktop one, which must not make the caller a Codex CLI thread, so the
  // provider is checked again here. An exec thread changes only the recorded source and offers its
  // title as the last choice of name.
  if (agent && to_lower_ascii(trim_ascii(agent->provider)) == "codex_cli") {
    set_codex_cli_sender(identity, trim_ascii(agent->provider_session_id), turn_id,
                         first_non_empty_trimmed(
                             {names_from_meta, agent->display_name, thread ? thread->title : ""}),
                         is_exec_thread(thread)
                             ? "mcp_call_meta+codex_exec_sqlite_thread+tamrel_registry_codex_cli"
                             : "mcp_call_meta+tamrel_registry_codex_cli");
    return;
  }
  // A thread that a command-line create is starting is that create's, though its row is not
  // enrolled yet: registered now under the name the create asked for, it becomes the same row.
  if (config.host_kind == "codex" || config.provider == "codex" || config.provider == "codex_cli") {
    const std::optional<CreatedSessionClaimRecord> claim = find_created_session_claim(thread_text);
    if (claim && claim->provider == "codex_cli") {
      set_codex_cli_sender(identity, claim->session_id, turn_id,
                           first_non_empty_trimmed({names_from_meta, claim->requested_name}),
                           "mcp_call_meta+tamrel_create_in_flight_codex_cli");
      return;
    }
  }
  // This comes after the claim, so a thread that a create holds is named as requested and not by
  // its database title.
  if (is_exec_thread(thread)) {
    set_codex_cli_sender(identity, thread->id, turn_id,
                         first_non_empty_trimmed({names_from_meta, thread->title}),
                         "mcp_call_meta+codex_exec_sqlite_thread");
    return;
  }

  // The call's id wins over the session state. Without one on a Copilot host, the state's key
  // fills this field and, through the fallback two lines below, the address too.
  identity.sender_session_id =
      first_non_empty_trimmed({candidate_key, copilot ? copilot->session_key : ""});
  identity.sender_key = identity.sender_session_id;
  identity.sender_address = first_non_empty_trimmed({thread_text, identity.sender_session_id});
  identity.turn_id = turn_id;
  identity.sender_name = first_non_empty_trimmed({names_from_meta, copilot ? copilot->name : ""});
  // With no metadata and no Copilot state the source keeps its earlier value, so such a call can
  // still be reported as "missing".
  if (!meta.empty()) {
    identity.identity_source =
        copilot ? "mcp_call_meta+vscode_copilot_cli_session_state" : "mcp_call_meta";
  } else if (copilot) {
    identity.identity_source = "vscode_copilot_cli_session_state";
  }
}

}  // namespace tamrel
