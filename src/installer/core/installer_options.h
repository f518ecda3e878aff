// The installer's own checks of its argument list, made before anything is written: a request
// for the usage, and the usage errors (a value option without its value or given twice, an
// option or word no command takes).
#pragma once

#include <optional>
#include <string>

#include "foundation/arguments.h"

namespace tamrel {

// "--help" or "-h" anywhere, or "help" as the command word or right after it.
bool asks_for_installer_help(const Arguments& args);
// The command whose usage a request for help shows: the word after "help", else the command
// word; empty for the program's whole usage.
std::string help_command(const Arguments& args);
// The line for standard error when the arguments of a known command are not usable, such as
// "tamrel-installer: --install-root needs a folder"; nullopt when they are.
std::optional<std::string> installer_usage_fault(const Arguments& args, const std::string& command);

}  // namespace tamrel
