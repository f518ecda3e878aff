/*
 * Prepares keys and configuration files for an sshd and its clients, starts that sshd, and writes
 * small shell scripts that run ssh or scp with the matching client configuration. The constructor
 * works in a fixed order because later files quote earlier results: keys, then the port, then both
 * configurations, then the process. When one of its checks fails it returns early with
 * skip_reason_ set and running_ still false, so a test can skip instead of fail.
 */
#include "support/sshd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

namespace tamrel::testing {
namespace {

namespace fs = std::filesystem;

// Must stay an absolute path: sshd executes itself again and refuses to start when it was called
// by a relative name.
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSsh = "/usr/bin/ssh";
constexpr const char* kScp = "/usr/bin/scp";
constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";

// A port the kernel just handed out on loopback; sshd binds it right after.
int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // The port stays 0 in the zeroed address, which asks bind() for any free one; a result of 0
  // therefore can only mean failure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool make_key(const fs::path& path) {
  // The empty passphrase lets sshd and ssh load the key unattended, and input from /dev/null gives
  // a question from ssh-keygen an end of file instead of a wait. The path stands in single quotes,
  // so it must not contain one itself.
  const std::string command = std::string(kSshKeygen) + " -q -t ed25519 -N '' -C tamrel-test -f '" +
                              path.string() + "' </dev/null >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string first_line(const std::string& text) {
  // Without a newline find() gives npos, and substr() then returns the whole text.
  return text.substr(0, text.find('\n'));
}

}  // namespace

SshdServer::SshdServer(const fs::path& dir,
                       const std::map<std::string, std::string>& session_environment)
    : dir_(dir) {
  if (const passwd* account = getpwuid(geteuid())) user_ = account->pw_name;
  if (access(kSshd, X_OK) != 0 || access(kSsh, X_OK) != 0 || access(kSshKeygen, X_OK) != 0) {
    skip_reason_ = "OpenSSH (sshd, ssh, ssh-keygen) is not installed";
    return;
  }
  if (user_.empty()) {
    skip_reason_ = "the test's account has no name";
    return;
  }
  fs::create_directories(dir_);
  // sshd refuses to start without its privilege separation folder.
  std::error_code ignored;
  // Only root can create this folder. A failure is ignored here and shows later as an sshd that
  // does not become ready.
  if (geteuid() == 0) fs::create_directories("/run/sshd", ignored);
  if (!make_key(dir_ / "host_key") || !make_key(dir_ / "client_key")) {
    skip_reason_ = "ssh-keygen could not make the test keys";
    return;
  }
  // A public key file already has the format of an authorized_keys line, so a plain copy
  // authorizes the client key.
  fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys",
                fs::copy_options::overwrite_existing);
  port_ = free_loopback_port();
  if (port_ == 0) {
    skip_reason_ = "no free loopback port";
    return;
  }

  // Collects all variables for one SetEnv line, each pair quoted so that a value may hold spaces:
  // A=1 and B=x y become SetEnv "A=1" "B=x y". An empty map leaves the directive out.
  std::string set_env;
  for (const auto& [name, value] : session_environment)
    set_env += " \"" + name + "=" + value + "\"";
  const fs::path config = dir_ / "sshd_config";
  write_file(config, "Port " + std::to_string(port_) +
                         "\n"
                         "ListenAddress 127.0.0.1\n"
                         "HostKey " +
                         (dir_ / "host_key").string() + "\nPidFile " +
                         (dir_ / "sshd.pid").string() + "\nAuthorizedKeysFile " +
                         (dir_ / "authorized_keys").string() +
                         "\n"
                         // The test's files lie under a folder that every account may write.
                         "StrictModes no\n"
                         "PubkeyAuthentication yes\n"
                         "PasswordAuthentication no\n"
                         "KbdInteractiveAuthentication no\n"
                         "PermitRootLogin prohibit-password\n"
                         "UsePAM no\n"
                         "PrintMotd no\n"
                         // scp speaks SFTP, as it does with a stock server.
                         "Subsystem sftp internal-sftp\n"
                         "LogLevel ERROR\n" +
                         (set_env.empty() ? std::string() : "SetEnv" + set_env + "\n"));
  const std::string host_key = first_line(read_file(dir_ / "host_key.pub"));
  // OpenSSH looks up a host on a port other than 22 as [address]:port. The entry must match that
  // form, since the client configuration's strict checking refuses an unknown host key.
  write_file(dir_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_key + "\n");
  // "Host *" applies these settings whatever name the caller gives. IdentitiesOnly keeps keys from
  // a running agent out of the login, so that only the client key made above is offered.
  write_file(dir_ / "ssh_config",
             "Host *\n"
             "  Port " +
                 std::to_string(port_) + "\n  IdentityFile " + (dir_ / "client_key").string() +
                 "\n"
                 "  IdentitiesOnly yes\n"
                 "  UserKnownHostsFile " +
                 (dir_ / "known_hosts").string() +
                 "\n"
                 "  GlobalKnownHostsFile /dev/null\n"
                 "  StrictHostKeyChecking yes\n"
                 "  LogLevel ERROR\n");

  ServerProcessOptions options;
  // -D keeps sshd in the foreground, so the started process is the server itself and not a parent
  // that exits; -e sends its log to standard error.
  options.argv = {kSshd, "-D", "-e", "-f", config.string()};
  // The same path as PidFile in the configuration above; change both together.
  options.ready_file = dir_ / "sshd.pid";
  options.output_dir = dir_;
  options.name = "sshd";
  process_ = std::make_unique<ServerProcess>(std::move(options));
  if (!process_->ready()) {
    // The description has to be taken before reset() destroys the process object.
    skip_reason_ = "sshd did not start: " + process_->describe();
    process_.reset();
    return;
  }
  running_ = true;
}

SshdServer::~SshdServer() = default;

void SshdServer::install_ssh_wrapper(const fs::path& bin) const {
  write_wrapper(bin / "ssh", kSsh);
}

void SshdServer::install_scp_wrapper(const fs::path& bin) const {
  write_wrapper(bin / "scp", kScp);
}

void SshdServer::write_wrapper(const fs::path& wrapper, const char* program) const {
  fs::create_directories(wrapper.parent_path());
  // exec replaces the shell, so the caller gets the program's own exit status and signals reach it
  // directly. The quoted "$@" keeps arguments with spaces whole.
  write_file(wrapper, "#!/bin/sh\nexec " + std::string(program) + " -F '" +
                          (dir_ / "ssh_config").string() + "' \"$@\"\n");
  // write_file() creates the script without execute permission; this sets mode 0755, so that a
  // search through PATH can run it.
  fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace tamrel::testing
