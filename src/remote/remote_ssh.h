// Reaching a remote node through OpenSSH: the one way ssh is run, the private input files of a
// standard-input session, and the A2A-over-SSH and relay-session transports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/process_run.h"
#include "platform/errors.h"
#include "providers/delivery_records.h"
#include "registry/agent_record.h"
#include "registry/node_registry.h"
#include "remote/transport_plan.h"

namespace tamrel {

inline constexpr int kA2aSshConnectTimeoutSeconds = 10;
inline constexpr int kRelaySshConnectTimeoutSeconds = 100;
// The node's `tamrel` as a non-interactive login finds it: on PATH, else where the deployed
// payload puts it (~/.local/bin), which a non-interactive session leaves off PATH.
inline constexpr char kRemoteTamrelProgram[] = "PATH=\"$PATH:$HOME/.local/bin\" tamrel";
inline constexpr char kA2aSshRemoteCommand[] =
    "PATH=\"$PATH:$HOME/.local/bin\" tamrel a2a-relay-session --stdio";
inline constexpr char kRelaySshRemoteCommand[] =
    "PATH=\"$PATH:$HOME/.local/bin\" tamrel relay-session --stdio";

struct SshRunOptions {
  std::int64_t timeout_ms = kProcessRunTimeoutMs;
};

struct SshRunResult {
  int exit_code = -1;
  // Standard output followed by standard error; the runner's error when ssh did not start.
  std::string output;
};

// "-o BatchMode=yes -o ConnectTimeout=<s> [-i key] -- user@host <command>".
std::vector<std::string> ssh_arguments(const NodeRecord& node, int connect_timeout_seconds,
                                       const std::string& remote_command);
// A run that timed out, overflowed or could not start counts as a non-zero exit.
SshRunResult run_ssh_command(const NodeRecord& node, int connect_timeout_seconds,
                             const std::string& remote_command,
                             const std::optional<std::filesystem::path>& input_file,
                             const SshRunOptions& options = {});

// The id itself when it may name a file, else a new random id.
std::string ssh_input_file_id(const std::string& id);
// "<private temp>/<prefix><id>.jsonl"; throws when the private folder is unsafe.
std::filesystem::path ssh_input_file_path(const std::string& prefix, const std::string& id);
// Removes a leftover of the same name, then creates the file afresh (0600, never through a link).
[[nodiscard]] platform::SysError write_ssh_input_file(const std::filesystem::path& path,
                                                      const std::string& bytes);

struct DirectRemoteTarget {
  std::string display_name;
  std::string provider;  // both empty unless the row names one provider chat on the node
  std::string session;
};

DirectRemoteTarget parse_direct_remote_target(const AgentRecord& row);
// The node's shell or program does not know the session command.
bool output_reports_unknown_command(const std::string& output);

DeliveryResult deliver_via_a2a_ssh_stdio(const DeliveryRequest& request, const NodeRecord& node,
                                         const std::string& remote_agent_name,
                                         TransportAttemptFlags& flags,
                                         const SshRunOptions& options = {});

// The hello and deliver frames a relay session reads.
std::string relay_session_input(const DeliveryRequest& request, const std::string& request_id,
                                const std::string& remote_agent_name,
                                const DirectRemoteTarget& direct);
// Looks the node up itself; upstream messages from the node are sent here in the node's name.
DeliveryResult deliver_via_ssh_relay_session(const DeliveryRequest& request,
                                             const SshRunOptions& options = {});

}  // namespace tamrel
