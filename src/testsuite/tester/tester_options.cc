/*
 * Turns the arguments that follow the program name into a TesterOptions value and holds the usage
 * text. The first argument must be the command or a help flag, and the rest is read from left to
 * right. Parsing stops at the first help flag or error, and values read before that point stay in
 * the result.
 */
#include "testsuite/tester/tester_options.h"

#include <cerrno>
#include <cstdlib>

#include "foundation/text.h"

namespace tamrel {

std::optional<int> parse_spacing_seconds(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && is_ascii_space(text[at])) ++at;
  std::size_t digits = at;
  if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
  // Text that is empty, blank or a lone sign has no digit left and ends here.
  if (digits >= text.size()) return std::nullopt;
  for (std::size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // Digits only from here on, so the value is whole; anything longer than this is out of range.
  if (text.size() - digits > 9) return std::nullopt;
  // Conversion starts at the sign, not at the first digit, so "-1" gives -1 and fails the range
  // check while "-0" gives 0 and passes. Nine digits reach at most 999999999, which fits an int.
  const int value = std::atoi(text.c_str() + at);
  if (value < 0 || value > kMaxSpacingSeconds) return std::nullopt;
  return value;
}

TesterOptions parse_tester_options(const std::vector<std::string>& args) {
  TesterOptions options;
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    options.ok = true;
    options.help = true;
    return options;
  }
  if (args[0] != "test-all" && args[0] != "--test-all") {
    options.error = "expected test-all command";
    return options;
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.ok = true;
      options.help = true;
      return options;
    }
    if (arg == "--log") {
      if (i + 1 >= args.size() || is_blank(args[i + 1])) {
        options.error = "--log requires a file path";
        return options;
      }
      // Stepping the index here keeps the path from being read as the next option, so a path may
      // itself start with dashes.
      options.log_path = args[++i];
    } else if (arg == "--spacing-seconds") {
      if (i + 1 >= args.size()) {
        options.error = "--spacing-seconds requires a value";
        return options;
      }
      const std::optional<int> spacing = parse_spacing_seconds(args[++i]);
      if (!spacing) {
        options.error = "--spacing-seconds must be between 0 and 3600";
        return options;
      }
      options.spacing_seconds = *spacing;
    } else {
      options.error = "unknown option: " + arg;
      return options;
    }
  }
  options.ok = true;
  return options;
}

std::string tester_usage() {
  return "Usage:\n"
         "  tamrel-tester test-all [--log <file>] [--spacing-seconds <0-3600>]\n"
         "\n"
         "The command writes JSONL events in real time. Without --log, the log is stored under "
         "<state root>/test-runs/headless. It dispatches every test and does not "
         "wait for replies.\n";
}

}  // namespace tamrel
