/*
 * Builds the default A2A settings, deriving base_url from the host and port defaults.
 */
#include "a2a/server/server_options.h"

namespace tamrel {

A2aServerOptions construct_a2a_server_options() {
  A2aServerOptions options;
  options.base_url = "http://" + options.host + ":" + std::to_string(options.port) + "/a2a";
  return options;
}

}  // namespace tamrel
