// The installer's machine and remote steps on a temporary machine root (root only, built-in
// manager, so not where systemd is the init system): the API service feature installed to a
// RUNNING service and removed, each timed against a bare start of the same service, with the
// machine root listed before and after; then the deployment of a 10 MB payload to sshd on
// loopback. Arguments: rounds (default 5).
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "installer/core/helper_log.h"
#include "installer/core/installer_files.h"
#include "installer/machine/remote_deploy.h"
#include "installer/machine/remote_nodes.h"
#include "installer/machine/service_steps.h"
#include "registry/node_registry.h"

namespace {

using namespace tamrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measures, as root and under a temporary folder, how long the API service feature takes to
// install, start and remove, and how long one deployment over ssh takes. Each round installs,
// stops, starts and removes the service, so the next round begins with the feature removed again;
// the medians and the machine root's listings from before and after go into the report. The
// deployment then runs once against a private sshd, whose wrapper scripts are put in place of the
// system's ssh and scp for that call. Standard output is discarded, so the report goes to standard
// error.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so the caller's samples keep their order. For an even count it picks the upper of
// the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and index 2 gives 3. No samples give 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Names only, relative to the root, with a slash after folders; the root itself is not an entry. A
// missing root and an empty one both give an empty list.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> entries;
  if (!fs::exists(root)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    entries.push_back(fs::relative(entry.path(), root).string() +
                      (entry.is_directory() ? "/" : ""));
  // Directory iteration has no defined order, so sorting is what makes two listings comparable.
  std::sort(entries.begin(), entries.end());
  return entries;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the content is on file before a
  // program started later reads it.
  std::ofstream(path, std::ios::binary) << text;
}

bool shell(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// sshd on a loopback port with throw-away keys, and ssh/scp wrappers that use them.
struct LoopbackSshd {
  fs::path dir;
  // Stays -1 until start() forks; the destructor relies on that to know whether there is a child
  // to end.
  pid_t pid = -1;
  int port = 0;

  // Writes keys, configuration and wrappers first and forks last, so a failed key generation
  // returns with no process to clean up. True means that the daemon's pid file has appeared.
  bool start(const fs::path& folder, const fs::path& home) {
    dir = folder;
    fs::create_directories(dir);
    fs::create_directories("/run/sshd");
    for (const char* key : {"host_key", "client_key"}) {
      if (!shell("ssh-keygen -q -t ed25519 -N '' -f '" + (dir / key).string() +
                 "' </dev/null >/dev/null 2>&1"))
        return false;
    }
    fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
    // Gives a port from 20000 to 39999; a random 45123, for instance, leaves 5123 and so port
    // 25123. The same number goes into the server configuration, the known hosts and the client
    // configuration.
    port = 20000 + static_cast<int>(std::random_device{}() % 20000);
    // StrictModes is off because the key file may lie below a world-writable temporary folder,
    // which sshd would otherwise reject. Setting HOME points remote commands that use it at the
    // given folder instead of the account's real home.
    write_file(dir / "sshd_config",
               "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                   (dir / "host_key").string() + "\nPidFile " + (dir / "sshd.pid").string() +
                   "\nAuthorizedKeysFile " + (dir / "authorized_keys").string() +
                   "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nLogLevel ERROR\n"
                   "Subsystem sftp internal-sftp\n"
                   "SetEnv HOME=" +
                   home.string() + "\n");
    std::string host_key;
    std::getline(std::ifstream(dir / "host_key.pub"), host_key);
    // A host on a port other than 22 is recorded as [address]:port. With the key already listed,
    // strict checking in the client configuration passes without a prompt.
    write_file(dir / "known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " + host_key + "\n");
    write_file(dir / "ssh_config", "Host *\n  Port " + std::to_string(port) + "\n  IdentityFile " +
                                       (dir / "client_key").string() +
                                       "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                                       (dir / "known_hosts").string() +
                                       "\n  StrictHostKeyChecking yes\n  LogLevel ERROR\n");
    for (const char* tool : {"ssh", "scp"}) {
      // The absolute path keeps a wrapper named ssh from finding itself, and "$@" passes the
      // installer's arguments on unchanged.
      write_file(dir / "bin" / tool, "#!/bin/sh\nexec /usr/bin/" + std::string(tool) + " -F '" +
                                         (dir / "ssh_config").string() + "' \"$@\"\n");
      fs::permissions(dir / "bin" / tool, fs::perms(0755));
    }
    pid = fork();
    if (pid == 0) {
      // With -D sshd stays in the foreground, so the forked pid is the daemon itself and the
      // destructor can signal and collect it.
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").c_str(),
            nullptr);
      // Reached only when exec fails; _exit skips the parent's exit handlers and buffered output
      // that the child inherited.
      _exit(127);
    }
    // Waits at most 200 times 20 ms, about 4 seconds. sshd writes its pid file once it is
    // listening, so the file is the sign that connections can be made.
    for (int i = 0; i < 200 && !fs::exists(dir / "sshd.pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(dir / "sshd.pid");
  }
  ~LoopbackSshd() {
    // The test matters: kill with -1 would signal every process that root may signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

namespace tamrel {
// The benchmark's ssh and scp are wrappers for its own sshd, as in the tests.
void set_system_tool_folders_for_testing(const std::vector<std::filesystem::path>* folders);
}  // namespace tamrel

int main(int argc, char** argv) {
  // Without an argument there are 5 rounds; zero, a negative number or text that is not a number
  // becomes 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (geteuid() != 0) {
    std::cerr << "machine_steps_bench needs root (the service manager)\n";
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("tamrel-machine-bench-" + random_hex_id());
  fs::create_directories(dir);
  setenv("PROGRAMDATA", (dir / "machine").c_str(), 1);
  setenv("LOCALAPPDATA", (dir / "state").c_str(), 1);
  if (platform::systemd_is_init()) {
    std::cerr << "systemd is the init system: the benchmark would register real units\n";
    return 1;
  }
  const fs::path built = fs::path(TAMREL_PROGRAM).parent_path();
  InstallerLayout layout;
  layout.machine_data_root = dir / "machine" / "Tamrel";
  layout.payload_root = dir / "payload";
  layout.payload_exe = layout.payload_root / "tamrel";
  layout.payload_api_service_exe = layout.payload_root / "tamrel-api-service";
  fs::create_directories(layout.payload_root);
  for (const char* name : {"tamrel", "tamrel-api-service", "tamrel-user-broker", "tamrel-sc"})
    fs::copy_file(built / name, layout.payload_root / name);

  std::freopen("/dev/null", "w", stdout);  // the helper log's echo
  InstallerHelperLog log = open_helper_log(dir / "logs", dir / "warnings.log", "bench");
  const ServiceLayout machine = machine_service_layout(layout.machine_data_root);
  const std::vector<std::string> before = listing(layout.machine_data_root);
  std::vector<double> install_ms, remove_ms, start_ms;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    install_api_service_step(layout, log);
    install_ms.push_back(ms_since(start));
    // The service's own start, for reference: stop it, then start and wait for RUNNING.
    stop_service(kApiServiceName);
    // The clock restarts after the stop, so only the start is counted.
    start = Clock::now();
    start_service(kApiServiceName);
    start_ms.push_back(ms_since(start));
    start = Clock::now();
    run_remove_feature_command({"remove-feature", "local-agent-api-service", "--a2a-selected"},
                               log);
    remove_ms.push_back(ms_since(start));
  }
  const std::vector<std::string> after = listing(layout.machine_data_root);

  // The deployment of a 10 MB payload to sshd on loopback.
  double deploy_ms = -1;
  LoopbackSshd sshd;
  if (sshd.start(dir / "sshd", dir / "node-home")) {
    fs::create_directories(dir / "node-home");
    const fs::path payload = dir / "remote-linux";
    // 10 << 20 is 10,485,760 bytes. The fixed seed repeats the same content on every run, and
    // pseudo-random bytes leave compression nothing to gain.
    std::string noise(10 << 20, '\0');
    std::mt19937 random(7);
    for (char& c : noise) c = static_cast<char>(random());
    write_file(payload / "bin" / "tamrel", noise);
    write_file(payload / "plugins" / "tamrel-codex" / ".codex-plugin" / "plugin.json", "{}");
    write_file(payload / "plugins" / "tamrel-codex" / ".mcp.json", "{}");
    // The script's exit status is that of the test: 0 only if the program arrived under the folder
    // given as first argument. It does no more, so the figure is not inflated by installation
    // work.
    write_file(payload / "installer" / "install-tamrel-remote-linux.sh",
               "test -f \"$1/bin/tamrel\"\n");
    NodeRecord node;
    node.node_id = "bench";
    node.host = "127.0.0.1";
    node.ssh_user = "root";
    write_nodes(nodes_registry_path(), {node});
    // The override takes a pointer to this vector, so it is reset to null below, before the vector
    // goes out of scope.
    const std::vector<fs::path> tools{sshd.dir / "bin"};
    set_system_tool_folders_for_testing(&tools);
    const auto start = Clock::now();
    try {
      deploy_remote_nodes(payload, log);
      // Set only on success; after an exception or a failed sshd start the report shows -1.
      deploy_ms = ms_since(start);
    } catch (const std::exception& error) {
      std::cerr << "remote-deploy failed: " << error.what() << "\n";
    }
    set_system_tool_folders_for_testing(nullptr);
  } else {
    std::cerr << "sshd did not start; remote-deploy not measured\n";
  }

  std::cerr << "rounds: " << rounds << "\n"
            << "install-step local-agent-api-service to RUNNING: median " << median(install_ms)
            << " ms\n"
            << "the service's own start to RUNNING:               median " << median(start_ms)
            << " ms\n"
            << "install minus own start: " << median(install_ms) - median(start_ms)
            << " ms (target: at most 2000 ms)\n"
            << "remove-feature local-agent-api-service: median " << median(remove_ms) << " ms\n"
            << "remote-deploy of a 10 MB payload to loopback sshd: " << deploy_ms << " ms\n"
            << "machine root before:" << (before.empty() ? " (absent)" : "") << "\n";
  for (const auto& entry : before) std::cerr << "  " << entry << "\n";
  std::cerr << "machine root after removal:\n";
  for (const auto& entry : after) std::cerr << "  " << entry << "\n";
  // The log lies inside the scratch folder, so it is closed before that folder is deleted. sshd
  // ends later, when its object is destroyed on return, which needs only the pid.
  close_helper_log(log);
  fs::remove_all(dir);
  return 0;
}
