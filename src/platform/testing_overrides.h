// The hooks through which the platform_testing library (src/platform/testing/) replaces
// security and environment decisions. Deliverables never call them, so the answers stay the
// system's own; no environment variable can change them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tamrel::platform {

// -1 restores the real answer.
void override_elevation(int answer);
// The answer of account_login_shell; nullopt restores the real one.
void override_login_shell(std::optional<std::string> shell);
// With `unit_dir` not empty, units go there instead of /etc/systemd/system (user units to its
// "user" sub-folder instead of /etc/systemd/user).
void override_systemd_presence(int answer, const std::filesystem::path& unit_dir = {});

struct ServiceStatus;

// The service dispatcher under test: it runs without a manager's variable, installs no signal
// handler, shows every status report to `on_report` (beside the manager's channel, when one is
// set) and calls `terminate` instead of ending the process. Controls come from
// send_service_control. An empty `on_report` restores the real dispatcher.
struct ServiceDispatcherOverrides {
  std::function<void(const ServiceStatus&)> on_report;
  std::function<void(std::uint32_t code)> terminate;
};
void override_service_dispatcher(ServiceDispatcherOverrides overrides);
// Calls the registered control handler as a manager would; 6 without one.
std::uint32_t send_service_control(std::uint32_t control);

// Broker sessions and identity: the session list and socket folder, and the program a broker
// must run. Empty functions restore the real answers.
struct UserBrokerOverrides {
  std::function<std::vector<uid_t>()> sessions;
  std::function<std::filesystem::path(uid_t)> socket_path;
  std::function<std::optional<std::filesystem::path>()> expected_executable;
  // The broker's own session and the uid that counts as the machine service.
  std::function<uid_t()> own_session;
  std::function<uid_t()> system_uid;
  // Whether logind runs, and the user of its active session on seat0.
  std::function<bool()> logind_running;
  std::function<std::optional<uid_t>()> seat_user;
  // Whether a uid has an account in the password database.
  std::function<bool(uid_t)> account_exists;
};
void override_user_broker(UserBrokerOverrides overrides);

// Errors (errno values) that the next accepts of a pending connection fail with, one each and
// in order, before the real accept runs again. An empty list restores the real accepts.
void override_accept_errors(std::vector<int> errors);

// Every process table passes through `filter` before the caller sees it, so a test can keep
// only its own children (or list one that has ended). An empty function restores the real table.
using ProcessTableFilter =
    std::function<std::vector<ProcessTableEntry>(std::vector<ProcessTableEntry>)>;
void override_process_table(ProcessTableFilter filter);

// Answers is_writable_by_process instead of the kernel, so that a test run as root can stand
// for a user who cannot write a root-owned tree. An empty function restores the real answer.
void override_write_access(std::function<bool(const std::filesystem::path&)> answer);

}  // namespace tamrel::platform
