// The installer program's entry: one command per run, picked by its word from the handler
// table, with the run's helper log around it; every failure a command raises ends through one
// failure path (exit 1). Also the option syntax every installer command uses.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/arguments.h"
#include "installer/core/helper_log.h"

namespace tamrel {

// A command's handler gets the whole argument list unchanged; its result is the exit code.
using InstallerHandler = std::function<int(const Arguments& args, InstallerHelperLog& log)>;

struct InstallerCommand {
  std::string word;
  InstallerHandler handler;
};

// The command words in dispatch order (compared exactly); a word not listed gets the usage
// and exit 2. Command families add their rows here as they land.
const std::vector<InstallerCommand>& installer_command_table();

// The program's entry point.
int installer_main(int argc, char** argv);
// The entry from step "one command word" on, over the given commands: the exit code of the
// handler, 0 after a request for the usage, 2 for an unknown word or a usage error (written
// before anything else is), 1 after the failure path. Never throws.
int run_installer(const Arguments& args, const std::vector<InstallerCommand>& commands);
// Run as root over a home or install root that another user owns (sudo -E), the refusal that
// names that user; empty otherwise. Checked before anything is made, the helper log included.
std::string foreign_home_refusal(const Arguments& args);

// The value of "name value" (the first exact name that is not last), else of "name=value";
// empty when absent.
std::string find_option_value(const Arguments& args, const std::string& name);
std::filesystem::path option_value_as_path(const Arguments& args, const std::string& name);
// The run's action label: the command word, with the feature appended for "install-step" and
// "remove-feature" ("install-step-prepare").
std::string installer_action(const Arguments& args, const std::string& command);
void print_installer_usage(std::ostream& out);
// The usage lines of one command; the whole usage for an empty or unknown word.
void print_installer_command_usage(std::ostream& out, const std::string& command);
bool is_installer_command(const std::vector<InstallerCommand>& commands, const std::string& word);
// A provider module counts as selected when its flag is present; providers without a flag
// always do.
bool is_provider_module_selected(const Arguments& args, const std::string& provider_id);
// The provider whose contract row lists the feature id; empty when none does.
std::string provider_for_feature(const std::string& feature_id);

}  // namespace tamrel
