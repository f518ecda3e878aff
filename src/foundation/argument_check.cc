#include "foundation/argument_check.h"

#include <algorithm>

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
      ++i;
    } else if (!among(flags, args[i])) {
      return args[i];
    }
  }
  return std::nullopt;
}

}  // namespace tamrel
