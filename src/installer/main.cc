// Entry of the `tamrel-installer` program.
#include "installer/core/installer_entry.h"
#include "platform/errors.h"
#include "platform/init.h"

// Process setup comes first; the installer's result reaches the system through exit_status_for.
int main(int argc, char** argv) {
  tamrel::platform::init_process();
  return tamrel::platform::exit_status_for(tamrel::installer_main(argc, argv));
}
