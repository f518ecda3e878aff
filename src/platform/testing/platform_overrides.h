// Scoped replacements of platform decisions for tests; each restores the real answer when it
// goes out of scope.
#pragma once

#include <algorithm>

#include "platform/process_id.h"
#include "platform/testing_overrides.h"

namespace tamrel::platform::testing {

class ScopedElevation {
 public:
  explicit ScopedElevation(bool elevated) { override_elevation(elevated ? 1 : 0); }
  ~ScopedElevation() { override_elevation(-1); }
  ScopedElevation(const ScopedElevation&) = delete;
  ScopedElevation& operator=(const ScopedElevation&) = delete;
};

// The account's login shell, as the password database would give it ("" for none).
class ScopedLoginShell {
 public:
  explicit ScopedLoginShell(std::string shell) { override_login_shell(std::move(shell)); }
  ~ScopedLoginShell() { override_login_shell(std::nullopt); }
  ScopedLoginShell(const ScopedLoginShell&) = delete;
  ScopedLoginShell& operator=(const ScopedLoginShell&) = delete;
};

class ScopedSystemdPresence {
 public:
  ScopedSystemdPresence(bool present, const std::filesystem::path& unit_dir = {}) {
    override_systemd_presence(present ? 1 : 0, unit_dir);
  }
  ~ScopedSystemdPresence() { override_systemd_presence(-1); }
  ScopedSystemdPresence(const ScopedSystemdPresence&) = delete;
  ScopedSystemdPresence& operator=(const ScopedSystemdPresence&) = delete;
};

class ScopedUserBroker {
 public:
  explicit ScopedUserBroker(UserBrokerOverrides overrides) {
    override_user_broker(std::move(overrides));
  }
  ~ScopedUserBroker() { override_user_broker({}); }
  ScopedUserBroker(const ScopedUserBroker&) = delete;
  ScopedUserBroker& operator=(const ScopedUserBroker&) = delete;
};

class ScopedAcceptErrors {
 public:
  explicit ScopedAcceptErrors(std::vector<int> errors) {
    override_accept_errors(std::move(errors));
  }
  ~ScopedAcceptErrors() { override_accept_errors({}); }
  ScopedAcceptErrors(const ScopedAcceptErrors&) = delete;
  ScopedAcceptErrors& operator=(const ScopedAcceptErrors&) = delete;
};

class ScopedServiceDispatcher {
 public:
  explicit ScopedServiceDispatcher(ServiceDispatcherOverrides overrides) {
    override_service_dispatcher(std::move(overrides));
  }
  ~ScopedServiceDispatcher() { override_service_dispatcher({}); }
  ScopedServiceDispatcher(const ScopedServiceDispatcher&) = delete;
  ScopedServiceDispatcher& operator=(const ScopedServiceDispatcher&) = delete;
};

// Restricts the process table; by default to the children of this test process, so processes
// of tests that run beside it are never listed, closed or waited for.
// Writes count as refused for the paths and, unless `only_these`, everything below them: a
// tree root owns, as a user sees it.
class ScopedUnwritablePaths {
 public:
  explicit ScopedUnwritablePaths(std::vector<std::filesystem::path> paths,
                                 bool only_these = false) {
    override_write_access([paths = std::move(paths),
                           only_these](const std::filesystem::path& path) {
      const std::string text = path.lexically_normal().string();
      return std::none_of(paths.begin(), paths.end(), [&](const std::filesystem::path& refused) {
        const std::string root = refused.lexically_normal().string();
        return text == root || (!only_these && text.starts_with(root + "/"));
      });
    });
  }
  ~ScopedUnwritablePaths() { override_write_access({}); }
  ScopedUnwritablePaths(const ScopedUnwritablePaths&) = delete;
  ScopedUnwritablePaths& operator=(const ScopedUnwritablePaths&) = delete;
};

class ScopedProcessTable {
 public:
  ScopedProcessTable() : ScopedProcessTable(only_own_children) {}
  explicit ScopedProcessTable(ProcessTableFilter filter) {
    override_process_table(std::move(filter));
  }
  ~ScopedProcessTable() { override_process_table({}); }
  ScopedProcessTable(const ScopedProcessTable&) = delete;
  ScopedProcessTable& operator=(const ScopedProcessTable&) = delete;

  static std::vector<ProcessTableEntry> only_own_children(std::vector<ProcessTableEntry> entries) {
    const auto self = static_cast<pid_t>(current_process_id());
    std::erase_if(entries, [self](const ProcessTableEntry& entry) { return entry.parent != self; });
    return entries;
  }
};

}  // namespace tamrel::platform::testing
