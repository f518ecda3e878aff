// tamrel-sc: controls the services of this machine.
#include <string>
#include <vector>

#include "cli/sc_command.h"
#include "platform/errors.h"
#include "platform/init.h"

int main(int argc, char** argv) {
  tamrel::platform::init_process();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tamrel::platform::exit_status_for(tamrel::run_sc_command(args));
}
