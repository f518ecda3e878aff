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

// What a command takes after its own words: value options (each takes the next word), flags,
// the value options that may be given again, and the value options whose value is a number.
struct OptionRules {
  std::vector<std::string_view> values = {};
  std::vector<std::string_view> flags = {};
  std::vector<std::string_view> repeatable = {};
  std::vector<std::string_view> numbers = {};
  // A blank value is a value: for commands whose own checks name an empty one.
  bool blank_is_value = false;
};
// The one check of every program's options, from index `first` on: first_option_value_fault's
// faults, then a number with anything but its digits ("option needs a whole number: --port
// 38999x"), then a word that is no option ("unknown option: --bogus"). nullopt when none.
std::optional<std::string> first_argument_fault(const Arguments& args, std::size_t first,
                                                const OptionRules& rules);

}  // namespace tamrel
