// Entry of the `tamrel` program.
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "foundation/beside_work.h"
#include "platform/init.h"

int main(int argc, char** argv) {
  tamrel::platform::init_process();
  tamrel::platform::remember_process_arguments(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = tamrel::run_tamrel(args);
  // Pushes and asks started beside a request end before the program does.
  tamrel::finish_beside_work();
  return code;
}
