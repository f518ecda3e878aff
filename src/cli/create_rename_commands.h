// `tamrel create` and `tamrel rename`: read the options, run one workflow and print its
// result as the lines that people and calling agents read.
#pragma once

#include "cli/arguments.h"

namespace tamrel {

int run_create_command(const Arguments& args);
int run_rename_command(const Arguments& args);

}  // namespace tamrel
