#include "foundation/arguments.h"

#include <stdexcept>

#include "foundation/text.h"
#include "platform/env_paths.h"

namespace tamrel {

std::string option_value(const Arguments& args, const std::string& option) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) return args[i + 1];
  }
  return {};
}

bool has_flag(const Arguments& args, const std::string& flag) {
  for (const std::string& arg : args) {
    if (arg == flag) return true;
  }
  return false;
}

std::string first_non_empty_trimmed(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    std::string trimmed = trim_ascii(candidate);
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

std::string getenv_trimmed(const std::string& name) {
  return trim_ascii(platform::getenv_windows(name).value_or(std::string()));
}

int parse_int_option(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid stoi argument");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stoi argument out of range");
  }
}

}  // namespace tamrel
