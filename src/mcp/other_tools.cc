// The who-am-I tool and the tools that map one-to-one onto a `tamrel` command line.
#include <stdexcept>
#include <vector>

#include "foundation/arguments.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "mcp/request.h"
#include "mcp/tool_arguments.h"
#include "mcp/tools.h"
#include "remote/relay_frames.h"

namespace tamrel {
namespace {

using Args = std::vector<std::string>;

// The tool can never hand the session a final body: the message is an ordinary send from the
// resolved caller, checked by the node's pipeline like any other.
std::string relay_deliver_frame(std::string_view arguments, const McpCallerIdentity& identity) {
  RelayDeliverFrame frame;
  frame.request_id = trim_ascii(argument_text(arguments, "requestId"));
  // A blank or absent request id is replaced by a generated one, so the frame written to the
  // session is not left without an id. The "mcp-" prefix marks the generated ones.
  if (frame.request_id.empty()) frame.request_id = "mcp-" + random_hex_id();
  frame.target = argument_text(arguments, "target");
  frame.body = argument_text(arguments, "body");
  frame.strict = argument_flag(arguments, "strict", false);
  frame.body_is_final_visible = false;
  // The sender address is listed before the session id, so the id only stands in when no address
  // was resolved.
  frame.sender_agent =
      first_non_empty_trimmed({identity.sender_address, identity.sender_session_id});
  frame.sender_node = identity.sender_node;
  // This calls the overload that takes a frame, not this function again: the single argument picks
  // it.
  return relay_deliver_frame(frame);
}

// The session exits 0 after answering a refused frame, so the frames it wrote decide too. A
// result with "ok":false and no error is a hand-off to a delivery process, not a failure: a host
// that retried it would deliver twice.
bool relay_output_reports_failure(std::string_view output) {
  // The session writes one frame per line. Lines of other types are passed over, and the first
  // frame that reports an error settles the answer.
  for (const std::string& line : split_string(output, '\n')) {
    const std::string type = relay_frame_type(line);
    if (type == "error") return true;
    if (type == "deliver_result" && !is_blank(read_relay_deliver_result_frame(line).error)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Takes the raw JSON text of a member and gives its plain value: "30" with quotes becomes 30, and
// a bare 30 comes back as it is, apart from trimming. Escapes are resolved only for quoted text.
std::string unquote_json_text(std::string_view text) {
  std::string trimmed = trim_ascii(std::string(text));
  // A lone quote character is both front and back. The size check keeps it as it stands instead of
  // cutting it down to nothing.
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
    return json_unescape_string(trimmed.substr(1, trimmed.size() - 2));
  }
  return trimmed;
}

// A missing session id is answered with ordinary text and not with an error result, since saying
// so is a valid answer to the question. The same holds for a failed registration, which is only
// appended to the text.
void handle_mcp_whoami_tool(std::string_view id, std::string_view params,
                            const McpHostConfig& config) {
  const McpCallerIdentity identity = resolve_mcp_caller_identity(config, params);
  std::string text;
  if (identity.sender_session_id.empty()) {
    text = "No " + identity.host_label + " session id was provided in this MCP tool call.";
  } else {
    std::string shown = trim_ascii(identity.sender_name);
    // A sender without a name is shown by its session id, so the first line of the answer still
    // identifies the chat.
    if (shown.empty()) shown = trim_ascii(identity.sender_session_id);
    text = "Current " + identity.host_label + " sender: " + shown + "\n" + identity.session_label +
           " ID: " + identity.sender_session_id;
    if (!identity.turn_id.empty()) text += "\nTurn ID: " + identity.turn_id;
  }
  // Registration happens only when the caller asks for it; by default the tool just reports.
  if (argument_flag(mcp_tool_arguments(params), "register", false)) {
    const CliRunResult registration = register_mcp_sender(identity);
    if (registration.exit_code != 0) {
      text += "\n\nSender registration failed:\n" +
              trim_ascii(registration.stdout + registration.stderr);
    }
  }
  send_mcp_result(id, mcp_text_tool_result(text));
}

// Each branch only fills the argument list and the title; the run and the reply are shared at the
// end. An exception on the way leaves before anything has run or been answered, and
// handle_mcp_request turns it into an error reply.
void handle_mcp_command_tool(std::string_view id, std::string_view params,
                             std::string_view tool_name) {
  const std::string arguments = mcp_tool_arguments(params);
  const auto text = [&](const char* name) { return argument_text(arguments, name); };
  // Required values go into the list untrimmed, under the check that knows them by their argument
  // name. Optional ones are trimmed first and appended through append_option_if_present.
  const auto value = [&](const char* name) { return checked_argument(name, text(name)); };
  const auto optional = [&](Args& args, const char* option, const char* name) {
    append_option_if_present(args, option, checked_argument(name, trim_ascii(text(name))));
  };

  Args args;
  std::string title;
  if (tool_name == "tamrel_list_agents") {
    args = {"list", "agents"};
    title = "Tamrel agents";
  } else if (tool_name == "tamrel_rename_agent") {
    args = {"rename", "--agent", value("agent"), "--name", value("name")};
    // Read as raw JSON, because the delay may come as a number or as a string; unquote_json_text
    // brings 30 and "30" to the same text. An explicit null reads as the bare word null and counts
    // as absent.
    const std::string delay = json_string_member_or_empty(arguments, "delaySeconds");
    if (!delay.empty() && delay != "null") {
      args.push_back("--delay-seconds");
      args.push_back(checked_argument("delaySeconds", unquote_json_text(delay)));
    }
    title = "Tamrel rename result";
  } else if (tool_name == "tamrel_discover") {
    std::string provider = trim_ascii(text("provider"));
    if (provider.empty()) provider = "all";
    args = {"discover", checked_argument("provider", provider)};
    optional(args, "--target", "target");
    optional(args, "--node", "node");
    // JSON output is the default here; the caller has to pass false to get the plain listing.
    if (argument_flag(arguments, "json", true)) args.push_back("--json");
    title = "Tamrel discover result";
  } else if (tool_name == "tamrel_status") {
    args = {"status"};
    title = "Tamrel status";
  } else if (tool_name == "tamrel_version") {
    args = {"--version"};
    title = "Tamrel version";
  } else if (tool_name == "tamrel_node_list") {
    args = {"node", "list"};
    title = "Tamrel node list";
  } else if (tool_name == "tamrel_node_add") {
    // A braced list is evaluated left to right, so the required arguments are checked in the order
    // id, host, sshUser.
    args = {"node",   "add",         "--id",       value("id"),
            "--host", value("host"), "--ssh-user", value("sshUser")};
    optional(args, "--key", "key");
    optional(args, "--name", "name");
    optional(args, "--alias", "alias");
    title = "Tamrel node add result";
  } else if (tool_name == "tamrel_node_verify") {
    args = {"node", "verify", "--id", value("id")};
    title = "Tamrel node verify result";
  } else if (tool_name == "tamrel_registry_add_agent") {
    args = {"registry",   "add-agent",       "--name",    value("name"),
            "--provider", value("provider"), "--session", value("session")};
    optional(args, "--node", "node");
    optional(args, "--alias", "alias");
    title = "Tamrel registry add-agent result";
  } else if (tool_name == "tamrel_registry_add_node") {
    // This command takes its login as --user from "user", where node add takes --ssh-user from
    // "sshUser". The two branches are not interchangeable.
    args = {"registry", "add-node",    "--id",   value("id"),
            "--host",   value("host"), "--user", value("user")};
    optional(args, "--key", "key");
    optional(args, "--name", "name");
    title = "Tamrel registry add-node result";
  } else {
    // Thrown before the shared run below, so an unknown name can never start a command with an
    // empty argument list.
    throw std::invalid_argument("Unknown tool: " + std::string(tool_name));
  }
  send_mcp_result(id, mcp_cli_tool_result(title, run_cli_in_process(args)));
}

// The message travels as one frame on the standard input of an in-process relay session, and the
// session's output frames come back as the result text.
void handle_mcp_relay_deliver_tool(std::string_view id, std::string_view params,
                                   const McpHostConfig& config) {
  const McpCallerIdentity identity = resolve_mcp_caller_identity(config, params);
  const std::string frame = relay_deliver_frame(mcp_tool_arguments(params), identity);
  const CliRunResult result = run_cli_in_process({"relay-session", "--stdio"}, frame);
  // Either sign is enough to flag the result as failed. The text holds the formatted run in both
  // cases, so the agent can read the reason.
  const bool failed = result.exit_code != 0 || relay_output_reports_failure(result.stdout);
  send_mcp_result(
      id, mcp_text_tool_result(format_cli_run_text("Tamrel relay deliver result", result), failed));
}

}  // namespace tamrel
