/*
 * Checks a command's words in separate passes that step through the list alike: a value option
 * takes the next word with it, so that word is not judged as an option. first_argument_fault runs
 * the passes in a fixed order and returns the first fault: missing or repeated values, then
 * malformed numbers, then unknown words. The later passes step over values without checking that
 * they are there, so the value pass has to come first.
 */
#include "foundation/argument_check.h"

#include <algorithm>
#include <set>

#include "foundation/text.h"

namespace tamrel {

bool asks_for_help(const Arguments& args) {
  return has_flag(args, "--help") || has_flag(args, "-h");
}

std::optional<std::string> first_unknown_argument(
    const Arguments& args, std::size_t first, const std::vector<std::string_view>& value_options,
    const std::vector<std::string_view>& flags) {
  auto among = [](const std::vector<std::string_view>& names, const std::string& arg) {
    return std::find(names.begin(), names.end(), arg) != names.end();
  };
  for (std::size_t i = first; i < args.size(); ++i) {
    if (among(value_options, args[i])) {
      // Skips the value unseen, so "--proxy --bogus" gives no unknown word here; if the option is
      // last, the loop simply ends.
      ++i;
    } else if (!among(flags, args[i])) {
      return args[i];
    }
  }
  return std::nullopt;
}

std::optional<std::string> first_option_value_fault(
    const Arguments& args, std::size_t first, const std::vector<std::string_view>& value_options,
    const std::vector<std::string_view>& flags, const std::vector<std::string_view>& repeatable) {
  auto among = [](const std::vector<std::string_view>& names, const std::string& arg) {
    return std::find(names.begin(), names.end(), arg) != names.end();
  };
  std::set<std::string> seen;
  for (std::size_t i = first; i < args.size(); ++i) {
    // Unknown words are passed over here, which is why "--bogus --port" is reported as a missing
    // value for --port.
    if (!among(value_options, args[i])) continue;
    // An empty variable in a script gives a blank value: that is no value either.
    if (i + 1 == args.size() || is_blank(args[i + 1]) || among(value_options, args[i + 1]) ||
        among(flags, args[i + 1]))
      return "option needs a value: " + args[i];
    // The insert fails for a name already seen, so a second "--port" is a fault unless it is
    // listed as repeatable.
    if (!seen.insert(args[i]).second && !among(repeatable, args[i]))
      return "option given more than once: " + args[i];
    ++i;
  }
  return std::nullopt;
}

std::optional<std::string> first_argument_fault(const Arguments& args, std::size_t first,
                                                const OptionRules& rules) {
  if (rules.blank_is_value) {
    // Blank values stand in for a value the option checker would otherwise ask for.
    Arguments filled = args;
    // Only the copy is filled, so the number check below still sees which values were blank.
    for (std::size_t i = first; i < filled.size(); ++i)
      if (is_blank(filled[i])) filled[i] = "-";
    if (std::optional<std::string> fault =
            first_option_value_fault(filled, first, rules.values, rules.flags, rules.repeatable))
      return fault;
  } else if (std::optional<std::string> fault = first_option_value_fault(
                 args, first, rules.values, rules.flags, rules.repeatable)) {
    return fault;
  }
  auto among = [](const std::vector<std::string_view>& names, const std::string& arg) {
    return std::find(names.begin(), names.end(), arg) != names.end();
  };
  for (std::size_t i = first; i + 1 < args.size(); ++i) {
    if (!among(rules.values, args[i])) continue;
    // A blank that counts as a value has no digits to test, so it is exempt from the number check.
    const bool blank_taken = rules.blank_is_value && is_blank(args[i + 1]);
    if (among(rules.numbers, args[i]) && !blank_taken && !is_whole_number(args[i + 1]))
      return "option needs a whole number: " + args[i] + " " + args[i + 1];
    ++i;
  }
  if (std::optional<std::string> unknown =
          first_unknown_argument(args, first, rules.values, rules.flags))
    return "unknown option: " + *unknown;
  return std::nullopt;
}

}  // namespace tamrel
