/*
 * Renames an agent on another node by running that node's rename command over SSH, then builds the
 * matching local row. Both names are trimmed and checked before the node is looked up, because
 * they end up in a command line read by the node's login shell. The local row is changed only
 * after the command has exited with 0, so a failed rename leaves the returned result without a new
 * name.
 */
#include "remote/remote_rename.h"

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "providers/provider_agent_rows.h"
#include "remote/remote_target.h"

namespace tamrel {

// A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
// added and the word reopened: it's becomes 'it'\''s'. Empty text gives '', which still counts as
// one argument.
std::string shell_single_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

bool is_shell_safe_remote_name(const std::string& name) {
  if (!utf8_is_valid(name)) return false;
  // The bytes must be unsigned. As signed values, the bytes of non-ASCII letters would be
  // negative, fall below 0x20 and be refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  }
  return true;
}

RenameResult rename_remote_provider(const RenameRequest& request) {
  return rename_on_remote_node(request);
}

RenameResult rename_on_remote_node(const RenameRequest& request, const SshRunOptions& options) {
  RenameResult result;
  result.provider = request.target.provider;
  result.state = "failed";
  result.method_used = "ssh_remote_cli_rename";

  const std::string remote_name = trim_ascii(request.target.provider_session_id);
  const std::string new_name = trim_ascii(request.new_name);
  if (remote_name.empty()) {
    result.error = "remote target is missing provider_session_id";
    result.evidence = "remote rename requires provider_session_id to hold the remote target name";
    return result;
  }
  if (new_name.empty()) {
    result.error = "new remote agent name was empty";
    result.evidence = "rename requires a non-empty --name value";
    return result;
  }
  // Single quotes protect only in POSIX shells; other login shells read a backslash or a line
  // end differently, and the new name may come from an agent.
  if (!is_shell_safe_remote_name(remote_name) || !is_shell_safe_remote_name(new_name)) {
    result.error =
        "remote rename name contains characters that cannot be passed to the node safely";
    result.evidence = "remote rename names are passed through the node's login shell";
    return result;
  }
  // On failure this fills in the error and evidence itself, so the result can be returned as it
  // stands.
  const std::optional<NodeRecord> node =
      check_remote_target(request.target, true, result.error, result.evidence);
  if (!node) return result;

  const std::string command = std::string(kRemoteTamrelProgram) + " rename --agent " +
                              shell_single_quote(remote_name) + " --name " +
                              shell_single_quote(new_name);
  // The command needs no input, so no file is passed. A failure of ssh itself also arrives as a
  // nonzero exit code.
  const SshRunResult run =
      run_ssh_command(*node, kRelaySshConnectTimeoutSeconds, command, std::nullopt, options);
  if (run.exit_code != 0) {
    result.error = "remote rename command failed with exit code " + std::to_string(run.exit_code);
    result.evidence = run.output;
    return result;
  }
  result.accepted = true;
  result.state = "renamed_session";
  result.agent = apply_agent_rename(request.target, new_name, "renamed_remote_cli_delegate");
  // The row goes on naming the agent on the node, now by its new name.
  result.agent.provider_session_id = new_name;
  result.requested_name = new_name;
  result.verified_provider_title = new_name;
  result.verification_state = "verified";
  result.evidence = "node_id=" + node->node_id + " host=" + node->host +
                    " remote_target=" + remote_name + " output=" + trim_ascii(run.output);
  return result;
}

}  // namespace tamrel
