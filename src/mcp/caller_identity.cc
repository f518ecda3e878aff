/*
 * Works out who is calling an MCP tool from the call's "_meta", the host configuration and, for
 * some hosts, the agent registry or Copilot's session state. The call's "_meta" is merged with the
 * one inside the arguments, turned into a string map and handed to the first table entry that
 * matches the configured host kind or provider; that entry says which keys hold the id, how to
 * parse it and how to label the result. Hosts outside the table go to the default resolver. For a
 * table host a missing id is not an error: the identity comes back with a reason and the expected
 * key instead of a session id.
 */
#include "mcp/caller_identity.h"

#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "foundation/arguments.h"
#include "foundation/json_text.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "mcp/session_keys.h"
#include "mcp/tools.h"
#include "providers/cli_agents/copilot/copilot_cli_session.h"
#include "registry/registry_transaction.h"

namespace tamrel {
namespace {

using Parser = std::string (*)(std::string_view);

// The rules for one host. id_keys is in order of preference, and the first key with a non-blank
// value supplies the text to parse. An empty result from parser means that there is no usable id.
// key_prefix is put before the parsed id to form the session id, which is also what the registry
// is searched for.
struct ProviderBranch {
  std::string_view host_kind;
  std::string_view provider;
  std::vector<std::string_view> id_keys;
  Parser parser;
  std::string_view host_label;
  std::string_view session_label;
  std::string_view key_prefix;
  std::string_view missing_reason;
  std::string_view expected_meta_key;
  // Empty for the branches whose fallback name is not "<label> " + the id's first 8 characters.
  std::string_view fallback_name_label;
  std::string_view success_source;
};

// Built once, on first use. Every entry except "antigravity" also accepts the bare sessionId and
// session_id, placed after the host's own keys so that a specific key wins. is_identity_meta_key
// reads the same lists, so a key added here is also kept in raw_meta.
const std::vector<ProviderBranch>& provider_branches() {
  static const std::vector<ProviderBranch> kBranches = {
      {"antigravity-cli",
       "antigravity_cli",
       {"antigravity.google/conversation_id", "antigravity.google/conversationId",
        "antigravity.conversation_id", "antigravity.conversationId", "sessionId", "session_id"},
       parse_antigravity_conversation_id,
       "Antigravity CLI",
       "Conversation",
       "antigravity_cli:conversation:",
       "missing_antigravity_cli_conversation_id",
       "antigravity.google/conversation_id",
       "Antigravity CLI",
       "mcp_call_meta+antigravity_cli_conversation_id"},
      {"antigravity",
       "antigravity",
       {"antigravity.google/conversation_id", "antigravity.google/conversationId",
        "antigravity.conversation_id", "antigravity.conversationId"},
       parse_antigravity_conversation_id,
       "Antigravity",
       "Conversation",
       "antigravity:cascade:",
       "missing_antigravity_conversation_id",
       "antigravity.google/conversation_id",
       "",
       "mcp_call_meta+antigravity_conversation_id"},
      {"cursor-cli",
       "cursor_cli",
       {"cursor.sessionId", "cursor.session_id", "cursor.cli.sessionId", "cursor-cli.sessionId",
        "sessionId", "session_id"},
       parse_cursor_cli_session_id,
       "Cursor CLI",
       "Session",
       "cursor_cli:session:",
       "missing_cursor_cli_session_id",
       "cursor.sessionId",
       "Cursor CLI",
       "mcp_call_meta+cursor_cli_session_id"},
      {"cursor",
       "cursor",
       {"cursor.composerId", "cursor.composer_id", "cursor/composerId", "cursor/composer_id",
        "cursor.conversationId", "cursor.conversation_id", "cursor/conversationId",
        "cursor/conversation_id", "composerId", "composer_id", "conversationId", "conversation_id",
        "sessionId", "session_id"},
       parse_cursor_composer_id,
       "Cursor",
       "Composer",
       "cursor:composer:",
       "missing_cursor_composer_id",
       "cursor.composerId",
       "",
       "mcp_call_meta+cursor_composer_id"},
      {"claude-code-cli",
       "claude_code_cli",
       {"claude.sessionId", "claude.session_id", "claudeCode.sessionId", "claudeCode.session_id",
        "sessionId", "session_id"},
       parse_claude_code_session_id,
       "Claude Code CLI",
       "Session",
       "claude_code_cli:session:",
       "missing_claude_code_cli_session_id",
       "claude.sessionId",
       "Claude Code CLI",
       "mcp_call_meta+claude_code_cli_session_id"},
      {"copilot-cli",
       "copilot_cli",
       {"copilot.sessionId", "copilot.session_id", "github.copilot/sessionId", "sessionId",
        "session_id"},
       parse_copilot_session_id,
       "Copilot CLI",
       "Session",
       "copilot_cli:session:",
       "missing_copilot_cli_session_id",
       "copilot.sessionId",
       "Copilot CLI",
       "mcp_call_meta+copilot_cli_session_id"},
      {"opencode-cli",
       "opencode_cli",
       {"opencode.sessionId", "opencode.sessionID", "opencode.session_id", "sessionID", "sessionId",
        "session_id"},
       parse_opencode_session_id,
       "OpenCode CLI",
       "Session",
       "opencode_cli:session:",
       "missing_opencode_cli_session_id",
       "opencode.sessionId",
       "OpenCode CLI",
       "mcp_call_meta+opencode_cli_session_id"},
  };
  return kBranches;
}

// An explicit sender name goes before an agent name, each in two spellings.
std::string meta_name(const McpMetaMap& meta) {
  return first_non_empty_trimmed({meta_value(meta, "senderName"), meta_value(meta, "sender_name"),
                                  meta_value(meta, "agentName"), meta_value(meta, "agent_name")});
}

// Fills the identity in place. The provider, host and labels are set before the id is judged, so a
// caller without an id is still labelled; with an id, the session fields, the name and the source
// follow.
void resolve_provider_branch(McpCallerIdentity& identity, const ProviderBranch& branch,
                             const McpMetaMap& meta, const McpHostConfig& config) {
  const bool claude = branch.provider == "claude_code_cli";
  std::vector<std::string> raw_candidates;
  for (std::string_view key : branch.id_keys) raw_candidates.push_back(meta_value(meta, key));
  // Kept apart from raw_id so that the end of the function can tell an id found in the metadata
  // from one that the configuration supplied.
  const std::string meta_raw_id = first_non_empty_trimmed(raw_candidates);
  if (claude) {
    // Claude Code names its session in the environment of the server it starts, after any
    // session this server was started for.
    raw_candidates.push_back(config.provider_session_id);
    raw_candidates.push_back(config.claude_code_session_id);
  }
  // Only the first non-blank candidate reaches the parser. If the parser returns nothing for it,
  // later candidates are not tried and the id counts as missing.
  const std::string raw_id = first_non_empty_trimmed(raw_candidates);
  const std::string id = branch.parser(raw_id);

  identity.sender_provider = branch.provider;
  identity.host_kind = branch.host_kind;
  identity.host_label = branch.host_label;
  identity.session_label = branch.session_label;

  if (id.empty()) {
    // "missing" is reported only for an empty map; metadata that lacks an id still counts as the
    // source that was read. The "antigravity" branch reports the metadata in both cases.
    identity.identity_source =
        meta.empty() && branch.provider != "antigravity" ? "missing" : "mcp_call_meta";
    identity.missing_reason = branch.missing_reason;
    identity.expected_meta_key = branch.expected_meta_key;
    return;
  }
  // For a Cursor composer id X the session id and key become "cursor:composer:X", while the
  // address stays the bare X. These are set before the name is chosen, because
  // has_usable_sender_name compares a name with both forms.
  identity.sender_session_id = std::string(branch.key_prefix) + id;
  identity.sender_key = identity.sender_session_id;
  identity.sender_address = id;

  // Cursor gets no made-up name: the metadata is asked first, then the registry, and a result that
  // only repeats an id is cleared. The name may therefore stay empty.
  if (branch.provider == "cursor") {
    const std::string from_meta = meta_name(meta);
    std::string from_registry;
    if (auto agent = find_agent_by_provider_session_id(identity.sender_session_id)) {
      from_registry = trim_ascii(agent->display_name);
    }
    identity.sender_name = first_non_empty_trimmed({from_meta, from_registry});
    if (!has_usable_sender_name(identity)) identity.sender_name.clear();
    // The registry is credited only when the metadata gave no name and the registry's name
    // survived the check above.
    identity.identity_source = from_meta.empty() && !identity.sender_name.empty()
                                   ? "mcp_call_meta+cursor_composer_id+tamrel_registry_title"
                                   : "mcp_call_meta+cursor_composer_id";
    return;
  }

  // The order in this list is the order of preference; the sources added below count only when the
  // earlier ones are blank.
  std::vector<std::string> names = {meta_value(meta, "senderName"), meta_value(meta, "sender_name"),
                                    meta_value(meta, "agentName"), meta_value(meta, "agent_name")};
  if (claude) names.push_back(config.sender_name);
  if (branch.provider == "copilot_cli") {
    // The registered agent's name, else the name Copilot keeps for the session: a create's
    // first turn runs before its row exists.
    const auto usable = [&identity](std::string name) {
      // The check compares the name with the session id and address, so each candidate is tried in
      // a copy of the identity. An unusable one becomes empty text, which the final selection
      // passes over.
      McpCallerIdentity named = identity;
      named.sender_name = trim_ascii(name);
      return has_usable_sender_name(named) ? named.sender_name : std::string();
    };
    if (auto agent = find_agent_by_provider_session_id(identity.sender_session_id)) {
      names.push_back(usable(agent->display_name));
    }
    names.push_back(usable(wait_for_copilot_session_state(id, {1, {}}).workspace_name));
  }
  if (!branch.fallback_name_label.empty()) {
    // The last resort, for example "Cursor CLI 1b4e28ba" for an id that begins with 1b4e28ba-. It
    // ensures that a branch with a label does not end without a name; substr also accepts an id
    // shorter than 8 characters.
    names.push_back(std::string(branch.fallback_name_label) + " " + id.substr(0, 8));
  }
  identity.sender_name = first_non_empty_trimmed(names);
  identity.identity_source = branch.success_source;
  // A difference from the metadata's value means that the configuration supplied the id.
  // provider_session_id is tested first because it was also the earlier candidate, so it gets the
  // credit when both settings hold the same id.
  if (claude && raw_id != meta_raw_id) {
    identity.identity_source = raw_id == config.provider_session_id
                                   ? "mcp_config+claude_code_cli_session_id"
                                   : "claude_code_session_id+claude_code_cli_session_id";
  }
}

// The members resolve_default_caller_identity reads, besides the branches' id members.
constexpr std::string_view kDefaultIdentityMetaKeys[] = {
    "threadId",       "sessionId",       "session_id",       "vscode.conversationId",
    "conversationId", "conversation_id", "vscode.sessionId", "vscode.chatSessionResource",
    "chatId",         "chat_id",         "turnId",           "turn_id",
    "senderName",     "sender_name",     "agentName",        "agent_name"};
constexpr std::string_view kTurnMetadataKey = "x-codex-turn-metadata";
// The only members kept from the turn metadata object; identity_members_of_meta drops its other
// members.
constexpr std::string_view kTurnMetadataMembers[] = {"thread_id", "session_id", "turn_id"};

// Looks through the id keys of every branch, not just the configured host's, so another host's id
// key is kept as well.
bool is_identity_meta_key(std::string_view key) {
  for (std::string_view known : kDefaultIdentityMetaKeys) {
    if (key == known) return true;
  }
  for (const ProviderBranch& branch : provider_branches()) {
    for (std::string_view known : branch.id_keys) {
      if (key == known) return true;
    }
  }
  return false;
}

// The real Copilot CLI sends a "_meta" of the call that holds only a progress token and names its
// session in COPILOT_AGENT_SESSION_ID instead. That id counts when the call's own "_meta" names no
// session, before any "_meta" inside the arguments (which the model writes), and only when it is
// a UUID that names an existing session folder. The call's "_meta" with the id, else nullopt.
std::optional<McpMetaMap> copilot_meta_from_host(const ProviderBranch& branch,
                                                 std::string_view params,
                                                 const McpHostConfig& config) {
  // Read afresh from the params because the map built by resolve_mcp_caller_identity already has
  // the arguments' members merged in, and the two origins can no longer be told apart there.
  McpMetaMap call_meta = mcp_meta_map(json_string_member_or_empty(params, "_meta"));
  for (std::string_view key : branch.id_keys) {
    // The value is parsed, not just tested for presence, so malformed text under one of these keys
    // does not keep the host's id out.
    if (!branch.parser(meta_value(call_meta, key)).empty()) return std::nullopt;
  }
  const std::string id = config.copilot_agent_session_id;
  if (!is_uuid_text(id) || copilot_session_state_directory(id).empty()) return std::nullopt;
  // This is the branch's first id key, so the id is picked ahead of any malformed value left under
  // a later key, and it replaces one stored under this key.
  call_meta["copilot.sessionId"] = id;
  return call_meta;
}

}  // namespace

// Reduces the metadata to the members that identify a caller. Kept values retain their JSON types,
// unlike the string map used for lookups. Input that does not parse as an object gives "{}".
std::string identity_members_of_meta(std::string_view meta) {
  const std::optional<nlohmann::json> parsed = parse_untrusted_json(meta);
  nlohmann::json kept = nlohmann::json::object();
  if (!parsed || !parsed->is_object()) return kept.dump();
  for (const auto& [key, value] : parsed->items()) {
    if (is_identity_meta_key(key)) {
      kept[key] = value;
    } else if (key == kTurnMetadataKey && value.is_object()) {
      // Rebuilt member by member, so {"turn_id": "t1", "other": 1} is kept as {"turn_id": "t1"}.
      // If none of the known members is present, an empty object stays under the key; a value that
      // is not an object is dropped altogether.
      nlohmann::json turn = nlohmann::json::object();
      for (std::string_view member : kTurnMetadataMembers) {
        auto found = value.find(member);
        if (found != value.end()) turn[std::string(member)] = *found;
      }
      kept[key] = std::move(turn);
    }
  }
  return kept.dump();
}

std::string extract_mcp_call_meta(std::string_view params) {
  // The text "null" is treated like an absent member.
  const auto usable = [](const std::string& text) { return !text.empty() && text != "null"; };
  std::string meta = trim_ascii(json_string_member_or_empty(params, "_meta"));
  std::string argument_meta = trim_ascii(
      json_string_member_or_empty(json_string_member_or_empty(params, "arguments"), "_meta"));
  // Clients send a "_meta" of their own (a progress token) while the host's plug-in stamps the
  // identity into the arguments' "_meta": a member the first lacks comes from the second.
  const std::optional<nlohmann::json> outer = parse_untrusted_json(meta);
  const std::optional<nlohmann::json> inner = parse_untrusted_json(argument_meta);
  if (outer && outer->is_object() && inner && inner->is_object()) {
    // The call's own members win. An outer {"progressToken": 1} and an inner {"progressToken": 2,
    // "sessionId": "s"} give progressToken 1 and sessionId "s". The merge is one level deep: an
    // object present in both is taken whole from the outer one.
    nlohmann::json merged = *outer;
    for (const auto& [key, value] : inner->items()) {
      if (!merged.contains(key)) merged[key] = value;
    }
    return merged.dump();
  }
  // Without two objects to merge, one text is returned whole, the call's own first. The final "{}"
  // gives callers an empty object to parse when neither is usable.
  if (usable(meta)) return meta;
  if (usable(argument_meta)) return argument_meta;
  return "{}";
}

McpMetaMap mcp_meta_map(std::string_view meta) {
  return json_object_to_string_map(meta);
}

// A missing key and a blank value both give empty text, so callers need only one test.
std::string meta_value(const McpMetaMap& meta, std::string_view name) {
  const auto it = meta.find(std::string(name));
  return it == meta.end() ? std::string() : trim_ascii(it->second);
}

// A name that merely repeats the session id or the address, or that looks like a session key,
// tells a reader nothing more than the id does and counts as no name.
bool has_usable_sender_name(const McpCallerIdentity& identity) {
  const std::string name = trim_ascii(identity.sender_name);
  return !name.empty() && name != trim_ascii(identity.sender_session_id) &&
         name != trim_ascii(identity.sender_address) && !looks_like_provider_session_key(name);
}

// Returns the first enabled agent in load order whose trimmed session id equals the trimmed
// argument; disabled agents are passed over.
std::optional<AgentRecord> find_agent_by_provider_session_id(std::string_view session_id) {
  const std::string wanted = trim_ascii(std::string(session_id));
  // Without this return, a blank id would match the first enabled agent that has no session id.
  if (wanted.empty()) return std::nullopt;
  try {
    Registry registry(agents_registry_path());
    for (const AgentRecord& agent : load_agents(registry)) {
      if (agent.enabled && trim_ascii(agent.provider_session_id) == wanted) return agent;
    }
  } catch (...) {
    // An unreadable registry holds no match.
  }
  return std::nullopt;
}

// The identity starts with the configured provider and host. A matching table entry overwrites
// these with its own values, while the default resolver receives them as its starting point.
McpCallerIdentity resolve_mcp_caller_identity(const McpHostConfig& config,
                                              std::string_view params) {
  const std::string meta_text = extract_mcp_call_meta(params);
  const McpMetaMap meta = mcp_meta_map(meta_text);
  McpCallerIdentity identity;
  identity.sender_provider = config.provider;
  identity.host_kind = config.host_kind;
  identity.host_label = host_label_for(config.host_kind);
  identity.session_label = session_label_for(config.host_kind);
  // Taken from the merged text before any branch runs, so an id that comes from Copilot's
  // environment does not show up in raw_meta.
  identity.raw_meta = identity_members_of_meta(meta_text);

  for (const ProviderBranch& branch : provider_branches()) {
    // Either field is enough, and the first match in table order ends the search.
    if (config.host_kind == branch.host_kind || config.provider == branch.provider) {
      if (branch.provider == "copilot_cli") {
        if (auto from_host = copilot_meta_from_host(branch, params, config)) {
          // This map holds the call's own "_meta" plus the id, so a senderName given only inside
          // the arguments takes no part in naming the caller here.
          resolve_provider_branch(identity, branch, *from_host, config);
          // Replaces the source that the branch has just set: the id was handed over as if it were
          // a metadata member and would otherwise be credited to the metadata. It is replaced even
          // when the branch finds no usable id.
          identity.identity_source = "copilot_agent_session_id+copilot_cli_session_state";
          return identity;
        }
      }
      resolve_provider_branch(identity, branch, meta, config);
      return identity;
    }
  }
  resolve_default_caller_identity(identity, meta, meta_text, config);
  return identity;
}

}  // namespace tamrel
