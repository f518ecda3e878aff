// Entry of the `installer-silent-launcher` program.
#include "launcher/silent_launcher.h"
#include "platform/init.h"

int main(int argc, char** argv) {
  tamrel::platform::init_process();
  return tamrel::launcher_main(argc, argv);
}
