/*
 * Turns an argument list into one handler call and an exit code. run_installer first settles what
 * needs no log: an empty list, a request for help, a usage fault and a home owned by another user.
 * Only then does run_installer_command open the helper log and look up the handler. Whatever is
 * thrown there unwinds through that log, which closes it, and is then reported through a second
 * log and standard error. The option lookups are shared by all these steps and read the arguments
 * without changing them.
 */
#include "installer/core/installer_entry.h"

#include <exception>
#include <iostream>
#include <string_view>

#include "installer/core/installer_files.h"
#include "installer/core/installer_options.h"
#include "installer/core/provider_contract.h"
#include "platform/env_paths.h"
#include "platform/files.h"
#include "platform/process_id.h"
#include "platform/security.h"

namespace tamrel {

namespace {

// The first entry is the heading, which print_installer_command_usage prints by its index. That
// function finds a command's lines by their exact start, two spaces, the program name, the word
// (or "--command=" and the word) and a space, so a new line has to keep this form or its command
// gets the whole usage.
constexpr const char* kUsageLines[] = {
    "usage:",
    "  tamrel-installer install [--codex-module-selected] [--vscode-copilot-module-selected] "
    "[--vscode-native-module-selected] [--log-dir <dir>] [--warnings-path <file>] "
    "[--install-root <dir>] [--extension-root <dir>]",
    "  tamrel-installer install-step <feature> [--codex-module-selected] "
    "[--cursor-module-selected] [--vscode-copilot-module-selected] "
    "[--vscode-native-module-selected] [--log-dir <dir>] [--warnings-path <file>] "
    "[--install-root <dir>] [--extension-root <dir>]",
    "  tamrel-installer install-step local-agent-api-service --a2a-selected "
    "[--machine-data-root <dir>] [--log-dir <dir>]",
    "  tamrel-installer install-step relay-support --a2a-selected [--machine-data-root <dir>] "
    "[--log-dir <dir>]",
    "  tamrel-installer remove-feature <feature> --a2a-selected [--machine-data-root <dir>] "
    "[--log-dir <dir>]",
    "  tamrel-installer cleanup [--log-dir <dir>] [--warnings-path <file>] [--install-root <dir>] "
    "[--extension-root <dir>]",
    "  tamrel-installer cursor-preflight --cursor-module-selected [--log-dir <dir>] "
    "[--warnings-path <file>] [--cursor-extension-root <dir>]",
    "  tamrel-installer cleanup-cursor --cursor-module-selected [--finalize-uninstall-snapshot] "
    "[--log-dir <dir>] [--warnings-path <file>] [--cursor-extension-root <dir>]",
    "  tamrel-installer restore-cursor-uninstall --snapshot-root <dir> [--log-dir <dir>] "
    "[--warnings-path <file>]",
    "  tamrel-installer restore-vscode-uninstall --journal-path <file> [--log-dir <dir>] "
    "[--warnings-path <file>]",
    "  tamrel-installer rollback-cursor [--log-dir <dir>] [--warnings-path <file>] "
    "[--cursor-extension-root <dir>]",
    "  tamrel-installer commit-cursor [--log-dir <dir>] [--warnings-path <file>]",
    "  tamrel-installer patch-vscode --vscode-copilot-module-selected [--log-dir <dir>] "
    "[--warnings-path <file>]",
    "  tamrel-installer diagnose-vscode-patch [--log-dir <dir>] [--warnings-path <file>]",
    "  tamrel-installer --command=diagnose-vscode-file --path <agentHostMain.js> "
    "[--log-dir <dir>] [--warnings-path <file>]",
    "  tamrel-installer --command=patch-vscode-file --path <agentHostMain.js> "
    "--vscode-copilot-module-selected [--log-dir <dir>] [--warnings-path <file>]",
    "  tamrel-installer patch-copilot-cli [--log-dir <dir>] [--warnings-path <file>]",
    "  tamrel-installer --command=patch-copilot-cli-file --path <app.js> [--log-dir <dir>] "
    "[--warnings-path <file>]",
    "  tamrel-installer patch-cursor [--log-dir <dir>] [--warnings-path <file>]",
    "  tamrel-installer --version",
};

struct ModuleFlag {
  const char* provider_id;
  const char* flag;
};

// A provider without a row here counts as selected, so removing a row turns its module on for
// every run.
constexpr ModuleFlag kModuleFlags[] = {
    {"codex", "--codex-module-selected"},
    {"cursor", "--cursor-module-selected"},
    {"vscode_copilot_backed", "--vscode-copilot-module-selected"},
    {"vscode_native", "--vscode-native-module-selected"},
    {"remote", "--remote-module-selected"},
};

// Opens the run's helper log, dispatches the command and returns its exit code; the log's end
// line is written before a failure leaves.
int run_installer_command(const Arguments& args, const std::vector<InstallerCommand>& commands) {
  // The option goes first because in "--command=patch-vscode-file --path x" the first argument is
  // the option itself. The list must not be empty; run_installer has checked that.
  std::string command = find_option_value(args, "--command");
  if (command.empty()) command = args.front();
  const std::string action = installer_action(args, command);
  InstallerHelperLog log = open_helper_log(option_value_as_path(args, "--log-dir"),
                                           option_value_as_path(args, "--warnings-path"), action);
  write_helper_log_line(log, "Tamrel installer helper started command=" + command + " action=" +
                                 action + " pid=" + std::to_string(platform::current_process_id()));
  write_helper_log_line(log, "helper log: " + log.log_path.string());
  for (const auto& row : commands) {
    if (row.word == command) return row.handler(args, log);
  }
  // Reached only by a word without a row; the start lines are already in the log by then.
  print_installer_usage(std::cerr);
  return 2;
}

// Logs the failure in a helper log of its own, tells the person at the machine and returns 1.
// Never throws: when that log cannot be opened either, standard error is all there is.
int report_installer_failure(const Arguments& args, const std::string& message) {
  // The run's own log was closed while the exception unwound, so a new one is opened. Its action
  // comes from the first argument as given: "--command=x" ends up as "fatal---command_x" in the
  // file name.
  try {
    InstallerHelperLog fatal =
        open_helper_log(option_value_as_path(args, "--log-dir"),
                        option_value_as_path(args, "--warnings-path"), "fatal-" + args.front());
    write_helper_log_line(fatal, "FATAL: " + message);
  } catch (...) {
    // The message still reaches standard error below.
  }
  // An interactive run shows the message twice on standard error, here and in the FATAL line.
  if (!has_flag(args, "--noninteractive")) show_message_box("Tamrel Installer Error", message);
  std::cerr << "FATAL: " << message << '\n';
  std::cerr.flush();
  return 1;
}

// The owner of the path, or of its nearest folder that exists.
std::optional<uid_t> owner_of_nearest(std::filesystem::path path) {
  // Climbs one folder at a time: for "/home/u/a/b" with only "/home/u" present, the third lookup
  // answers. The root is its own parent and would loop forever without the break; a relative path
  // runs out and ends empty.
  while (!path.empty()) {
    if (auto identity = platform::followed_file_identity(path)) return identity->owner;
    if (path == path.parent_path()) break;
    path = path.parent_path();
  }
  return std::nullopt;
}

}  // namespace

std::string foreign_home_refusal(const Arguments& args) {
  if (!is_process_elevated()) return {};
  std::vector<std::filesystem::path> places = {platform::user_home()};
  std::filesystem::path root = option_value_as_path(args, "--install-root");
  // Without the option the default root is checked, since that is where the command would write.
  // If it cannot be resolved, the path stays empty and the loop below skips it.
  if (root.empty()) {
    try {
      root = platform::state_root();
    } catch (const std::exception&) {
      // No state root: the command fails on its own before it writes there.
    }
  }
  places.push_back(root);
  const uid_t self = platform::current_user_id();
  for (const std::filesystem::path& place : places) {
    if (place.empty()) continue;
    const std::optional<uid_t> owner = owner_of_nearest(place);
    // An unknown owner is no reason to refuse. The first place with a foreign owner decides the
    // message, the home before the install root.
    if (!owner || *owner == self) continue;
    const std::string user = platform::user_name_of(*owner);
    return "tamrel-installer is running as root over " + place.string() + ", which belongs to " +
           user + "; everything it made there would belong to root. Run it as " + user +
           " (without sudo) for a per-user install; the machine features alone need root, with "
           "root's own home (sudo -H).";
  }
  return {};
}

std::string find_option_value(const Arguments& args, const std::string& name) {
  if (args.size() >= 2) {
    // Stops one short of the end, so a name in last place has no value and falls through to the
    // other form. This form wins wherever it stands: "--log-dir=/a --log-dir /b" gives "/b".
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == name) return args[i + 1];
    }
  }
  // With the "=" included, a longer option that merely starts with the name does not match.
  // "--log-dir=" gives an empty value, the same as an absent option.
  const std::string with_equals = name + "=";
  for (const auto& argument : args) {
    if (argument.starts_with(with_equals)) return argument.substr(with_equals.size());
  }
  return {};
}

std::filesystem::path option_value_as_path(const Arguments& args, const std::string& name) {
  // An absent option becomes an empty path, which open_helper_log takes as the request for its
  // default.
  return std::filesystem::path(find_option_value(args, name));
}

std::string installer_action(const Arguments& args, const std::string& command) {
  // The feature is read from the second place, as in "install-step prepare"; with nothing there
  // the label is the bare command.
  if ((command == "install-step" || command == "remove-feature") && args.size() >= 2) {
    return command + "-" + args[1];
  }
  return command;
}

void print_installer_usage(std::ostream& out) {
  for (const char* line : kUsageLines) out << line << '\n';
  out.flush();
}

void print_installer_command_usage(std::ostream& out, const std::string& command) {
  std::vector<const char*> lines;
  for (const char* line : kUsageLines) {
    const std::string_view text(line);
    // The space after the word keeps "install" from also matching the "install-step" lines, while
    // "install-step" itself collects all three of its own.
    if (text.starts_with("  tamrel-installer " + command + " ") ||
        text.starts_with("  tamrel-installer --command=" + command + " ")) {
      lines.push_back(line);
    }
  }
  if (command.empty() || lines.empty()) return print_installer_usage(out);
  out << kUsageLines[0] << '\n';
  for (const char* line : lines) out << line << '\n';
  out.flush();
}

bool is_installer_command(const std::vector<InstallerCommand>& commands, const std::string& word) {
  // Compares exactly as the dispatch does, so a word accepted here is sure to find its handler
  // there.
  for (const auto& row : commands) {
    if (row.word == word) return true;
  }
  return false;
}

bool is_provider_module_selected(const Arguments& args, const std::string& provider_id) {
  for (const auto& row : kModuleFlags) {
    if (provider_id == row.provider_id) return has_flag(args, row.flag);
  }
  return true;
}

std::string provider_for_feature(const std::string& feature_id) {
  // The first row that lists the feature wins, so the table's order matters if two rows share a
  // scope.
  for (const auto& entry : installer_provider_contract_table()) {
    for (const auto& scope : entry.config_scopes) {
      if (scope == feature_id) return entry.provider_id;
    }
  }
  return {};
}

int run_installer(const Arguments& args, const std::vector<InstallerCommand>& commands) {
  if (args.empty()) {
    print_installer_usage(std::cerr);
    return 2;
  }
  // Asked for, the usage goes to standard output and nothing is written anywhere.
  if (asks_for_installer_help(args)) {
    print_installer_command_usage(std::cout, help_command(args));
    return 0;
  }
  // A command that would run on what it was given refuses it first; an unknown word keeps its
  // helper log and usage below.
  std::string command = find_option_value(args, "--command");
  // Has to pick the word the same way as run_installer_command, or the arguments would be checked
  // for one command and run for another.
  if (command.empty()) command = args.front();
  if (is_installer_command(commands, command)) {
    if (const auto fault = installer_usage_fault(args, command)) {
      std::cerr << *fault << '\n';
      print_installer_command_usage(std::cerr, command);
      return 2;
    }
  }
  // Before the helper log: even the log's folder would be made in the other user's home.
  if (const std::string refusal = foreign_home_refusal(args); !refusal.empty()) {
    // Written directly, because report_installer_failure would open a log and so make the very
    // files this refusal prevents.
    std::cerr << "FATAL: " << refusal << '\n';
    std::cerr.flush();
    return 1;
  }
  // Only the text is kept in the handlers; the report is made after them, and its return value is
  // the exit code 1.
  std::string failure;
  try {
    return run_installer_command(args, commands);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown failure";
  }
  return report_installer_failure(args, failure);
}

}  // namespace tamrel
