#include "platform/init.h"

#include <signal.h>

#include <cstring>

namespace tamrel::platform {

namespace {

int g_argc = 0;
char** g_argv = nullptr;

}  // namespace

void init_process() {
  signal(SIGPIPE, SIG_IGN);
}

void remember_process_arguments(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
}

void hide_process_option_value(const char* option) {
  for (int i = 1; i + 1 < g_argc; ++i) {
    if (g_argv[i] == nullptr || std::strcmp(g_argv[i], option) != 0) continue;
    // /proc/<pid>/cmdline reads this memory itself, so the bytes are overwritten in place.
    char* value = g_argv[i + 1];
    if (value != nullptr) std::memset(value, 'x', std::strlen(value));
  }
}

}  // namespace tamrel::platform
