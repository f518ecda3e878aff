// Command-line entry of `tamrel`: usage, version, state preparation and the command table.
#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "cli/arguments.h"

namespace tamrel {

// What a handler is given of the argument list.
enum class CommandArguments {
  kWholeList,  // the list with the command word
  kAfterWord,  // the list without the command word
  kNone,       // nothing
};

struct CommandEntry {
  const char* word;
  int (*handler)(const Arguments& args);
  CommandArguments arguments;
  // The entry matches only when the second element is "--stdio".
  bool requires_stdio = false;
};

// The commands in matching order; a command family adds its one entry here.
const std::vector<CommandEntry>& command_table();

void print_usage(std::ostream& out = std::cout);
int dispatch_command_line(const Arguments& args);

// Runs one invocation; the result is the process exit code.
int run_tamrel(const std::vector<std::string>& args);

}  // namespace tamrel
