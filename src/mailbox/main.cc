#include "mailbox/mailbox_window.h"

// The font library keeps its caches for the life of the process; under the leak checker of
// sanitized builds they are no leak of this program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libX11.so\n";
}

int main(int argc, char** argv) {
  return tamrel::mailbox_main(argc, argv);
}
