/*
 * Builds the paths of the machine-wide installation by joining fixed names onto one root, so that
 * code which knows the root agrees on where things are.
 */
#include "api/service_layout.h"

#include "platform/env_paths.h"

namespace tamrel {

ServiceLayout machine_service_layout(const std::filesystem::path& root) {
  ServiceLayout layout;
  layout.root = root;
  layout.service_dir = root / "Service";
  layout.relay_dir = root / "Relay";
  layout.service_state_dir = layout.service_dir / "state";
  layout.service_state_root = layout.service_state_dir / "Tamrel";
  layout.service_bin_dir = layout.service_dir / "bin";
  // The name "Tamrel" comes a second time below the state folder: root /srv/x/Tamrel gives
  // /srv/x/Tamrel/Service/state/Tamrel/config/api-service.json.
  layout.config_file = layout.service_state_root / "config" / "api-service.json";
  layout.logs_dir = layout.service_state_root / "logs";
  layout.api_service_executable =
      layout.service_bin_dir / platform::linux_program_name("tamrel-api-service.exe");
  layout.user_broker_executable =
      layout.service_bin_dir / platform::linux_program_name("tamrel-user-broker.exe");
  layout.relay_executable =
      layout.relay_dir / "bin" / platform::linux_program_name("tamrel-relay.exe");
  return layout;
}

std::filesystem::path machine_api_config_path() {
  return machine_service_layout(platform::machine_root()).config_file;
}

}  // namespace tamrel
