// The create tool and the registration of a calling chat as an addressable sender.
#include <stdexcept>
#include <vector>

#include "foundation/text.h"
#include "mcp/request.h"
#include "mcp/tool_arguments.h"
#include "mcp/tools.h"

namespace tamrel {

// An empty missing_reason gives the general wording; any other value only selects the message
// naming the expected metadata key and is not itself quoted.
std::string no_session_refusal_message(const McpCallerIdentity& identity, std::string_view action) {
  if (identity.missing_reason.empty()) {
    return identity.host_label + " did not provide usable session ID metadata; refusing to " +
           std::string(action) + ".";
  }
  return identity.host_label + " MCP metadata did not include " + identity.expected_meta_key +
         "; refusing to " + std::string(action) + ".";
}

// An identity with no session id, or with a name that trims to nothing, yields a default result,
// whose exit code 0 lets the caller carry on as if registration had succeeded. Without a usable
// sender name the session id serves as the name.
CliRunResult register_mcp_sender(const McpCallerIdentity& identity) {
  if (identity.sender_session_id.empty()) return {};
  const bool usable_name = has_usable_sender_name(identity);
  const std::string name =
      trim_ascii(usable_name ? identity.sender_name : identity.sender_session_id);
  if (name.empty()) return {};
  std::vector<std::string> args = {
      "registry",   "add-agent",
      "--name",     checked_argument("sender name", name),
      "--provider", checked_argument("sender provider", identity.sender_provider),
      "--session",  checked_argument("sender session", identity.sender_session_id),
      "--node",     checked_argument("sender node", identity.sender_node),
      "--source",   "mcp_sender_identity",
      "--raw-meta", identity.raw_meta.empty() ? "{}" : identity.raw_meta};
  // The address is passed only when it differs from the value already given as --session.
  if (!identity.sender_address.empty() && identity.sender_address != identity.sender_session_id) {
    args.push_back("--sender-address");
    args.push_back(checked_argument("sender address", identity.sender_address));
  }
  // A session id standing in for a missing name is not promoted.
  if (identity.sender_provider == "cursor" && usable_name) args.push_back("--promote-name");
  return run_cli_in_process(args);
}

// Checks the arguments, resolves the caller, registers it as a sender if there is a body to
// deliver, and then runs the create command. A missing provider or name, or a body from a caller
// without a session id, throws before any command has run.
void handle_mcp_create_tool(std::string_view id, std::string_view params,
                            const McpHostConfig& config) {
  const std::string arguments = mcp_tool_arguments(params);
  const std::string provider = argument_text(arguments, "provider");
  const std::string name = argument_text(arguments, "name");
  const std::string body = argument_text(arguments, "body");
  if (provider.empty()) throw std::invalid_argument("provider must be a non-empty string.");
  if (name.empty()) throw std::invalid_argument("name must be a non-empty string.");

  const McpCallerIdentity identity = resolve_mcp_caller_identity(config, params);
  // Only the test is trimmed: a body of blanks counts as none, while a real body reaches the
  // command's input with its spacing intact.
  const bool carries_body = !trim_ascii(body).empty();
  if (carries_body && identity.sender_session_id.empty()) {
    throw std::invalid_argument(
        no_session_refusal_message(identity, "create with a no-session body"));
  }

  std::vector<std::string> args = {"create", "--provider", checked_argument("provider", provider),
                                   "--name", checked_argument("name", name)};
  append_option_if_present(
      args, "--model", checked_argument("model", trim_ascii(argument_text(arguments, "model"))));
  append_option_if_present(args, "--cwd",
                           checked_argument("cwd", trim_ascii(argument_text(arguments, "cwd"))));
  if (carries_body) {
    // Registration comes before the create command; if it fails, its own output is the reply and
    // the create command is not run.
    const CliRunResult registration = register_mcp_sender(identity);
    if (registration.exit_code != 0) {
      send_mcp_result(id, mcp_cli_tool_result("Tamrel sender registration failed", registration));
      return;
    }
    // An address of spaces only falls back to the session id; " a1 " becomes "a1".
    const std::string sender =
        trim_ascii(identity.sender_address.empty() || trim_ascii(identity.sender_address).empty()
                       ? identity.sender_session_id
                       : identity.sender_address);
    if (!sender.empty()) {
      args.insert(args.end(), {"--from", checked_argument("sender", sender), "--from-node",
                               checked_argument("sender node", identity.sender_node)});
    }
    // The body goes in as input text, so it does not appear in the argument list.
    args.push_back("--stdin");
  }
  send_mcp_result(id, mcp_cli_tool_result("Tamrel create result", run_cli_in_process(args, body)));
}

}  // namespace tamrel
