// Process-wide set-up that every program's main runs first.
#pragma once

namespace tamrel::platform {

// Ignores SIGPIPE so that a closed pipe or socket is an error return, not a death.
void init_process();

// Keeps the program's own argument vector, so that a secret given on it can be blanked later.
void remember_process_arguments(int argc, char** argv);
// Blanks, in the remembered vector, the value after each exact `option`: it stops showing in
// the process list that other local users can read. The program's own copies are untouched.
void hide_process_option_value(const char* option);

}  // namespace tamrel::platform
