// Remote machines as nodes of the installed program: the nodes files (packaged and local),
// the merged candidates with the node registry's nodes, the SSH probe and the enrollment through
// the installed program's `node add` and `node verify`.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "installer/core/helper_log.h"
#include "registry/node_registry.h"

namespace tamrel {

struct RemoteNodeConfigEntry {
  std::string id;
  std::string name;
  std::vector<std::string> aliases;
  std::string host;
  std::string ssh_user;
  std::string key_path;
  bool enabled = true;
};

// Keyed by the lower-cased "user@host".
using RemoteNodeCandidateSet = std::map<std::string, RemoteNodeConfigEntry>;

inline constexpr int kRemoteProbeConnectSeconds = 5;
inline constexpr int kRemoteDeployConnectSeconds = 10;

// The connect time-outs handed to ssh; tests shorten them.
struct RemoteStepOptions {
  int probe_connect_seconds = kRemoteProbeConnectSeconds;
  int deploy_connect_seconds = kRemoteDeployConnectSeconds;
};

std::vector<RemoteNodeConfigEntry> read_remote_node_config(const std::filesystem::path& path,
                                                           InstallerHelperLog& log);
std::vector<std::string> parse_remote_node_config_array(const std::string& text);
// Runs of characters other than a-z and 0-9 become one "-"; empty gives "remote".
std::string derive_remote_node_id(const std::string& name, const std::string& host);
std::vector<RemoteNodeConfigEntry> read_remote_node_candidates(
    const std::filesystem::path& packaged_file, const std::filesystem::path& local_file,
    InstallerHelperLog& log);
void add_remote_node_candidate(RemoteNodeCandidateSet& candidates,
                               const RemoteNodeConfigEntry& entry, InstallerHelperLog& log);
// False when a value would reach ssh as an option or split into more than one word: an id,
// name, alias, host, user or key that begins with "-", a host or user with white space or a
// control character.
bool is_safe_remote_node(const RemoteNodeConfigEntry& entry);
// "user@host" as written.
std::string ssh_destination(const RemoteNodeConfigEntry& entry);
RemoteNodeConfigEntry remote_node_entry(const NodeRecord& node);
// The key file's status; not found is an answer, any other failure throws "status".
std::filesystem::file_status remote_key_status(const std::string& key);
std::vector<std::string> remote_ssh_options(const RemoteNodeConfigEntry& entry, int seconds);
bool probe_remote_node_ssh(RemoteNodeConfigEntry& entry, InstallerHelperLog& log,
                           const RemoteStepOptions& options = {});
void enroll_remote_nodes(const std::filesystem::path& installed_program,
                         const std::vector<RemoteNodeConfigEntry>& candidates,
                         InstallerHelperLog& log, const RemoteStepOptions& options = {});

}  // namespace tamrel
