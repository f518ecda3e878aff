/*
 * Builds the record of host, provider, session and sender from environment variables first and
 * command options second, so an option overrides its variable. Host and provider words are
 * normalized before they are compared, since the lookup tables match exact spellings. The provider
 * is derived from the host when none is given, and an operation id survives only when both point
 * to Antigravity.
 */
#include "mcp/host_config.h"

#include <cstdlib>
#include <map>

#include "foundation/arguments.h"
#include "foundation/text.h"
#include "registry/agent_identity.h"

namespace tamrel {
namespace {

std::string replace_all(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

}  // namespace

// Trims, lowercases and turns underscores and spaces into hyphens before the aliases are tested: "
// VS Code " becomes "vs-code" and then "vscode". Blank text gives "generic", so the result is
// never empty.
std::string normalize_mcp_host_word(std::string_view text) {
  std::string word =
      replace_all(replace_all(to_lower_ascii(trim_ascii(std::string(text))), '_', '-'), ' ', '-');
  if (word == "vs-code") return "vscode";
  if (word == "google-antigravity") return "antigravity";
  if (word.empty()) return "generic";
  return word;
}

std::string normalize_mcp_provider_word(std::string_view text) {
  if (text.empty()) return "generic";
  return find_provider_descriptor(std::string(text));
}

std::string provider_for_mcp_host(std::string_view host) {
  static const std::map<std::string_view, std::string_view> kProviders = {
      {"codex", "codex"},
      {"vscode", "vscode_native"},
      {"vscode-copilot", "vscode_copilot_backed"},
      {"copilot-cli", "copilot_cli"},
      {"opencode-cli", "opencode_cli"},
      {"cursor-cli", "cursor_cli"},
      {"antigravity-cli", "antigravity_cli"},
      {"antigravity", "antigravity"},
      {"cursor", "cursor"},
      {"claude-code-cli", "claude_code_cli"},
      {"", "generic"},
  };
  // A host outside the table is its own provider: "my-editor" maps to "my-editor", and "generic"
  // stays "generic".
  const auto it = kProviders.find(host);
  return std::string(it == kProviders.end() ? host : it->second);
}

std::string host_label_for(std::string_view host_kind) {
  static const std::map<std::string_view, std::string_view> kLabels = {
      {"codex", "Codex"},
      {"vscode", "VS Code"},
      {"vscode-copilot", "VS Code Copilot"},
      {"copilot-cli", "Copilot CLI"},
      {"opencode-cli", "OpenCode CLI"},
      {"cursor-cli", "Cursor CLI"},
      {"antigravity-cli", "Antigravity CLI"},
      {"antigravity", "Antigravity"},
      {"cursor", "Cursor"},
      {"claude-code-cli", "Claude Code CLI"},
  };
  const auto it = kLabels.find(host_kind);
  return std::string(it == kLabels.end() ? "Current host" : it->second);
}

std::string session_label_for(std::string_view host_kind) {
  if (host_kind == "codex") return "Thread";
  if (host_kind == "antigravity" || host_kind == "antigravity-cli") return "Conversation";
  if (host_kind == "cursor") return "Composer";
  return "Session";
}

McpHostConfig resolve_mcp_host_config(const std::vector<std::string>& args) {
  McpHostConfig config;
  config.host_kind = normalize_mcp_host_word(getenv_trimmed("TAMREL_MCP_HOST"));
  // A blank or "generic" variable means codex here, but a later --host generic is kept as
  // "generic".
  if (config.host_kind == "generic") config.host_kind = "codex";
  config.provider = normalize_mcp_provider_word(getenv_trimmed("TAMREL_MCP_PROVIDER"));
  // Derived before the options are read, so --host alone leaves this provider in place: with
  // TAMREL_MCP_HOST=cursor, --host opencode-cli still gives provider "cursor".
  if (config.provider == "generic") config.provider = provider_for_mcp_host(config.host_kind);
  config.provider_session_id = getenv_trimmed("TAMREL_PROVIDER_SESSION_ID");
  config.sender_name = getenv_trimmed("TAMREL_SENDER_NAME");
  config.operation_id = getenv_trimmed("TAMREL_AGY_OPERATION_ID");
  config.ready_file = getenv_trimmed("TAMREL_MCP_READY_FILE");
  config.copilot_agent_session_id = getenv_trimmed("COPILOT_AGENT_SESSION_ID");
  config.claude_code_session_id = getenv_trimmed("CLAUDE_CODE_SESSION_ID");

  // Each entry is examined once as a possible option name; a name in last place has no value.
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    // The value is not skipped afterwards, so it is also tried as a name: --sender-name --host
    // cursor sets the sender name to "--host" and the host to "cursor". A repeated option keeps
    // its last value.
    const std::string& value = args[i + 1];
    if (args[i] == "--host") {
      config.host_kind = normalize_mcp_host_word(value);
    } else if (args[i] == "--provider") {
      config.provider = normalize_mcp_provider_word(value);
    } else if (args[i] == "--provider-session-id") {
      config.provider_session_id = trim_ascii(value);
    } else if (args[i] == "--sender-name") {
      config.sender_name = trim_ascii(value);
    }
  }
  // The provider is "generic" here only if a --provider option made it so; the lookup now uses the
  // final host, so --host vscode-copilot yields "vscode_copilot_backed".
  if (config.provider == "generic") config.provider = provider_for_mcp_host(config.host_kind);

  if (!config.operation_id.empty()) {
    const bool antigravity_host =
        config.host_kind == "antigravity" || config.host_kind == "antigravity-cli";
    const bool antigravity_provider =
        config.provider == "antigravity" || config.provider == "antigravity_cli";
    if (antigravity_host && antigravity_provider) {
      // Either Antigravity spelling is narrowed to the CLI one in both fields, so a kept operation
      // id goes with that pair.
      config.host_kind = "antigravity-cli";
      config.provider = "antigravity_cli";
    } else {
      config.operation_id.clear();
    }
  }
  return config;
}

}  // namespace tamrel
