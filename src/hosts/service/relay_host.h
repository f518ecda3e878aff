// `tamrel-relay`: the API server in relay mode on its own, as "serve" and the serve options.
#pragma once

#include <string>
#include <vector>

namespace tamrel {

// The words after the program name → the exit code (1 with the usage text without "serve").
int relay_host_main(const std::vector<std::string>& words);

}  // namespace tamrel
