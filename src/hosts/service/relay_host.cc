#include "hosts/service/relay_host.h"

#include "api/api_commands.h"
#include "hosts/service/api_service_host.h"

namespace tamrel {

int relay_host_main(const std::vector<std::string>& words) {
  point_delivery_at_cli_program();
  std::vector<std::string> args{"serve"};
  args.insert(args.end(), words.begin(), words.end());
  return run_relay_server_command(args);
}

}  // namespace tamrel
