/*
 * Installs the packaged Linux payload on the enabled SSH nodes of the node registry.
 * deploy_remote_nodes first checks the payload files and then every node row, and only after that
 * starts external programs. Each node then goes through four child processes in a fixed order:
 * pack, clean the remote paths, copy, install. The first failure throws and ends the run, so later
 * nodes are not contacted while earlier ones keep their installation.
 */
#include "installer/machine/remote_deploy.h"

#include <stdexcept>
#include <system_error>

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "installer/core/installer_layout.h"
#include "installer/core/logged_process.h"
#include "installer/machine/remote_nodes.h"
#include "platform/env_paths.h"
#include "providers/provider_folders.h"
#include "registry/node_registry.h"

namespace tamrel {

namespace fs = std::filesystem;

// A POSIX shell expands nothing between apostrophes, so blanks, "$" and ";" stay literal and only
// another apostrophe could end the word early.
std::string quote_remote_shell_value(const std::string& value) {
  if (value.find('\'') != std::string::npos) {
    throw std::runtime_error(
        "remote shell value contains apostrophe and cannot be safely quoted: " + value);
  }
  return "'" + value + "'";
}

// Looks for four files the deployment relies on, among them the script that is started on the
// node, so an incomplete payload stops the run before any node is touched.
void check_remote_linux_payload(const fs::path& payload_dir) {
  for (const fs::path& relative :
       {fs::path("bin/tamrel"), codex_plugin_manifest_file("plugins/tamrel-codex"),
        fs::path("plugins/tamrel-codex/.mcp.json"),
        fs::path("installer/install-tamrel-remote-linux.sh")}) {
    const fs::path file = payload_dir / relative;
    std::error_code ec;
    const bool found = fs::exists(file, ec);
    // A file that is merely absent goes on to the message below; other failures, such as a folder
    // that may not be searched, keep their own error code.
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw fs::filesystem_error("exists", file, ec);
    if (!found) {
      throw std::runtime_error("Remote deployment failed: packaged payload missing '" +
                               file.string() + "'.");
    }
  }
}

void deploy_remote_nodes(const fs::path& payload_dir, InstallerHelperLog& log,
                         const RemoteStepOptions& options) {
  check_remote_linux_payload(payload_dir);
  const std::string ssh = openssh_tool_path("ssh.exe");
  const std::string scp = openssh_tool_path("scp.exe");
  const std::string tar = system_tool_path("tar").string();

  // Every node is checked before the first one is contacted.
  std::vector<RemoteNodeConfigEntry> nodes;
  for (const NodeRecord& record : load_nodes(nodes_registry_path())) {
    // Disabled rows are dropped before the checks below, so an incomplete one cannot stop the
    // deployment.
    if (!record.enabled) continue;
    // Only a row with an API address and no ssh user is skipped. A row with neither falls through
    // and is reported as incomplete.
    if (record.ssh_user.empty() && !record.api_url.empty()) {
      write_helper_log_line(log,
                            "Remote deployment skipped HTTPS-only node '" + record.node_id + "'.");
      continue;
    }
    const RemoteNodeConfigEntry node = remote_node_entry(record);
    if (node.id.empty() || node.host.empty() || node.ssh_user.empty()) {
      throw std::runtime_error(
          "Remote deployment failed: node row is missing id, host, or ssh user.");
    }
    if (!is_safe_remote_node(node)) {
      throw std::runtime_error("Remote deployment failed: node '" + node.id +
                               "' has an unsafe host or ssh user.");
    }
    // An empty key path is allowed and leaves the choice of identity to ssh. A configured key must
    // be a regular file now, not when its node's turn comes.
    if (!node.key_path.empty() && !fs::is_regular_file(remote_key_status(node.key_path))) {
      throw std::runtime_error(
          "Remote deployment failed: configured SSH key does not exist for node '" + node.id +
          "'.");
    }
    nodes.push_back(node);
  }

  std::size_t deployed = 0;
  for (const RemoteNodeConfigEntry& node : nodes) {
    const fs::path archive =
        platform::private_temp_dir() / ("tamrel-remote-payload-" + random_hex_id() + ".tar.gz");
    // The folder and the remote archive share one random id: for "ab12" they are
    // /tmp/tamrel-remote-install-ab12 and the same name with ".tar.gz".
    const std::string folder = "/tmp/tamrel-remote-install-" + random_hex_id();
    const std::string remote_archive = folder + ".tar.gz";
    const std::string destination = ssh_destination(node);
    const std::vector<std::string> ssh_options =
        remote_ssh_options(node, options.deploy_connect_seconds);
    // Puts "--" between the options and the operands, so ssh and scp cannot take the destination
    // for another option.
    const auto with_options = [&](std::vector<std::string> tail) {
      std::vector<std::string> arguments = ssh_options;
      arguments.push_back("--");
      arguments.insert(arguments.end(), tail.begin(), tail.end());
      return arguments;
    };

    // With -C and "." the archive holds the payload's content without its parent folder, which is
    // why the script is later found at folder + "/installer/".
    if (run_logged_child_process(log, "remote-payload-archive[" + node.id + "]", tar,
                                 {"-C", payload_dir.string(), "-czf", archive.string(), "."}) !=
        0) {
      throw std::runtime_error("Remote deployment failed: payload archive failed for node '" +
                               node.id + "'.");
    }
    // rm -rf succeeds on absent paths, so on a new node this step also shows that ssh can log in
    // and run a command.
    const std::string clean = "rm -rf " + quote_remote_shell_value(folder) + " " +
                              quote_remote_shell_value(remote_archive);
    if (run_logged_child_process(log, "remote-clean-before-copy[" + node.id + "]", ssh,
                                 with_options({destination, clean})) != 0) {
      throw std::runtime_error("Remote deployment failed: remote clean failed for node '" +
                               node.id + "'.");
    }
    if (run_logged_child_process(
            log, "remote-copy-payload[" + node.id + "]", scp,
            with_options({archive.string(), destination + ":" + remote_archive})) != 0) {
      throw std::runtime_error("Remote deployment failed: remote payload copy failed for node '" +
                               node.id + "'.");
    }
    // The "&&" chain stops at its first failure, and rc keeps that code while the rm after ";"
    // runs in either case. If tar fails with 2, bash is skipped, both paths are removed and ssh
    // returns 2, which throws below.
    const std::string install =
        "mkdir -p " + quote_remote_shell_value(folder) + " && tar -xzf " +
        quote_remote_shell_value(remote_archive) + " -C " + quote_remote_shell_value(folder) +
        " && bash " +
        quote_remote_shell_value(folder + "/installer/install-tamrel-remote-linux.sh") + " " +
        quote_remote_shell_value(folder) + "; rc=$?; rm -rf " + quote_remote_shell_value(folder) +
        " " + quote_remote_shell_value(remote_archive) + "; exit $rc";
    if (run_logged_child_process(log, "remote-linux-install[" + node.id + "]", ssh,
                                 with_options({destination, install})) != 0) {
      throw std::runtime_error(
          "Remote deployment failed: remote Linux installer failed for node '" + node.id + "'.");
    }
    ++deployed;
    write_helper_log_line(
        log, "Remote Linux install completed for node '" + node.id + "' at " + destination);
    // The node is already installed here, so a local archive that cannot be deleted does not turn
    // success into failure.
    std::error_code ignored;
    fs::remove(archive, ignored);
  }
  // A node that fails throws inside the loop, so zero means the list was empty: no enabled rows,
  // or only HTTPS ones.
  if (deployed == 0) {
    throw std::runtime_error(
        "Remote deployment failed: no enabled remote nodes were found after enrollment.");
  }
  write_helper_log_line(log,
                        "Remote Linux deployment end. deployed_nodes=" + std::to_string(deployed));
}

}  // namespace tamrel
