/*
 * Checks the installer's argument list against two fixed tables, one of options that take a value
 * and one of plain flags. The arguments are first brought to one form, with the command and
 * feature words dropped and "name=value" split; then missing values, repeated values and unknown
 * arguments are looked for in that order, and the first fault found becomes the message. Requests
 * for help are recognised separately, from the raw arguments.
 */
#include "installer/core/installer_options.h"

#include <string_view>
#include <vector>

#include "foundation/argument_check.h"

namespace tamrel {

namespace {

struct ValueOption {
  std::string_view name;
  std::string_view needs;  // what the missing value is, for the message
};

// The one list of options that take a value. An entry here makes both written forms, the
// missing-value message and the check for repeats work for that option.
constexpr ValueOption kValueOptions[] = {
    {"--command", "a command word"},
    {"--log-dir", "a folder"},
    {"--warnings-path", "a file"},
    {"--install-root", "a folder"},
    {"--machine-data-root", "a folder"},
    {"--extension-root", "a folder"},
    {"--cursor-extension-root", "a folder"},
    {"--snapshot-root", "a folder"},
    {"--journal-path", "a file"},
    {"--path", "a file"},
    {"--status-path", "a file"},
};

// These take no value. "--noninteractive=1" is therefore not split and ends as an unknown option.
constexpr std::string_view kFlags[] = {
    "--noninteractive",
    "--codex-module-selected",
    "--cursor-module-selected",
    "--vscode-copilot-module-selected",
    "--vscode-native-module-selected",
    "--remote-module-selected",
    "--a2a-selected",
    "--cursor-preflight-required",
    "--finalize-uninstall-snapshot",
};

std::vector<std::string_view> value_option_names() {
  std::vector<std::string_view> names;
  for (const auto& option : kValueOptions) names.push_back(option.name);
  return names;
}

// Also serves as the test for "takes a value": nullptr means no. The pointer leads into the
// constant table, so it stays valid.
const ValueOption* value_option(std::string_view name) {
  for (const auto& option : kValueOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// An empty argument is not a word, and testing that first keeps front() off an empty string.
bool is_word(const std::string& argument) {
  return !argument.empty() && argument.front() != '-';
}

bool takes_feature(const std::string& command) {
  return command == "install-step" || command == "remove-feature";
}

// The option arguments with "name=value" split in two, so that both forms count alike; the
// command word and a feature word are left out.
Arguments option_arguments(const Arguments& args, const std::string& command) {
  Arguments options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& argument = args[i];
    if (i == 0 && is_word(argument)) continue;
    // With "install-step path --install-root=/a" the first two words are dropped and
    // "--install-root", "/a" remain. For "install prepare" the second word stays and is reported
    // later as unexpected.
    if (i == 1 && takes_feature(command) && is_word(argument)) continue;
    // The first "=" splits, so a value may itself contain one: "--path=a=b" gives "a=b". "--path="
    // gives an empty value, which is later reported as missing.
    const std::size_t equals = argument.find('=');
    if (argument.starts_with("--") && equals != std::string::npos &&
        value_option(std::string_view(argument).substr(0, equals))) {
      options.push_back(argument.substr(0, equals));
      options.push_back(argument.substr(equals + 1));
      continue;
    }
    options.push_back(argument);
  }
  return options;
}

}  // namespace

bool asks_for_installer_help(const Arguments& args) {
  if (asks_for_help(args)) return true;
  if (!args.empty() && args[0] == "help") return true;
  // "help" counts only directly after the command word; further on it could be the value of an
  // option.
  return args.size() >= 2 && is_word(args[0]) && args[1] == "help";
}

std::string help_command(const Arguments& args) {
  if (args.empty()) return {};
  if (args[0] == "help") return args.size() >= 2 && is_word(args[1]) ? args[1] : "";
  // The "--command" option outranks a leading command word, and the first one found wins. The 10
  // is the length of "--command=".
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--command=")) return args[i].substr(10);
    if (args[i] == "--command" && i + 1 < args.size()) return args[i + 1];
  }
  return is_word(args[0]) ? args[0] : "";
}

std::optional<std::string> installer_usage_fault(const Arguments& args,
                                                 const std::string& command) {
  const Arguments options = option_arguments(args, command);
  const std::vector<std::string_view> values = value_option_names();
  const std::vector<std::string_view> flags(std::begin(kFlags), std::end(kFlags));
  // Flags may repeat (a script adds --noninteractive to what it was given); values may not,
  // since only one of them could be used.
  for (std::size_t i = 0; i + 1 < options.size(); ++i) {
    // "--install-root --codex-module-selected" with the folder left out, or with an option
    // this program does not know in its place.
    if (value_option(options[i]) && options[i + 1].starts_with("--")) {
      // Caught here because the later check would take the following option for the value:
      // "--install-root --frobnicate" would look like a folder called "--frobnicate".
      return "tamrel-installer: " + options[i] + " needs " +
             std::string(value_option(options[i])->needs);
    }
    // Steps over the value, so the scan resumes at the next option. A value option at the very end
    // has no follower and is left to the next check.
    if (value_option(options[i])) ++i;
  }
  if (const auto fault = first_option_value_fault(options, 0, values, flags)) {
    // Relies on the fault text ending with the option's name and beginning with "option needs a
    // value" when the value is missing. The name must be in the table, since its entry is read
    // without a null check.
    const std::string name = fault->substr(fault->rfind(' ') + 1);
    if (fault->starts_with("option needs a value")) {
      return "tamrel-installer: " + name + " needs " + std::string(value_option(name)->needs);
    }
    return "tamrel-installer: " + name + " is given more than once";
  }
  if (const auto unknown = first_unknown_argument(options, 0, values, flags)) {
    if (unknown->starts_with("-")) return "tamrel-installer: unknown option: " + *unknown;
    return "tamrel-installer: unexpected argument: " + *unknown;
  }
  return std::nullopt;
}

}  // namespace tamrel
