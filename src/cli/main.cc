// Entry of the `tamrel` program.
#include <string>
#include <vector>

#include "api/a2a_delivery_links.h"
#include "cli/dispatch.h"
#include "foundation/beside_work.h"
#include "platform/init.h"

int main(int argc, char** argv) {
  tamrel::platform::init_process();
  tamrel::platform::remember_process_arguments(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  // A gateway send's delivery ends the caller's task, and a read of it asks a late agent again.
  tamrel::link_a2a_gateway_to_deliveries();
  const int code = tamrel::run_tamrel(args);
  // Pushes and asks started beside a request end before the program does.
  tamrel::finish_beside_work();
  return code;
}
