/*
 * Puts an editor bridge from the payload into an extension folder, hands its VSIX to the editor's
 * command line, and takes bridges out again. Both installs go through place_extension, which
 * checks the payload, clears earlier copies and registry entries, copies and verifies; the
 * editor's register function then runs the CLI, once for VS Code and in a retry loop for Cursor.
 * Placement comes first, so a failed registration leaves the new folder on disk. Ownership is
 * decided by fixed lower-case prefixes and ids, matched against lower-cased names, and by the
 * prefix read from package.json, matched in its own case.
 */
#include "installer/config/bridge_extensions.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "installer/config/editor_cli_resolution.h"
#include "installer/config/extension_registry_scrub.h"
#include "installer/core/installer_files.h"
#include "installer/core/logged_process.h"
#include "installer/core/path_removal.h"
#include "installer/core/payload_copy.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// Each prefix ends in a hyphen, so a folder named just tamrel.tamrel-velk is not matched while
// tamrel.tamrel-velk-x-1 is. The text must stay lower case, because folder names are lowered
// before the comparison. None of the prefixes covers the tamrel.tamrel-vscode- names; those
// bridges are found by id or by the package's own prefix, which lets the native bridge survive a
// Copilot install.
const std::vector<std::string>& owned_bridge_folder_prefixes() {
  static const std::vector<std::string> prefixes = {"tamrel.tamrel-vs-code-bridge-",
                                                    "tamrel.tamrel-cursor-bridge-",
                                                    "tamrel.tamrel-quarn-",
                                                    "tamrel.tamrel-quarn-vs-code-bridge-",
                                                    "tamrel.tamrel-quarn-cursor-bridge-",
                                                    "tamrel.tamrel-velk-",
                                                    "tamrel.tamrel-oskel-",
                                                    "tamrel.tamrel-mirel-"};
  return prefixes;
}

// Works on its own copy, so the id functions can pass a literal list and return the result. Lower
// case is the form the folder matching needs.
std::vector<std::string> lowered(std::vector<std::string> ids) {
  for (auto& id : ids) id = to_lower_ascii(id);
  return ids;
}

// Trimming makes a member of nothing but blanks come out empty, so the callers' empty checks
// reject it too.
std::string package_member(const std::string& text, const char* name) {
  return trim_ascii(json_string_field(text, name));
}

// Applied twice by place_extension: to the payload before anything is changed and to the target
// after the copy.
bool is_complete_extension_folder(const fs::path& folder) {
  return is_existing_regular_file(folder / "package.json") &&
         is_existing_regular_file(folder / "out" / "extension.js");
}

// The run's standard output, line by line, without the empty piece after a final line feed.
std::vector<std::string> output_lines(const BoundedProcessResult& result) {
  // "a\r\nb\n" splits into "a\r", "b" and an empty piece, and comes back as "a" and "b". One empty
  // piece at most is dropped, so blank lines inside the output are kept.
  std::vector<std::string> lines = split_string(result.standard_output, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

// Shared by the log line and the run itself, so the logged command and the started one cannot
// drift apart.
std::vector<std::string> install_arguments(const fs::path& vsix) {
  return {"--install-extension", vsix.string(), "--force"};
}

void register_with_vscode(const fs::path& vsix, InstallerHelperLog& log,
                          const BridgeRegistrationOptions& options) {
  const fs::path cli = find_vscode_cli(log);
  if (cli.empty()) {
    throw std::runtime_error(
        "VS Code extension registration failed: working VS Code CLI not found.");
  }
  write_helper_log_line(log, "vscode-extension-install begin: " +
                                 format_redacted_command_line(cli, install_arguments(vsix)));
  const BoundedProcessResult result =
      run_editor_cli_install_extension(cli, vsix, options.install_timeout_ms);
  // The output is logged before the exit code is judged, so a failed run leaves its reason in the
  // log. A command line that could not be resolved arrives here too, with exit code -1 and its
  // detail as standard output.
  for (const auto& line : output_lines(result)) {
    write_helper_log_line(log, "vscode-extension-install> " + line);
  }
  write_helper_log_line(
      log, "vscode-extension-install end exit_code=" + std::to_string(result.exit_code));
  if (result.exit_code != 0) {
    throw std::runtime_error(
        "VS Code extension registration failed: code --install-extension local VSIX failed.");
  }
  write_helper_log_line(log, "VS Code extension registered through VS Code CLI: " + vsix.string());
}

// Each round looks the CLI up again, so one that becomes available between rounds is picked up.
// With three attempts and no CLI at all, rounds 1 and 2 log a retry and wait, and round 3 throws.
// With cursor_attempts at zero or below, the loop body does not run and the final throw is reached
// at once.
void register_with_cursor(const fs::path& vsix, InstallerHelperLog& log,
                          const BridgeRegistrationOptions& options) {
  for (int attempt = 1; attempt <= options.cursor_attempts; ++attempt) {
    const std::string n = std::to_string(attempt);
    const bool last = attempt == options.cursor_attempts;
    const fs::path cli = find_cursor_cli(log, options.cursor_search);
    if (cli.empty()) {
      if (last) {
        throw std::runtime_error(
            "Cursor extension registration failed: stable live Cursor CLI not found.");
      }
      write_helper_log_line(
          log, "cursor-extension-install retry reason=live_cli_not_found attempt=" + n);
      std::this_thread::sleep_for(options.cursor_retry_delay);
      continue;
    }
    write_helper_log_line(log, "cursor-extension-install begin attempt=" + n + ": " +
                                   format_redacted_command_line(cli, install_arguments(vsix)));
    const BoundedProcessResult result =
        run_editor_cli_install_extension(cli, vsix, options.install_timeout_ms);
    for (const auto& line : output_lines(result)) {
      // Node's deprecation warnings are kept out of the Cursor log, while the VS Code path logs
      // them. The skip affects the log alone, as success rests on the exit code.
      if (is_node_deprecation_warning(line)) continue;
      write_helper_log_line(log, "cursor-extension-install> " + line);
    }
    write_helper_log_line(log, "cursor-extension-install end attempt=" + n +
                                   " exit_code=" + std::to_string(result.exit_code));
    if (result.exit_code == 0) {
      write_helper_log_line(log,
                            "Cursor extension registered through Cursor CLI: " + vsix.string());
      return;
    }
    write_helper_log_line(log,
                          "cursor-extension-install retry reason=registration_failed attempt=" + n +
                              " selected_cli=" + cli.string());
    std::this_thread::sleep_for(options.cursor_retry_delay);
  }
  // Reached when the last round found a CLI but its install run failed; a last round without a CLI
  // has already thrown inside the loop.
  throw std::runtime_error(
      "Cursor extension registration failed after live-CLI rediscovery retries.");
}

// The steps both editors share, up to the registration.
void place_extension(const std::string& label, const fs::path& extension_dir, const fs::path& vsix,
                     const fs::path& extension_root, std::vector<std::string> scrub_ids,
                     InstallerHelperLog& log) {
  // The payload checks and the package reads below come before the first change on disk, so an
  // incomplete payload leaves the installed copy as it was.
  if (!is_complete_extension_folder(extension_dir)) {
    throw std::runtime_error(label + " extension payload missing required package/runtime files: " +
                             extension_dir.string());
  }
  if (!is_existing_regular_file(vsix)) {
    throw std::runtime_error(label + " extension VSIX payload missing: " + vsix.string());
  }
  const fs::path package = extension_dir / "package.json";
  // The folder name needs the version as well, so a package without one fails here, before any old
  // folder is removed. Publisher Tamrel, name tamrel-cursor-bridge and version 0.2.0 give
  // Tamrel.tamrel-cursor-bridge-0.2.0 under the root.
  const fs::path target = extension_root / read_extension_folder_name(package);
  const std::string folder_prefix = read_extension_folder_prefix(package);
  // The package's own id and prefix join the caller's ids, so the scrub also covers a bridge that
  // is not in the fixed lists. scrub_ids is a copy, and the caller's list does not grow.
  scrub_ids.push_back(to_lower_ascii(read_extension_id(package)));
  scrub_ids.push_back(to_lower_ascii(folder_prefix));
  create_directories_or_throw(extension_root);
  remove_bridge_extension_folders(extension_root, log);
  scrub_extension_registry(extension_root, scrub_ids, label, log);
  // Takes out earlier versions that the fixed prefixes miss, such as
  // Tamrel.tamrel-vscode-copilot-bridge-0.1.0. It must run before the target is created, because
  // the target's name starts with the same prefix and would be removed as well.
  remove_extension_folders_with_prefix(extension_root, folder_prefix, log);
  create_directories_or_throw(target);
  copy_payload_directory(extension_dir, target, log);
  if (!is_complete_extension_folder(target)) {
    throw std::runtime_error(label +
                             " extension verification failed after copy: " + target.string());
  }
  write_helper_log_line(log, "Installed " + label + " extension to: " + target.string());
}

}  // namespace

// Serves both as registry ids and as folder prefixes; in the second use, the version that follows
// the id in a folder name does not matter.
std::vector<std::string> cursor_bridge_extension_ids() {
  return lowered({"tamrel.tamrel-cursor-bridge", "tamrel.tamrel-quarn-cursor-bridge"});
}

std::vector<std::string> all_vscode_bridge_extension_ids() {
  return lowered({"tamrel.tamrel-vs-code-bridge", "tamrel.tamrel-vscode-copilot-bridge",
                  "tamrel.tamrel-vscode-native-bridge", "tamrel.tamrel-quarn-vs-code-bridge",
                  "tamrel.tamrel-velk-vscode-bridge", "tamrel.tamrel-oskel-vscode-bridge",
                  "tamrel.tamrel-mirel-vscode-bridge"});
}

std::vector<std::string> vscode_bridge_extension_ids() {
  std::vector<std::string> ids = all_vscode_bridge_extension_ids();
  // Erases by exact text, so this literal must match the lower-cased entry in the full list.
  // Deriving the list this way carries a new VS Code id over without a second edit.
  std::erase(ids, "tamrel.tamrel-vscode-native-bridge");
  return ids;
}

std::vector<std::string> vscode_native_bridge_extension_ids() {
  return lowered({"tamrel.tamrel-vscode-native-bridge"});
}

std::string read_extension_id(const fs::path& package_json) {
  const std::string text = read_text_file(package_json);
  const std::string publisher = package_member(text, "publisher");
  const std::string name = package_member(text, "name");
  if (publisher.empty() || name.empty()) {
    throw std::runtime_error("extension package is missing publisher or name: " +
                             package_json.string());
  }
  return publisher + "." + name;
}

// The closing hyphen keeps the prefix for tamrel-velk from matching a folder of tamrel-velkx,
// though one of tamrel-velk-x still matches.
std::string read_extension_folder_prefix(const fs::path& package_json) {
  return read_extension_id(package_json) + "-";
}

std::string read_extension_folder_name(const fs::path& package_json) {
  const std::string text = read_text_file(package_json);
  const std::string publisher = package_member(text, "publisher");
  const std::string name = package_member(text, "name");
  const std::string version = package_member(text, "version");
  if (publisher.empty() || name.empty() || version.empty()) {
    throw std::runtime_error("extension package is missing publisher, name, or version: " +
                             package_json.string());
  }
  return publisher + "." + name + "-" + version;
}

std::vector<std::string> find_cursor_bridge_extension_dirs(const InstallerLayout& layout) {
  std::vector<std::string> prefixes = cursor_bridge_extension_ids();
  const fs::path package = layout.cursor_extension_dir / "package.json";
  // An empty folder path joined with package.json would name a file in the working directory, so
  // the emptiness check keeps a stray package there from adding its prefix.
  if (!layout.cursor_extension_dir.empty() && is_existing_regular_file(package)) {
    prefixes.push_back(to_lower_ascii(read_extension_folder_prefix(package)));
  }
  // std::unique drops neighbouring repeats, so the sort has to come first.
  std::sort(prefixes.begin(), prefixes.end());
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  return prefixes;
}

void remove_bridge_extension_folders(const fs::path& folder, InstallerHelperLog& log) {
  remove_subdirectories_with_prefixes(folder, owned_bridge_folder_prefixes(), log);
}

void remove_extension_folders_with_prefix(const fs::path& folder, const std::string& prefix,
                                          InstallerHelperLog& log) {
  // An empty prefix must be turned away: every name starts with the empty string, so all
  // sub-folders would be collected for removal.
  if (folder.empty() || prefix.empty() || !is_existing_directory(folder)) return;
  // Matches are gathered first and removed after the walk, so the directory does not change while
  // its iterator is in use.
  PathList matches;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // A failed increment sets ec and yields the end iterator, which ends the loop. The check after
  // the loop tells that from a normal end and throws before anything is removed.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code status_error;
    const fs::file_status status = it->status(status_error);
    // An entry that vanished after it was listed, or a link to nothing, counts as not found and is
    // passed over; other status errors stop the removal.
    if (status_error && status.type() != fs::file_type::not_found) {
      throw fs::filesystem_error("directory_entry::status", it->path(), status_error);
    }
    if (fs::is_directory(status) && it->path().filename().string().starts_with(prefix)) {
      matches.push_back(it->path());
    }
  }
  if (ec) throw fs::filesystem_error("directory_iterator::operator++", folder, ec);
  for (const auto& match : matches) remove_path_and_log(match, log);
}

BoundedProcessResult run_editor_cli_install_extension(const fs::path& cli, const fs::path& vsix,
                                                      std::int64_t timeout_ms) {
  const EditorCliInvocation invocation =
      resolve_editor_cli_invocation(cli, install_arguments(vsix));
  // Returns a result instead of throwing, so the Cursor loop treats an unresolved command line
  // like a failed run and tries again. The detail goes into standard_output because that is the
  // field the register functions log.
  if (!invocation.resolved) {
    BoundedProcessResult result;
    result.exit_code = -1;
    result.output = invocation.detail;
    result.standard_output = invocation.detail;
    result.standard_error = invocation.detail;
    result.error = invocation.detail;
    return result;
  }
  return resolve_and_run_process(invocation.program.string(), invocation.arguments,
                                 invocation.environment, invocation.working_folder, timeout_ms,
                                 false, "", "", nullptr, 0, ChildDepth::withheld);
}

void install_cursor_extension(const fs::path& extension_dir, const fs::path& vsix,
                              const fs::path& extension_root, InstallerHelperLog& log,
                              const BridgeRegistrationOptions& options) {
  place_extension("Cursor", extension_dir, vsix, extension_root, cursor_bridge_extension_ids(),
                  log);
  register_with_cursor(vsix, log, options);
}

// owned_ids decides which registry entries go besides the package's own. With the list that lacks
// the native bridge, a Copilot install keeps that bridge's entry.
void install_vscode_extension(const fs::path& extension_dir, const fs::path& vsix,
                              const fs::path& extension_root,
                              const std::vector<std::string>& owned_ids, InstallerHelperLog& log,
                              const BridgeRegistrationOptions& options) {
  place_extension("VS Code", extension_dir, vsix, extension_root, owned_ids, log);
  register_with_vscode(vsix, log, options);
}

// The folder pass uses the ids plus the payload's prefix, the registry pass the fixed ids alone. A
// payload package.json without publisher or name throws while the prefixes are built, before any
// folder is removed.
void remove_cursor_bridge_extensions(const InstallerLayout& layout, InstallerHelperLog& log) {
  remove_subdirectories_with_prefixes(layout.cursor_extension_root,
                                      find_cursor_bridge_extension_dirs(layout), log);
  scrub_extension_registry(layout.cursor_extension_root, cursor_bridge_extension_ids(), "Cursor",
                           log);
}

void remove_vscode_bridge_extensions(InstallerHelperLog& log) {
  const fs::path folder = vscode_user_extensions_dir();
  const std::vector<std::string> ids = all_vscode_bridge_extension_ids();
  // Both folder passes are needed: this one takes names such as tamrel.tamrel-cursor-bridge-0.1.0,
  // and the next takes tamrel.tamrel-vscode-copilot-bridge-0.1.0, which no fixed prefix matches.
  remove_bridge_extension_folders(folder, log);
  remove_subdirectories_with_prefixes(folder, ids, log);
  scrub_extension_registry(folder, ids, "VS Code", log);
}

}  // namespace tamrel
