// OpenSSH's sshd on loopback for the SSH transport tests: a throw-away host key, one authorized
// client key, and a session environment that points at the node's own state root and finds the
// built `tamrel`. Tests report themselves skipped when sshd cannot run on the machine.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/server_process.h"

namespace tamrel::testing {

class SshdServer {
 public:
  // Files go below `dir`; `session_environment` is set in every session (PATH among them);
  // with none, sessions get only what sshd itself sets.
  SshdServer(const std::filesystem::path& dir,
             const std::map<std::string, std::string>& session_environment);
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  bool running() const { return running_; }
  // Why sshd is not running; empty while it is.
  const std::string& skip_reason() const { return skip_reason_; }
  int port() const { return port_; }
  // The account that runs the test, which the session logs in as.
  const std::string& user() const { return user_; }
  // Writes `bin`/ssh: the real ssh with -F and this server's client configuration, the
  // caller's arguments passed on unchanged.
  void install_ssh_wrapper(const std::filesystem::path& bin) const;
  // The same for `bin`/scp.
  void install_scp_wrapper(const std::filesystem::path& bin) const;
  // The client key the wrappers' configuration offers.
  std::filesystem::path client_key() const { return dir_ / "client_key"; }

 private:
  void write_wrapper(const std::filesystem::path& wrapper, const char* program) const;

  std::filesystem::path dir_;
  std::unique_ptr<ServerProcess> process_;
  bool running_ = false;
  std::string skip_reason_;
  int port_ = 0;
  std::string user_;
};

}  // namespace tamrel::testing
