/*
 * Runs the relay server in one of two ways, chosen by whether a service manager started the
 * process. Under a manager, the machine root is worked out from the program's place or the
 * configuration's, a relay layout is derived from it, and the service host prepares the folders
 * and runs the server until its stop token fires. From a console the same server command runs
 * directly, with none of that machine state. Both ways point TAMREL_EXE at the `tamrel` program.
 */
#include "hosts/service/relay_host.h"

#include <cerrno>
#include <iostream>

#include "api/api_commands.h"
#include "api/service_host.h"
#include "foundation/argument_check.h"
#include "hosts/service/api_service_host.h"
#include "platform/env_paths.h"
#include "platform/security.h"
#include "platform/service.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// The host's own name for the relay; a manager may have it registered under another, as the tests
// do with "TamrelRelayTest".
constexpr const char* kRelayServiceName = "TamrelRelay";

// A service manager passes no home folder and no console: the relay then needs the machine
// state the service host sets up, and reports its state and failures as the service does.
int run_relay_as_service(const std::vector<std::string>& args) {
  const std::string config = host_option(args, "--config");
  const fs::path root = relay_machine_root(platform::current_executable_path(), config);
  adopt_machine_root(root);
  ServiceHostOptions options;
  options.service_name = kRelayServiceName;
  options.layout = relay_service_layout(root);
  options.config_path = config.empty() ? options.layout.config_file : fs::path(config);
  options.prepare_state = prepare_relay_service_state;
  options.on_state_root = [] { point_delivery_at_cli_program(); };
  // The server gets a copy of the words, `--config` among them, so the path the host passes stays
  // unused. The stop token and on_listening tie the server to the host: one ends it, the other
  // tells the host that it listens.
  return static_cast<int>(
      run_service_dispatcher(options, [args](const fs::path&, std::stop_token stop,
                                             std::function<void(std::uint16_t)> on_listening) {
        ApiServerSettings settings;
        settings.on_listening = std::move(on_listening);
        return run_relay_server_command(args, settings, stop);
      }));
}

}  // namespace

fs::path relay_machine_root(const fs::path& program, const std::string& config) {
  const fs::path own = program.lexically_normal();
  // Climbs from <root>/Relay/bin/tamrel-relay over `bin` and `Relay` to the root, then rebuilds
  // the program's path from that guess. Only an exact match counts, so the folder names are kept
  // in the layout alone.
  if (const fs::path candidate = own.parent_path().parent_path().parent_path();
      !candidate.empty() && own == relay_service_layout(candidate).relay_executable)
    return candidate;
  if (std::optional<fs::path> root = machine_root_of_service_program(own)) return *root;
  if (!config.empty()) {
    std::error_code error;
    const fs::path file = fs::absolute(config, error).lexically_normal();
    fs::path candidate = file;
    // Five steps undo Relay/state/Tamrel/config/relay-service.json: config, Tamrel, state, Relay,
    // root. The path is made absolute and normal first, since a "." left in it would count as a
    // level.
    for (int level = 0; level < 5; ++level) candidate = candidate.parent_path();
    if (!error && !candidate.empty() && file == relay_service_layout(candidate).config_file)
      return candidate;
  }
  return platform::machine_root();
}

// Repoints the service fields of the machine layout at the relay's folders, so that the host code
// works on them unchanged. The order matters: the later paths are built from the fields set just
// before.
ServiceLayout relay_service_layout(const fs::path& root) {
  ServiceLayout layout = machine_service_layout(root);
  layout.service_dir = layout.relay_dir;
  layout.service_bin_dir = layout.relay_executable.parent_path();
  layout.service_state_dir = layout.relay_dir / "state";
  layout.service_state_root = layout.service_state_dir / "Tamrel";
  layout.config_file = layout.service_state_root / "config" / "relay-service.json";
  layout.logs_dir = layout.service_state_root / "logs";
  return layout;
}

// Goes from parent to child and checks each folder before it touches it. The first failure ends
// the walk and leaves the folders already made in place.
MachineStepResult prepare_relay_service_state(const ServiceLayout& layout) {
  MachineStepResult result;
  for (const fs::path& folder :
       {layout.root, layout.root / "keys", layout.service_dir, layout.service_state_dir,
        layout.service_state_root, layout.config_file.parent_path(), layout.logs_dir}) {
    if (std::optional<std::string> unsafe = platform::untrusted_machine_path(folder, layout.root)) {
      result.error_code = EACCES;
      result.message = "machine service path is not safe: " + *unsafe;
      return result;
    }
    // These two are checked but neither made nor given the access rule here.
    if (folder == layout.root || folder == layout.root / "keys") continue;
    if (platform::SysError error = platform::create_machine_directories(folder, true)) {
      result.error_code = static_cast<std::uint32_t>(error.code);
      result.message = "could not create machine relay state directory";
      return result;
    }
    MachineStepResult rule = apply_machine_service_acl(folder, true, true);
    if (!rule.succeeded) return rule;
  }
  // Set after the last folder only; the failure returns above leave it at its default.
  result.succeeded = true;
  result.message = "machine relay state prepared";
  return result;
}

int relay_host_main(const std::vector<std::string>& words) {
  if (asks_for_help(words)) {
    std::cout
        << "usage: tamrel-relay serve [--host <ipv4>] [--port <port>] [--pairing-code-file "
           "<file|-> | --pairing-code <code>] [--public]\n"
           "      [--behind-tls-terminator --trusted-proxy <ipv4> [--canonical-external-origin "
           "<https-origin>]\n"
           "       | --tls-cert-thumbprint <sha1> ...] [--config <relay-service.json>]\n"
           "  The API server in relay mode (default port 37662); the TLS options are those of "
           "`tamrel api serve`.\n"
        << std::flush;
    return 0;
  }
  std::vector<std::string> args{"serve"};
  args.insert(args.end(), words.begin(), words.end());
  if (platform::started_by_service_manager()) return run_relay_as_service(args);
  // No service host will call on_state_root here, so the program is looked up before the server
  // starts.
  point_delivery_at_cli_program();
  return run_relay_server_command(args);
}

}  // namespace tamrel
