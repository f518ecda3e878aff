#include "cli/dispatch.h"

#include <iostream>

namespace tamrel {

int run_tamrel(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "--version" || args[0] == "version")) {
    std::cout << "tamrel 0.1.0\n";
    return 0;
  }
  std::cerr << "usage: tamrel <command> [options]\n";
  return args.empty() ? 2 : 1;
}

}  // namespace tamrel
