/*
 * Runs commands on a node through the system's ssh and uses that to deliver A2A messages. A
 * delivery writes its JSON-RPC body to a private temporary file, feeds it to the remote command's
 * input and looks for the response line in the output. That line is then treated like the body of
 * an HTTP answer, so results and task records take the same form as over HTTPS. The unavailable
 * flag is kept for failures where the node cannot have taken the message.
 */
#include "remote/remote_ssh.h"

#include <exception>
#include <system_error>

#include "foundation/bounded_process.h"
#include "foundation/file_publish.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "platform/env_paths.h"
#include "platform/files.h"
#include "remote/a2a_message_send.h"
#include "remote/relay_frames.h"
#include "remote/remote_https_transports.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Cleanup must not throw or change the outcome of a send, so a missing file and a failed removal
// are both ignored.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The output may hold other lines, such as a login banner or error text, so the first line with
// "jsonrpc" equal to "2.0" is taken. Empty means there was none.
std::string first_jsonrpc_line(const std::string& output) {
  for (const std::string& line : split_string(output, '\n')) {
    if (json_string_field(line, "jsonrpc") == "2.0") return line;
  }
  return {};
}

}  // namespace

// BatchMode makes ssh fail where it would otherwise ask for a password, since nobody is there to
// answer. The remote command is a single argument that the node's shell parses, so callers must
// quote what they put into it.
std::vector<std::string> ssh_arguments(const NodeRecord& node, int connect_timeout_seconds,
                                       const std::string& remote_command) {
  std::vector<std::string> args = {"-o", "BatchMode=yes", "-o",
                                   "ConnectTimeout=" + std::to_string(connect_timeout_seconds)};
  if (!is_blank(node.ssh_key_path)) {
    args.push_back("-i");
    args.push_back(node.ssh_key_path);
  }
  // Nothing from the registry may be read as an ssh option.
  args.push_back("--");
  args.push_back(node.ssh_user + "@" + node.host);
  args.push_back(remote_command);
  return args;
}

SshRunResult run_ssh_command(const NodeRecord& node, int connect_timeout_seconds,
                             const std::string& remote_command,
                             const std::optional<fs::path>& input_file,
                             const SshRunOptions& options) {
  SshRunResult result;
  std::string input;
  if (input_file) {
    std::string error;
    // If the input cannot be read, ssh is not started, and the caller sees exit code 1 with the
    // reason as output.
    input = read_file_text(*input_file, &error);
    if (!error.empty()) {
      result.exit_code = 1;
      result.output = error;
      return result;
    }
  }
  const BoundedProcessResult run =
      run_process_with_input("ssh", ssh_arguments(node, connect_timeout_seconds, remote_command),
                             {}, {}, input, options.timeout_ms);
  // Both streams are joined, so callers find a response or an error text whichever stream it came
  // on.
  result.output = run.standard_output + run.standard_error;
  if (bounded_process_succeeded(run)) {
    result.exit_code = 0;
    return result;
  }
  // A run can fail although its exit code is 0. Callers test only the exit code, so such a run is
  // reported as 1.
  result.exit_code = run.exit_code == 0 ? 1 : run.exit_code;
  if (!run.error.empty())
    result.output = result.output.empty() ? run.error : result.output + "\n" + run.error;
  return result;
}

// The id becomes part of a file name, so one that does not qualify is replaced by a random id.
std::string ssh_input_file_id(const std::string& id) {
  return is_relay_file_id(id) ? id : random_hex_id();
}

fs::path ssh_input_file_path(const std::string& prefix, const std::string& id) {
  return platform::private_temp_dir() / (prefix + id + ".jsonl");
}

platform::SysError write_ssh_input_file(const fs::path& path, const std::string& bytes) {
  // A leftover of a crashed attempt must not block this one.
  remove_quietly(path);
  return platform::write_new_private_file(path, bytes);
}

// Splits at the first colon: "Codex: a:b" gives provider "codex" and session "a:b". Without a
// colon, with an empty session or with a provider not listed below, only display_name is filled
// in.
DirectRemoteTarget parse_direct_remote_target(const AgentRecord& row) {
  DirectRemoteTarget target;
  target.display_name = trim_ascii(row.display_name);
  const std::string id = trim_ascii(row.provider_session_id);
  const std::size_t colon = id.find(':');
  if (colon == std::string::npos) return target;
  std::string provider = to_lower_ascii(trim_ascii(id.substr(0, colon)));
  std::string session = trim_ascii(id.substr(colon + 1));
  if (session.empty()) return target;
  if (provider == "codex" || provider == "vscode_native" || provider == "vscode_copilot_backed" ||
      provider == "antigravity") {
    target.provider = std::move(provider);
    target.session = std::move(session);
  }
  return target;
}

// The markers are in lower case, so the output is lowered first and "Usage: tamrel" matches too. A
// match is taken to mean that the command never ran, which lets a plan try another transport.
bool output_reports_unknown_command(const std::string& output) {
  const std::string lower = to_lower_ascii(output);
  for (const char* marker : {"not recognized", "command not found", "unknown command", "usage:"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

DeliveryResult deliver_via_a2a_ssh_stdio(const DeliveryRequest& request, const NodeRecord& node,
                                         const std::string& remote_agent_name,
                                         TransportAttemptFlags& flags,
                                         const SshRunOptions& options) {
  DeliveryResult result;
  result.provider = "remote";
  result.state = "failed";
  result.method_used = "a2a_jsonrpc_over_ssh_stdio";
  // No connection was tried, so another transport may safely follow.
  if (is_blank(node.host) || is_blank(node.ssh_user)) {
    flags.transport_unavailable = true;
    result.error = "remote node is missing host or ssh_user for A2A-over-SSH";
    return result;
  }

  const std::string id = ssh_input_file_id(trim_ascii(request.message_id));
  fs::path input_path;
  try {
    input_path = ssh_input_file_path("tamrel-a2a-ssh-", id);
  } catch (const std::exception& e) {
    result.error = "could not create temporary A2A-over-SSH input file";
    result.evidence = e.what();
    return result;
  }
  // The newline ends the message, as the input is one JSON document to a line.
  if (const platform::SysError failed = write_ssh_input_file(
          input_path, remote_a2a_jsonrpc_body(request, remote_agent_name) + "\n")) {
    result.error = "could not create temporary A2A-over-SSH input file";
    result.evidence = file_failure_detail(input_path, failed);
    return result;
  }
  const SshRunResult run = run_ssh_command(node, kA2aSshConnectTimeoutSeconds, kA2aSshRemoteCommand,
                                           input_path, options);
  // Removed before the outcome is looked at, so none of the returns below can leave the message
  // text on disk.
  remove_quietly(input_path);

  if (run.exit_code != 0) {
    // Other failures leave the flag false. If the connection drops during the command, for
    // example, the message may already have been taken, and a second transport could deliver it
    // again.
    flags.transport_unavailable = output_reports_unknown_command(run.output);
    result.error = "A2A-over-SSH failed with exit code " + std::to_string(run.exit_code);
    result.evidence = run.output;
    return result;
  }
  const std::string line = first_jsonrpc_line(run.output);
  if (line.empty()) {
    result.error = "A2A-over-SSH returned no JSON-RPC response";
    result.evidence = run.output;
    return result;
  }

  const DeliveryRequest a2a_form = remote_a2a_delivery_request(request, node, remote_agent_name);
  // SSH has no HTTP status, so exit code 0 and a JSON-RPC line stand in for a 200. An error inside
  // the response can still make the delivery fail.
  result = a2a_send_delivery_result_from_parts(
      a2a_form, "ssh://" + node.ssh_user + "@" + node.host + "/a2a-relay-session", "JSONRPC", 200,
      line, "", &flags.transport_unavailable);
  result.provider = "remote";
  result.method_used = "a2a_jsonrpc_over_ssh_stdio";
  result.evidence = "node_id=" + node.node_id + " " + result.evidence;
  HttpClientResult answer;
  answer.status_code = 200;
  answer.body = line;
  if (!append_remote_task_record(result, a2a_form, a2a_form.target.provider_session_id, answer, "",
                                 "could not persist A2A-over-SSH task response: ")) {
    // The node has answered by now, so a failure to save the record must not send the plan on to
    // another transport.
    flags.transport_unavailable = false;
  }
  return result;
}

}  // namespace tamrel
