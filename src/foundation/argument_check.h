// Checks of a command's whole argument list, for commands that refuse what they do not know.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/arguments.h"

namespace tamrel {

// True when "--help" or "-h" is among the arguments.
bool asks_for_help(const Arguments& args);
// The first argument from index `first` on that is neither one of the options nor the value of
// a value option (which takes the next argument); nullopt when every argument is known.
std::optional<std::string> first_unknown_argument(
    const Arguments& args, std::size_t first, const std::vector<std::string_view>& value_options,
    const std::vector<std::string_view>& flags);
// The first value option from index `first` on that has no value (it is last, its value is
// blank, or another of the options follows it) or is given again though not `repeatable`:
// "option needs a value: --port" or "option given more than once: --port". nullopt when none.
std::optional<std::string> first_option_value_fault(
    const Arguments& args, std::size_t first, const std::vector<std::string_view>& value_options,
    const std::vector<std::string_view>& flags,
    const std::vector<std::string_view>& repeatable = {});

}  // namespace tamrel
