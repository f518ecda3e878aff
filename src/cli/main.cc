// Entry of the `tamrel` program.
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "platform/init.h"

int main(int argc, char** argv) {
  tamrel::platform::init_process();
  tamrel::platform::remember_process_arguments(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tamrel::run_tamrel(args);
}
