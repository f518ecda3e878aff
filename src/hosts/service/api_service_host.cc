/*
 * Turns the command words of the machine service into the options of the service host and runs its
 * dispatcher with them. service_host_main answers help and option faults first, then settles the
 * machine root, builds the layout from it and lets `--config` and `--service-name` replace the
 * defaults. The search for the `tamrel` program waits for the host's on_state_root callback and
 * hands its result on through the process environment, as TAMREL_EXE.
 */
#include "hosts/service/api_service_host.h"

#include <iostream>

#include "api/machine_service_state.h"
#include "api/service_host.h"
#include "api/service_layout.h"
#include "foundation/argument_check.h"
#include "foundation/arguments.h"
#include "platform/env_paths.h"
#include "platform/environment.h"
#include "platform/service.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// The status follows a symbolic link, so a link to a program counts. One execute bit of the three
// is enough, and a path whose status fails is no program.
bool is_executable_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && fs::is_regular_file(status) &&
         (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                  fs::perms::others_exec)) != fs::perms::none;
}

}  // namespace

fs::path resolve_machine_root() {
  return platform::machine_root();
}

std::string host_option(const std::vector<std::string>& words, const std::string& name) {
  // Comparing `i + 1` keeps an empty list out of the loop, where `size() - 1` would wrap around.
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == name) return words[i + 1];
  return "";
}

void point_delivery_at_cli_program(const fs::path& own_program) {
  if (!getenv_trimmed("TAMREL_EXE").empty()) return;
  std::vector<fs::path> candidates;
  const fs::path own = own_program.empty() ? platform::current_executable_path() : own_program;
  if (!own.empty()) candidates.push_back(own.parent_path() / "tamrel");
  try {
    candidates.push_back(platform::state_root() / "bin" / "tamrel");
  } catch (const std::exception&) {
    // No state root: only the program beside this one, or PATH.
  }
  // The bare name stays when no candidate passes.
  std::string chosen = "tamrel";
  for (const fs::path& candidate : candidates) {
    if (is_executable_file(candidate)) {
      chosen = candidate.string();
      break;
    }
  }
  (void)platform::set_environment_variable("TAMREL_EXE", chosen);
}

int service_host_main(const std::vector<std::string>& words) {
  constexpr const char* kUsage =
      "usage: tamrel-api-service [--config <api-service.json>] [--service-name <name>]\n"
      "  The machine API service, run as root by the service manager: `tamrel api "
      "service install` registers it.\n"
      "  The machine root is the one whose Service/bin holds this program, else "
      "/var/lib/Tamrel.\n";
  if (asks_for_help(words)) {
    std::cout << kUsage << std::flush;
    return 0;
  }
  // Past this check an option stands at most once and with a value that is not empty, so an empty
  // answer from host_option below means it was left out.
  if (std::optional<std::string> fault =
          first_argument_fault(words, 0, {.values = {"--config", "--service-name"}})) {
    std::cerr << "tamrel-api-service: " << *fault << "\n" << kUsage << std::flush;
    return 2;
  }
  // Managers start the service without PROGRAMDATA: the program's own place in the layout
  // names the machine root when it lies there.
  const fs::path root = machine_root_of_service_program(platform::current_executable_path())
                            .value_or(resolve_machine_root());
  adopt_machine_root(root);
  const ServiceLayout layout = machine_service_layout(root);
  ServiceHostOptions options;
  options.layout = layout;
  const std::string config = host_option(words, "--config");
  options.config_path = config.empty() ? layout.config_file : fs::path(config);
  options.service_name = host_option(words, "--service-name");
  if (options.service_name.empty()) options.service_name = kDefaultServiceName;
  options.initializer = initialize_service_state;
  // Left to the host's callback because the search reads platform::state_root().
  options.on_state_root = [] { point_delivery_at_cli_program(); };
  const std::uint32_t result = run_service_dispatcher(options, run_api_serve_for_service);
  if (result == platform::kServiceNotStartedByManager)
    std::cerr << "tamrel-api-service: connecting to the service manager failed: this program "
                 "runs only as the machine service, which `tamrel api service install` "
                 "registers\n"
              << std::flush;
  // 1063 is too wide for the 8 bits of an exit status: 1063 - 4 * 256 leaves the 39 a shell sees.
  return static_cast<int>(result);
}

}  // namespace tamrel
