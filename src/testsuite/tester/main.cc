// Entry of the `tamrel-tester` program.
#include "platform/init.h"
#include "testsuite/tester/test_all.h"

int main(int argc, char** argv) {
  tamrel::platform::init_process();
  return tamrel::tester_main(argc, argv);
}
