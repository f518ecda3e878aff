// Command-line entry of `tamrel`: usage, version, state preparation and the command table.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments.h"
#include "foundation/argument_check.h"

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
// The usage lines of one command ("send", "registry add-agent", or a family: "registry"): those
// that begin with "tamrel <command>"; the whole usage when none does.
void print_command_usage(std::ostream& out, std::string_view command);
// A family whose subcommand (args[1]) is missing or unknown: an unknown one is named on standard
// error ("tamrel <family>: unknown subcommand: <word>"); the family's usage follows on standard
// output. Returns `code`.
int refuse_subcommand(const Arguments& args, std::string_view family, int code);
// A command's option check: on a fault, "tamrel <command>: <fault>" and the command's usage on
// standard error, and `code`; nullopt when the options are sound.
std::optional<int> refuse_faulty_options(const Arguments& args, std::size_t first,
                                         const OptionRules& rules, const std::string& command,
                                         int code);
int dispatch_command_line(const Arguments& args);

// Runs one invocation; the result is the process exit code.
int run_tamrel(const std::vector<std::string>& args);

}  // namespace tamrel
