/*
 * Carries out an installation, either as a whole or as one named step. Both commands build the
 * layout, take the lock on the install root and read the placement record before they touch a
 * feature. A feature is then authorized, entered in the provider selection manifest and run, in
 * that order. The whole install works through a list derived from the module flags and turns
 * failures of optional features into warnings, while a failure of any other feature ends it. The
 * exit code tells a clean result from one completed with warnings.
 */
#include "installer/install/install_commands.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/text.h"
#include "installer/core/installer_files.h"
#include "installer/core/installer_layout.h"
#include "installer/core/module_authorization.h"
#include "installer/core/placement_record.h"
#include "installer/install/install_feature.h"
#include "installer/vscode/patch_commands.h"

namespace tamrel {

namespace {

// Compares the text of whole ids, not prefixes, so a new feature must be added to its list by its
// exact name.
bool is_one_of(const std::string& feature, std::initializer_list<const char*> ids) {
  for (const char* id : ids) {
    if (feature == id) return true;
  }
  return false;
}

// Also decides which steps must pass the preflight gate in run_install_step_command. The whole
// install lists none of these ids.
bool is_cursor_feature(const std::string& feature) {
  return is_one_of(feature, {"cursor-extension", "cursor-mcp", "cursor-patch", "cursor-discovery"});
}

// The module guard of a feature that belongs to a module; other features need no flag.
void authorize_feature_module(const Arguments& args, InstallerHelperLog& log,
                              const std::string& feature) {
  // The ids of the branches do not overlap, so their order is free. An id that matches none, such
  // as "prepare" or "provider-lifecycle-close-cursor", returns unchecked.
  if (is_cursor_feature(feature)) {
    authorize_cursor_module_action(args, log, feature);
  } else if (feature == "codex-plugin") {
    authorize_codex_module_action(args, log, feature);
  } else if (is_one_of(feature, {"vscode-copilot-extension", "vscode-copilot-mcp",
                                 "vscode-copilot-patch"})) {
    authorize_vscode_copilot_module_action(args, log, feature);
  } else if (is_one_of(feature, {"vscode-native-extension", "vscode-native-mcp"})) {
    authorize_vscode_native_module_action(args, log, feature);
  } else if (is_one_of(feature, {"local-agent-api-service", "relay-support"})) {
    authorize_a2a_action(args, log, feature);
  } else if (is_one_of(feature, {"remote-enroll", "remote-deploy", "remote-discovery"})) {
    authorize_remote_module_action(args, log, feature);
  }
}

bool is_interactive(const Arguments& args) {
  return !has_flag(args, "--noninteractive");
}

// The order of the list is the order of execution. With only the Codex flag it has eleven entries:
// five basic ones, the close, "codex-plugin" and the four at the end. Without flags it has nine.
std::vector<std::string> install_feature_list(const Arguments& args) {
  const bool codex = has_flag(args, "--codex-module-selected");
  const bool copilot = has_flag(args, "--vscode-copilot-module-selected");
  const bool native = has_flag(args, "--vscode-native-module-selected");
  const bool cursor = has_flag(args, "--cursor-module-selected");
  std::vector<std::string> features = {"running-app-detection", "prepare", "local-exe", "path",
                                       "mcp-wrapper"};
  // Every close comes before the first change to a provider's files.
  if (codex) features.push_back("provider-lifecycle-close-codex");
  // Both modules live in VS Code, so one close serves them even when both are selected.
  if (copilot || native) features.push_back("provider-lifecycle-close-vscode");
  // The Cursor flag adds only this close; the "cursor-" features are not part of this list.
  if (cursor) features.push_back("provider-lifecycle-close-cursor");
  if (codex) features.push_back("codex-plugin");
  if (copilot) {
    features.insert(features.end(),
                    {"vscode-copilot-patch", "vscode-copilot-extension", "vscode-copilot-mcp"});
  }
  if (native) features.insert(features.end(), {"vscode-native-extension", "vscode-native-mcp"});
  // The restart stays last, so that providers come back only after every change and "finalize".
  features.insert(features.end(), {"antigravity-mcp", "local-discovery-core", "finalize",
                                   "provider-lifecycle-restart"});
  return features;
}

// The features a module flag added: when one of them fails, the module the user asked for
// was not installed.
bool is_module_feature(const std::string& feature) {
  // The prefix includes "close-", which keeps "provider-lifecycle-restart" out: it is in the list
  // without any module flag.
  return feature.starts_with("provider-lifecycle-close-") || feature == "codex-plugin" ||
         feature.starts_with("vscode-");
}

}  // namespace

int run_install_command(const Arguments& args, InstallerHelperLog& log) {
  const InstallerLayout layout = build_installer_layout(args, log);
  // The lock has a name so that it lives until the command returns; an unnamed temporary would be
  // destroyed at the end of this statement.
  const platform::FileLock root_lock = open_install_root(args, layout, log);
  // A damaged record is refused before any step, with the line to mend.
  (void)read_placement_record(layout.install_root);
  // Before anything closes VS Code: its patch would only fail on the write afterwards.
  if (has_flag(args, "--vscode-copilot-module-selected")) {
    // Stands outside the loop's try block, so a refusal ends the install before the first feature
    // instead of becoming a warning.
    refuse_unwritable_vscode_patch_targets(find_vscode_agent_host_targets(),
                                           layout.install_root / "status" / "vscode-patch.json",
                                           log);
  }
  const bool interactive = is_interactive(args);
  std::vector<std::string> warned;
  bool module_failed = false;
  for (const std::string& feature : install_feature_list(args)) {
    try {
      // Inside the try block, so a refused authorization counts as a failure of this feature, and
      // the feature does not run.
      authorize_feature_module(args, log, feature);
      write_provider_selection_manifest(layout, feature, args, log);
      run_install_feature(feature, layout, log, interactive);
    } catch (const std::exception& failure) {
      // Rethrows the original exception. Features later in the list do not run, and nothing here
      // undoes the earlier ones.
      if (!is_optional_install_feature(feature)) throw;
      append_installer_warning(log, feature, failure.what());
      warned.push_back(feature + ": " + failure.what());
      // Once set it stays set. An optional feature outside the modules still gives a warning but
      // leaves the exit code at 0.
      module_failed = module_failed || is_module_feature(feature);
    }
  }
  // The warnings file, not a count of caught failures: steps also warn without failing.
  if (!trim_ascii(read_installer_warnings_text(log)).empty()) {
    write_helper_log_line(log, "Tamrel native installer completed with warnings.");
    std::cout << "Tamrel installed with warnings.\n";
  } else {
    write_helper_log_line(log, "Tamrel native installer completed successfully.");
    std::cout << "Tamrel installed successfully.\n";
  }
  std::cout << "Binary: " << layout.installed_exe.string() << '\n';
  std::cout << "Log: " << log.log_path.string() << '\n';
  // Holds only the failures caught above, so this list can be empty although the message says
  // "with warnings".
  for (const std::string& line : warned) {
    std::cout << "Tamrel install feature completed with warning: " << line << '\n';
  }
  std::cout.flush();
  return module_failed ? kInstallerExitCompletedWithWarning : 0;
}

int run_install_step_command(const Arguments& args, InstallerHelperLog& log) {
  // The feature is the second argument, so this check must come before args[1] is read below.
  if (args.size() < 2) throw std::runtime_error("install-step requires a feature name.");
  const InstallerLayout layout = build_installer_layout(args, log);
  const platform::FileLock root_lock = open_install_root(args, layout, log);
  (void)read_placement_record(layout.install_root);
  const std::string& feature = args[1];
  authorize_feature_module(args, log, feature);
  // Authorization comes first, then the gate. A closed gate returns 0 before the selection
  // manifest is written, so a skipped step leaves no entry there.
  if (is_cursor_feature(feature) && !check_cursor_module_preflight_gate(layout, feature, log)) {
    std::cout << "Tamrel Cursor install feature skipped after unsuccessful preflight: " << feature
              << '\n'
              << "Log: " << log.log_path.string() << '\n';
    std::cout.flush();
    return 0;
  }
  // Outside the try block, unlike in the whole install: an error here ends the command even for an
  // optional feature.
  write_provider_selection_manifest(layout, feature, args, log);
  // Handlers are tried in order. The one for refusals must stay ahead of the general one, which
  // would turn an optional feature's refusal into a warning.
  try {
    run_install_feature(feature, layout, log, is_interactive(args));
  } catch (const UserFileRefusal&) {
    // The one step asked for did not happen: a warning and exit 0 would report it done.
    throw;
  } catch (const std::exception& failure) {
    if (!is_optional_install_feature(feature)) throw;
    append_installer_warning(log, feature, failure.what());
    std::cout << "Tamrel install feature completed with warning: " << feature << '\n'
              << "Log: " << log.log_path.string() << '\n';
    std::cout.flush();
    // Here any optional feature that fails gives this code, whereas the whole install returns it
    // only for module features.
    return kInstallerExitCompletedWithWarning;
  }
  std::cout << "Tamrel install feature completed: " << feature << '\n'
            << "Log: " << log.log_path.string() << '\n';
  std::cout.flush();
  return 0;
}

}  // namespace tamrel
