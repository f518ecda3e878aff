/*
 * Runs one named step of the installation per call. The step's name is looked up in a table that
 * pairs it with a handler, and the handler works from one bundle holding the layout, the log and
 * the interactive flag. Failures travel as exceptions, while a separate lookup tells a caller
 * whether a name counts as optional. The steps share no memory between calls, only what is on
 * disk: many need the installed program, and the tester step also needs the installed manifest,
 * both of which the "local-exe" step puts in place. Steps that change an editor's extensions or
 * patches, or the Codex plugin, first pass a gate on that application having been closed.
 */
#include "installer/install/install_feature.h"

#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "foundation/digest.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/process_run.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "installer/config/bridge_extensions.h"
#include "installer/config/codex_plugin.h"
#include "installer/config/mcp_config_entries.h"
#include "installer/core/installer_files.h"
#include "installer/core/logged_process.h"
#include "installer/core/payload_copy.h"
#include "installer/core/placement_record.h"
#include "installer/core/program_placement.h"
#include "installer/cursor/patch_step.h"
#include "installer/install/artifact_sweeps.h"
#include "installer/install/registry_summary.h"
#include "installer/install/rollback_cache_repair.h"
#include "installer/machine/remote_deploy.h"
#include "installer/machine/remote_nodes.h"
#include "installer/machine/service_steps.h"
#include "installer/providers/app_lifecycle_state.h"
#include "installer/providers/provider_app_close.h"
#include "installer/providers/provider_app_restart.h"
#include "installer/providers/running_app_detection.h"
#include "installer/providers/user_path.h"
#include "installer/vscode/copilot_cli_patch.h"
#include "installer/vscode/patch_commands.h"
#include "installer/vscode/uninstall_restore.h"
#include "registry/node_registry.h"

namespace tamrel {

namespace {

namespace fs = std::filesystem;

// The arguments of one call, bundled so that table entries share one signature. The members are
// references to the caller's objects, so a handler must not keep the bundle, or anything that
// captures it, after it returns.
struct FeatureRun {
  const std::string& feature;
  const InstallerLayout& layout;
  InstallerHelperLog& log;
  bool interactive;
};

using FeatureBranch = std::function<void(const FeatureRun&)>;

// Names for which is_optional_install_feature answers true. The table in feature_branches also
// holds six ids that are absent here: "running-app-detection", "prepare", "local-exe",
// "mailbox-tester", "finalize" and "msi-rollback-cache-repair". The two lists are kept by hand, so
// a new step that should count as optional needs an entry in both; with an entry in the table
// alone it still runs but is reported as not optional.
constexpr std::string_view kSoftFeatures[] = {
    "path",
    "mcp-wrapper",
    "provider-lifecycle-close-codex",
    "provider-lifecycle-close-vscode",
    "provider-lifecycle-close-cursor",
    "provider-lifecycle-restart",
    "local-agent-api-service",
    "relay-support",
    "codex-plugin",
    "vscode-copilot-extension",
    "vscode-copilot-mcp",
    "vscode-copilot-patch",
    "vscode-native-extension",
    "vscode-native-mcp",
    "antigravity-mcp",
    "claude-mcp",
    "copilot-cli-patch",
    "cursor-extension",
    "cursor-mcp",
    "cursor-patch",
    "cursor-discovery",
    "local-discovery",
    "local-discovery-core",
    "local-discovery-no-cursor",
    "remote-enroll",
    "remote-deploy",
    "remote-discovery",
};

// Arguments for successive "discover" runs, in the order in which they are run. The order matters
// on failure, because the first word that fails keeps the later ones from running.
const std::vector<std::string> kFullDiscoveryWords = {
    "codex",           "vscode-native", "vscode-copilot",  "antigravity",
    "antigravity-cli", "cursor",        "claude-code-cli", "copilot-cli"};
// The same words without "cursor". Both "local-discovery-core" and "local-discovery-no-cursor" use
// this list, so a change here alters both steps.
const std::vector<std::string> kCoreDiscoveryWords = {
    "codex",           "vscode-native",   "vscode-copilot", "antigravity",
    "antigravity-cli", "claude-code-cli", "copilot-cli"};

// Marked noreturn because it always throws, which lets the compiler treat the code after a call as
// unreachable.
[[noreturn]] void unknown_feature(const std::string& feature) {
  throw std::runtime_error("Unknown install feature: " + feature);
}

// Turns a refusal by the gate into an exception, so a handler that calls this first stops before
// it has changed anything. The scope is the application's short name, such as "vscode", and the
// message is what the caller of the step gets to see.
void require_closed(const FeatureRun& run, const std::string& scope, const std::string& message) {
  if (!check_provider_app_mutation_gate(run.layout, scope, run.log)) {
    throw std::runtime_error(message);
  }
}

// Every MCP entry and the Codex plugin start the installed program.
void require_installed_program(const FeatureRun& run) {
  require_install_file(run.layout.installed_exe, run.feature);
}

// Lower-cases the digest because callers compare digests as plain strings, where "AB12" and "ab12"
// would count as different.
std::string file_sha256(const fs::path& path) {
  return to_lower_ascii(sha256_file_hex(path));
}

// Looks up the digest that the installed manifest, not the packaged one, gives for a logical name
// such as "payload/tamrel.exe". Callers take an empty result to mean that the manifest has no such
// entry, and compare any other result exactly, so it has to be lower-case hex to match
// file_sha256.
std::string installed_manifest_sha256(const InstallerLayout& layout,
                                      const std::string& logical_name) {
  return expected_artifact_sha256(read_text_file(layout.installed_manifest), logical_name);
}

// The OpenCode plug-in that a user's own OpenCode configuration loads, so that the sessions the
// user starts name themselves in their calls of the MCP server that the same entry starts.
fs::path installed_opencode_plugin(const InstallerLayout& layout) {
  return layout.install_root / "mcp" / "opencode" / "tamrel-metadata.js";
}

// Copies the plug-in from plugins/opencode in the payload to mcp/opencode below the install root.
// The destination comes from installed_opencode_plugin so that the path has one definition.
void place_opencode_plugin(const FeatureRun& run) {
  const fs::path placed = installed_opencode_plugin(run.layout);
  place_payload_file(run.layout.install_root,
                     run.layout.payload_root / "plugins" / "opencode" / "tamrel-metadata.js",
                     placed, run.log);
  write_helper_log_line(run.log, "Placed the OpenCode metadata plug-in: " + placed.string());
}

// Cleans up what earlier runs left and creates the folders that later steps write to. finalize
// relies on this cleanup and does none itself.
void prepare(const FeatureRun& run) {
  clear_prior_warnings_file(run.log);
  // The check has to come before the removal: it returns the backups that must survive, and the
  // sweep on the next line receives them as its exceptions. In the opposite order a backup that is
  // still needed could be deleted before anyone had listed it.
  const PathList preserved = verify_vscode_transaction_backups(run.layout.install_root, run.log);
  remove_forbidden_backup_artifacts(run.layout.install_root, run.log, preserved);
  // The editors' own folders of every account: only root may sweep those.
  if (is_process_elevated()) {
    write_helper_log_line(run.log, "prepare cleanup running as root; sweeping VS Code folders.");
    remove_vscode_backup_artifacts(run.log);
  } else {
    write_helper_log_line(run.log,
                          "prepare cleanup skipped the VS Code folders of all users: not root.");
  }
  create_directories_or_throw(run.layout.install_bin_dir);
  create_directories_or_throw(run.layout.registry_dir);
}

// Puts the main program and its manifest in place as a matching pair. The order is: verify the
// packaged program, replace the installed one if it differs, install the manifest, then check the
// installed program against the installed manifest. Stray executables are swept only after that
// check has passed, so a mismatch throws before any of them is removed.
void install_local_exe(const FeatureRun& run) {
  const InstallerLayout& layout = run.layout;
  create_directories_or_throw(layout.install_bin_dir);
  create_directories_or_throw(layout.registry_dir);
  // An unverified program must never replace a working one: every provider's MCP server
  // starts the installed file, and nothing below rolls the replacement back.
  verify_program_against_manifest(layout.payload_exe, layout.artifact_manifest_source,
                                  "payload/tamrel.exe",
                                  "Installer artifact manifest source is missing: ");
  // The existence tests come first so that a missing file is never hashed. On a first installation
  // there is no installed program, so this is false and the replacement below runs.
  const bool same = is_existing_regular_file(layout.payload_exe) &&
                    is_existing_regular_file(layout.installed_exe) &&
                    file_sha256(layout.payload_exe) == file_sha256(layout.installed_exe);
  if (same) {
    write_helper_log_line(run.log,
                          "Installed tamrel already matches the packaged binary; preserving "
                          "active MCP server processes and skipping binary replacement.");
  } else {
    replace_installed_program(
        {layout.payload_exe, layout.artifact_manifest_source, "payload/tamrel.exe"},
        layout.installed_exe, run.log, layout.install_root);
  }
  if (!is_existing_regular_file(layout.artifact_manifest_source)) {
    throw std::runtime_error("Installer artifact manifest source is missing: " +
                             layout.artifact_manifest_source.string() + kUnpackedPackageHint);
  }
  // With identical files the replacement is skipped, so the program that stays is entered in the
  // placement record here.
  if (same) record_placed_file(layout.install_root, layout.installed_exe);
  place_payload_file(layout.install_root, layout.artifact_manifest_source,
                     layout.installed_manifest, run.log);
  // Both values are read back from the installed files rather than reused from the payload, so
  // this also covers the copying itself.
  const std::string expected = installed_manifest_sha256(layout, "payload/tamrel.exe");
  const std::string actual = file_sha256(layout.installed_exe);
  write_helper_log_line(run.log,
                        "Installed artifact manifest: " + layout.installed_manifest.string() +
                            " sha256=" + file_sha256(layout.installed_manifest));
  write_helper_log_line(run.log, "Installed tamrel sha256=" + actual);
  // Tested before the comparison so that a manifest without the entry gets its own message;
  // otherwise it would be reported as a mismatch with an empty expected value.
  if (expected.empty()) {
    throw std::runtime_error("Installed artifact manifest is missing payload/tamrel.exe SHA256.");
  }
  if (expected != actual) {
    throw std::runtime_error("Installed tamrel hash does not match artifact manifest. expected=" +
                             expected + " actual=" + actual);
  }
  write_helper_log_line(run.log, "Installed tamrel hash matches artifact manifest.");
  // The sweep below treats executables that are not on this list as unexpected, so a program that
  // is to stay in the install folder has to be added here or be returned by installed_programs.
  PathList allowed;
  for (const fs::path& program : installed_programs(layout)) add_unique_path(allowed, program);
  // Kept only if it is already there; this step never creates it. Providers that were not selected
  // in this run may still have a configuration that starts it, and removing it would break them.
  const fs::path forwarder = layout.install_bin_dir / "tamrel-mcp";
  if (is_existing_regular_file(forwarder)) {
    add_unique_path(allowed, forwarder);
    write_helper_log_line(run.log,
                          "Preserved previously installed MCP forwarder for unchecked-provider "
                          "compatibility; selected providers are migrated to direct tamrel "
                          "mcp-server configuration: " +
                              forwarder.string());
  }
  remove_unexpected_installed_executables(layout.install_root, allowed, run.log);
  verify_installed_runtime(layout, run.log, true);
}

// Installs the test program and the mailbox window. Verification uses the installed manifest, so
// "local-exe" has to have run first; the packaged manifest is not consulted here.
void install_mailbox_tester(const FeatureRun& run) {
  const InstallerLayout& layout = run.layout;
  create_directories_or_throw(layout.install_bin_dir);
  require_install_file(layout.payload_tester_exe, "mailbox-tester");
  verify_program_against_manifest(
      layout.payload_tester_exe, layout.installed_manifest, "payload/tamrel-tester.exe",
      "Mailbox tester verification requires missing artifact manifest: ");
  replace_installed_program(
      {layout.payload_tester_exe, layout.installed_manifest, "payload/tamrel-tester.exe"},
      layout.installed_tester_exe, run.log, layout.install_root);
  if (!is_existing_regular_file(layout.installed_manifest)) {
    throw std::runtime_error("Mailbox tester verification requires missing artifact manifest: " +
                             layout.installed_manifest.string());
  }
  const std::string expected = installed_manifest_sha256(layout, "payload/tamrel-tester.exe");
  const std::string actual = file_sha256(layout.installed_tester_exe);
  if (expected.empty()) {
    throw std::runtime_error(
        "Installed artifact manifest is missing payload/tamrel-tester.exe SHA256.");
  }
  if (expected != actual) {
    throw std::runtime_error(
        "Installed tamrel-tester hash does not match artifact manifest. expected=" + expected +
        " actual=" + actual);
  }
  // A matching digest shows that the bytes are right, not that the program starts on this machine.
  // The run therefore has to exit with 0 and also print "tamrel-tester test-all" on standard
  // output; either one alone is not enough.
  const BoundedProcessResult help = run_process(layout.installed_tester_exe.string(), {"--help"});
  if (help.exit_code != 0 ||
      help.standard_output.find("tamrel-tester test-all") == std::string::npos) {
    throw std::runtime_error("Installed tamrel-tester command verification failed. output=" +
                             help.standard_output);
  }
  write_helper_log_line(run.log,
                        "Installed tamrel-tester hash matches artifact manifest and test-all "
                        "help is callable.");

  // Placed whether or not its display libraries are on this machine: the window is optional,
  // and install.sh names the packages it lacks.
  const fs::path mailbox = installed_mailbox_program(layout);
  replace_installed_program(packaged_program(layout, "tamrel-mailbox"), mailbox, run.log,
                            layout.install_root);
  verify_program_against_manifest(
      mailbox, layout.installed_manifest, "payload/tamrel-mailbox",
      "Mailbox window verification requires missing artifact manifest: ");
  write_helper_log_line(run.log, "Installed tamrel-mailbox hash matches artifact manifest.");
}

// One "discover" run of the installed program; its exit code.
int run_discovery(const FeatureRun& run, const std::string& label,
                  const std::vector<std::string>& arguments) {
  return run_logged_child_process(run.log, label, run.layout.installed_exe.string(), arguments);
}

// Runs the installed program once per word, one after another. For "codex" that is the command
// "discover codex", logged under the label discover[codex]. The first nonzero exit code throws, so
// the remaining words are not tried and the end line is not logged.
void run_local_discovery(const FeatureRun& run, const std::vector<std::string>& words) {
  verify_installed_runtime(run.layout, run.log, true);
  write_helper_log_line(run.log, "Local discovery begin.");
  for (const std::string& word : words) {
    if (run_discovery(run, "discover[" + word + "]", {"discover", word}) != 0) {
      throw std::runtime_error("Local discovery failed for '" + word + "'.");
    }
  }
  write_helper_log_line(run.log, "Local discovery end.");
}

// Does the Cursor part on its own, so that it can follow a local discovery that left "cursor" out.
void run_cursor_discovery(const FeatureRun& run) {
  verify_installed_runtime(run.layout, run.log, false);
  write_helper_log_line(run.log, "Cursor discovery begin.");
  if (run_discovery(run, "discover[cursor]", {"discover", "cursor"}) != 0) {
    throw std::runtime_error("Cursor discovery failed.");
  }
  write_helper_log_line(run.log, "Cursor discovery end.");
}

// "discover remote" answers 2 for a node that its own settings exclude; only other codes fail.
constexpr int kRemoteDiscoveryExcluded = 2;

// Runs "discover remote --node" for each enabled node in the registry, which is read afresh on
// every call. With no enabled nodes the step succeeds after logging only its begin and end lines.
void run_remote_discovery(const FeatureRun& run) {
  verify_installed_runtime(run.layout, run.log, true);
  write_helper_log_line(run.log, "Remote discovery begin.");
  for (const NodeRecord& node : load_nodes(nodes_registry_path())) {
    // Disabled nodes are passed over without a log line and cannot make the step fail.
    if (!node.enabled) continue;
    const int code = run_discovery(run, "discover[remote:" + node.node_id + "]",
                                   {"discover", "remote", "--node", node.node_id});
    // Exit codes 0 and 2 both move on to the next node. With three enabled nodes that answer 0, 2
    // and 1, the first two pass, the third throws, and any node after it would not be reached.
    if (code != 0 && code != kRemoteDiscoveryExcluded) {
      throw std::runtime_error("Remote discovery failed for node '" + node.node_id + "'.");
    }
  }
  write_helper_log_line(run.log, "Remote discovery end.");
}

// Writes the closing report: manifest details, registry summary and warnings. It only reports on
// the manifest, so if that file is absent its line is left out and the step carries on.
void finalize(const FeatureRun& run) {
  write_helper_log_line(run.log,
                        "Finalization uses cleanup completed by the earlier prepare step.");
  const fs::path& manifest = run.layout.installed_manifest;
  if (is_existing_regular_file(manifest)) {
    const std::string text = read_text_file(manifest);
    write_helper_log_line(run.log,
                          "Final artifact manifest: " + manifest.string() +
                              " sha256=" + file_sha256(manifest) +
                              " source_git_head=" + json_string_field(text, "source_git_head") +
                              " package_version=" + json_string_field(text, "package_version"));
  }
  log_registry_summary(run.log);
  // The interactive flag is used only here; the other steps behave the same with or without it.
  show_warnings_summary(run.log, run.interactive);
}

// The table from step name to handler. It is a function-local static, so it is built once, on the
// first call, and the returned reference stays valid until the program ends. The order of entries
// does not set the order of installation, since each call of run_install_feature runs one entry;
// it matters only if an id were listed twice, in which case the first would win.
const std::vector<std::pair<std::string, FeatureBranch>>& feature_branches() {
  static const std::vector<std::pair<std::string, FeatureBranch>> branches = {
      {"running-app-detection", [](const FeatureRun& r) { detect_running_apps(r.layout, r.log); }},
      {"prepare", prepare},
      {"local-exe", install_local_exe},
      {"mailbox-tester", install_mailbox_tester},
      {"path", [](const FeatureRun& r) { update_user_path(r.layout.install_bin_dir, r.log); }},
      {"mcp-wrapper",
       [](const FeatureRun& r) {
         // The program has to be installed before the wrapper is set up, so this step belongs
         // after "local-exe".
         require_installed_program(r);
         install_mcp_wrapper(r.layout.install_root, r.log);
         place_opencode_plugin(r);
       }},
      {"provider-lifecycle-close-codex",
       [](const FeatureRun& r) { close_provider_app(r.layout, "codex", r.log); }},
      {"provider-lifecycle-close-vscode",
       [](const FeatureRun& r) { close_provider_app(r.layout, "vscode", r.log); }},
      {"provider-lifecycle-close-cursor",
       [](const FeatureRun& r) { close_provider_app(r.layout, "cursor", r.log); }},
      {"provider-lifecycle-restart",
       [](const FeatureRun& r) { restart_provider_apps(r.layout, r.log); }},
      {"vscode-copilot-extension",
       [](const FeatureRun& r) {
         // The gate comes before the installation so that a refusal leaves the extension folder
         // untouched. The other extension and editor patch entries keep the same order.
         require_closed(r, "vscode",
                        "VS Code Copilot extension mutation blocked because selected-provider "
                        "close did not complete.");
         install_vscode_extension(r.layout.vscode_copilot_extension_dir,
                                  r.layout.vscode_copilot_vsix, r.layout.extension_root,
                                  vscode_bridge_extension_ids(), r.log);
       }},
      {"vscode-native-extension",
       [](const FeatureRun& r) {
         require_closed(r, "vscode",
                        "VS Code native extension mutation blocked because selected-provider "
                        "close did not complete.");
         install_vscode_extension(r.layout.vscode_native_extension_dir, r.layout.vscode_native_vsix,
                                  r.layout.extension_root, vscode_native_bridge_extension_ids(),
                                  r.log);
       }},
      {"cursor-extension",
       [](const FeatureRun& r) {
         require_closed(r, "cursor",
                        "Cursor extension mutation blocked because selected-provider close did "
                        "not complete.");
         install_cursor_extension(r.layout.cursor_extension_dir, r.layout.cursor_vsix,
                                  r.layout.cursor_extension_root, r.log);
       }},
      {"local-agent-api-service",
       [](const FeatureRun& r) { install_api_service_step(r.layout, r.log); }},
      {"relay-support", [](const FeatureRun& r) { install_relay_support_step(r.layout, r.log); }},
      {"codex-plugin",
       [](const FeatureRun& r) {
         // Two preconditions hold before the plugin is touched: the gate for Codex has to pass and
         // the program that the plugin starts has to exist.
         require_closed(r, "codex",
                        "Codex plugin mutation blocked because selected-provider close did not "
                        "complete.");
         require_installed_program(r);
         install_codex_plugin(r.layout.codex_plugin_source, r.layout.install_root,
                              r.layout.installed_exe, r.log);
       }},
      {"vscode-copilot-mcp",
       [](const FeatureRun& r) {
         // The entries that write an MCP configuration require the installed program but do not
         // consult the close gate, unlike the extension entries.
         require_installed_program(r);
         install_vscode_copilot_mcp(r.layout.installed_exe, r.log);
       }},
      {"vscode-native-mcp",
       [](const FeatureRun& r) {
         require_installed_program(r);
         install_vscode_native_mcp(r.layout.installed_exe, r.log);
       }},
      {"vscode-copilot-patch",
       [](const FeatureRun& r) {
         require_closed(r, "vscode",
                        "VS Code patch mutation blocked because selected-provider close did not "
                        "complete.");
         // The status path lies below the install root and differs from the one used for the
         // Copilot CLI patch, so the two steps do not share a status file.
         install_vscode_copilot_patch(r.log,
                                      r.layout.install_root / "status" / "vscode-patch.json");
       }},
      {"antigravity-mcp",
       [](const FeatureRun& r) {
         require_installed_program(r);
         install_antigravity_mcp(r.layout.installed_exe, r.log);
       }},
      {"claude-mcp",
       [](const FeatureRun& r) {
         require_installed_program(r);
         install_claude_mcp(r.layout.installed_exe, r.log);
       }},
      {"copilot-cli-patch",
       [](const FeatureRun& r) {
         install_copilot_cli_patch(r.log,
                                   r.layout.install_root / "status" / "copilot-cli-patch.json");
       }},
      {"cursor-mcp",
       [](const FeatureRun& r) {
         require_installed_program(r);
         install_cursor_mcp(r.layout.installed_exe, r.log);
       }},
      {"cursor-patch",
       [](const FeatureRun& r) {
         require_closed(r, "cursor",
                        "Cursor patch mutation blocked because selected-provider close did not "
                        "complete.");
         install_cursor_workbench_patch(r.log, default_cursor_patch_environment());
       }},
      {"local-discovery", [](const FeatureRun& r) { run_local_discovery(r, kFullDiscoveryWords); }},
      {"local-discovery-core",
       [](const FeatureRun& r) { run_local_discovery(r, kCoreDiscoveryWords); }},
      {"local-discovery-no-cursor",
       [](const FeatureRun& r) { run_local_discovery(r, kCoreDiscoveryWords); }},
      {"cursor-discovery", run_cursor_discovery},
      {"remote-enroll",
       [](const FeatureRun& r) {
         // The runtime is checked before the candidates are read, so a broken installation stops
         // the step before any node is enrolled.
         verify_installed_runtime(r.layout, r.log, true);
         enroll_remote_nodes(r.layout.installed_exe,
                             read_remote_node_candidates(r.layout.remote_nodes_json,
                                                         r.layout.remote_nodes_local_json, r.log),
                             r.log);
       }},
      {"remote-deploy",
       [](const FeatureRun& r) { deploy_remote_nodes(r.layout.remote_linux_payload_dir, r.log); }},
      {"remote-discovery", run_remote_discovery},
      {"finalize", finalize},
      {"msi-rollback-cache-repair", [](const FeatureRun& r) { repair_msi_rollback_cache(r.log); }},
  };
  return branches;
}

}  // namespace

// Runs the step with the given name and returns normally only if it succeeded. An exception from a
// handler passes through unchanged and skips the last log line, so a "begin" line without its
// "completed" line marks a step that failed.
void run_install_feature(const std::string& feature, const InstallerLayout& layout,
                         InstallerHelperLog& log, bool interactive) {
  write_helper_log_line(log, "Install feature begin: " + feature);
  // Lives on this stack frame and refers to the parameters, which is enough because handlers run
  // synchronously within this call.
  const FeatureRun run{feature, layout, log, interactive};
  bool found = false;
  for (const auto& [id, branch] : feature_branches()) {
    // Names are compared exactly, including case, so "Path" does not select "path".
    if (id != feature) continue;
    branch(run);
    found = true;
    break;
  }
  // Reached with nothing run when no id matched. Throwing here keeps a mistyped name from being
  // logged as completed.
  if (!found) unknown_feature(feature);
  write_helper_log_line(log, "Install feature completed: " + feature);
}

// Answers from the name alone, without running or looking up a handler. An unknown name gives
// false, just like a required step, so false does not prove that the step exists.
// run_install_feature does not consult this and throws for optional steps too; tolerating such a
// failure is up to the caller.
bool is_optional_install_feature(const std::string& feature) {
  for (std::string_view soft : kSoftFeatures) {
    if (soft == feature) return true;
  }
  return false;
}

}  // namespace tamrel
