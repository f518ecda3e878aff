/*
 * Keeps the state of Cursor from before the installation and puts it back. The preflight saves the
 * MCP configuration, the bridge extension folders and a copy of each patch target, with a manifest
 * that ties copies to bundles. Commit marks the snapshot and preserves it for the uninstall. Two
 * restores read the manifest: the rollback brings back the three parts and mostly warns and goes
 * on, while the uninstall restore handles only the bundles and throws at the first problem. Both
 * send each line through may_restore and restore_bundle, and the uninstall's marker is what lets
 * the Cursor cleanup delete the snapshot.
 */
#include "installer/install/cursor_rollback_snapshot.h"

#include <optional>
#include <stdexcept>
#include <system_error>

#include "foundation/digest.h"
#include "foundation/file_text.h"
#include "foundation/text.h"
#include "installer/config/bridge_extensions.h"
#include "installer/core/installer_entry.h"
#include "installer/core/installer_files.h"
#include "installer/core/module_authorization.h"
#include "installer/core/path_removal.h"
#include "installer/core/payload_copy.h"
#include "installer/cursor/preflight_state.h"
#include "installer/providers/patch_targets.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/guarded_files.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// These words are stored in the manifest and in the names of the copies. A renamed role would no
// longer match in path_of_role, so lines from a snapshot taken earlier would be refused.
constexpr const char* kRoles[] = {"mcp_process_main", "agent_exec_main", "workbench_glass_main"};

// The result points into `target` and is valid only as long as it. An unknown role gives null,
// which can happen for a line read from disk but not for the entries of kRoles.
const fs::path* path_of_role(const CursorPatchTargets& target, std::string_view role) {
  if (role == kRoles[0]) return &target.mcp_process_main;
  if (role == kRoles[1]) return &target.agent_exec_main;
  if (role == kRoles[2]) return &target.workbench_glass_main;
  return nullptr;
}

// The whole line is kept beside its fields so that a warning or error can quote a malformed one as
// it stood.
struct ManifestLine {
  std::string text;
  std::vector<std::string> fields;
};

// Lines end at line feeds; what follows the last one is no line.
std::vector<ManifestLine> read_manifest(const fs::path& manifest) {
  std::vector<ManifestLine> lines;
  std::vector<std::string> texts = split_string(read_text_file(manifest), '\n');
  // A manifest that ends in a line feed splits into its lines and one empty text, which is
  // dropped. Only one is taken off, so a further blank line remains and is treated as malformed.
  if (!texts.empty() && texts.back().empty()) texts.pop_back();
  for (std::string& text : texts) {
    // Split before the text is moved into the line; the other way round there would be nothing
    // left to split.
    std::vector<std::string> fields = split_string(text, '\t');
    lines.push_back({std::move(text), std::move(fields)});
  }
  return lines;
}

// The file itself, not what a link names: a regular file with one name.
std::optional<platform::FileIdentity> single_regular_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || status.type() != fs::file_type::regular) return std::nullopt;
  std::optional<platform::FileIdentity> identity = platform::file_identity(path);
  // A second hard link is refused because writing through one name would also change what the
  // other name shows. The link flag is tested again because the path may have changed since the
  // status call.
  if (!identity || identity->is_link || identity->links != 1) return std::nullopt;
  return identity;
}

// The files a restore may use, as checked; the copy is made only while both are still these.
struct RestoreFiles {
  platform::FileIdentity bundle;
  platform::FileIdentity copy;
};

// The owner must be the bundle's own owner or root. For a bundle of user 501, files of 501 and 0
// pass and a file of 502 does not; for a bundle of root, only root's files pass.
bool owner_may_write(uid_t owner, uid_t bundle_owner) {
  return owner == bundle_owner || owner == 0;
}

// Set only when the copy is the snapshot's own copy of a bundle that Cursor's discovery finds
// now in the line's role, so a doctored manifest cannot aim the restore anywhere else.
std::optional<RestoreFiles> may_restore(const ManifestLine& line, const fs::path& root,
                                        const CursorRestoreContext& context) {
  // The callers must have checked that the line has three fields: role, bundle and copy.
  const std::string& role = line.fields[0];
  const fs::path bundle = absolute_normal_path(line.fields[1]);
  const fs::path copy = line.fields[2];
  bool discovered = false;
  for (const CursorPatchTargets& target : context.discovered) {
    const fs::path* found = path_of_role(target, role);
    // Both paths are made absolute and normal, so two spellings of one path compare equal. The
    // role has to match too: a workbench bundle listed as agent_exec_main is refused.
    if (found != nullptr && absolute_normal_path(*found) == bundle) discovered = true;
  }
  if (!discovered) return std::nullopt;

  const std::optional<platform::FileIdentity> bundle_file = single_regular_file(bundle);
  const std::optional<platform::FileIdentity> copy_file = single_regular_file(copy);
  if (!bundle_file || !copy_file) return std::nullopt;
  std::error_code ec;
  // Links are resolved before the folders are compared, and the copy must lie directly in the
  // copies folder. A copy one level deeper has another parent and is refused, as is one reached
  // through a link to somewhere else.
  const fs::path copy_folder = fs::weakly_canonical(copy, ec).parent_path();
  if (ec) return std::nullopt;
  const fs::path copies = fs::weakly_canonical(root / kCursorPatchCopiesFolder, ec);
  if (ec || copy_folder != copies) return std::nullopt;

  // With raised rights the process could write what the manifest's or the copy's owner could not,
  // so both owners are held to the bundle's. Without them the system's own permissions set the
  // limit.
  if (context.elevated) {
    const std::optional<platform::FileIdentity> manifest =
        platform::file_identity(root / kCursorPatchManifestName);
    if (!manifest || !owner_may_write(manifest->owner, bundle_file->owner) ||
        !owner_may_write(copy_file->owner, bundle_file->owner)) {
      return std::nullopt;
    }
  }
  return RestoreFiles{*bundle_file, *copy_file};
}

// Device and inode together identify a file; an inode number alone can occur again on another file
// system.
bool same_file(const platform::FileIdentity& a, const platform::FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode;
}

enum class Restore { verified, mismatch, refused };

// Writes the checked copy's bytes over the checked bundle; a file swapped since the checks is
// refused. `hash` receives the bundle's hash after the write.
Restore restore_bundle(const fs::path& copy, const fs::path& bundle, const RestoreFiles& files,
                       bool elevated, InstallerHelperLog& log, std::string& hash) {
  // Filled during the overwrite and hashed below, so the check uses the bytes that were written
  // and does not read the copy a second time.
  std::string bytes;
  const platform::SysError error = platform::overwrite_single_link_file(
      copy, bundle,
      [&](const platform::FileIdentity& from, const platform::FileIdentity& to) {
        // Compares the files now in hand with those may_restore looked at, which covers the time
        // between the check and the write. The owner is tested again because it can change while
        // the inode stays the same.
        return same_file(from, files.copy) && same_file(to, files.bundle) &&
               (!elevated || owner_may_write(from.owner, to.owner));
      },
      bytes);
  // A refusal is returned and not thrown, because the rollback passes over such a line while the
  // uninstall stops. Other errors throw for both.
  if (error.kind == platform::ErrorKind::cancelled || error.kind == platform::ErrorKind::denied) {
    return Restore::refused;
  }
  if (error) {
    throw std::runtime_error("could not copy file from " + copy.string() + " to " +
                             bundle.string() + ": " + platform::system_message(error.code));
  }
  write_helper_log_line(log, "COPIED " + copy.string() + " -> " + bundle.string());
  // The bundle is read back from disk, so a short or altered write shows up as a mismatch.
  hash = sha256_file_hex(bundle);
  return hash == sha256_hex(bytes) ? Restore::verified : Restore::mismatch;
}

// The manifest is written after the copies, so if copying throws, the new snapshot has no manifest
// that names copies it does not hold.
void write_manifest(const fs::path& root, const CursorTargetList& targets,
                    InstallerHelperLog& log) {
  const fs::path copies = root / kCursorPatchCopiesFolder;
  create_directories_or_throw(copies);
  std::string manifest;
  for (std::size_t index = 0; index < targets.size(); ++index) {
    for (const char* role : kRoles) {
      const fs::path& bundle = *path_of_role(targets[index], role);
      // The index keeps several Cursor installations apart, since each has the same three roles.
      // The first target's first copy is target0-mcp_process_main.js, and two targets give six
      // copies and six manifest lines.
      const fs::path copy = copies / ("target" + std::to_string(index) + "-" + role + ".js");
      copy_payload_file(bundle, copy, log);
      manifest += std::string(role) + "\t" + bundle.string() + "\t" + copy.string() + "\n";
    }
  }
  write_whole_file(root / kCursorPatchManifestName, manifest);
}

}  // namespace

CursorRestoreContext current_cursor_restore_context() {
  return {find_cursor_patch_targets(), is_process_elevated()};
}

void save_cursor_rollback_snapshot(const InstallerLayout& layout, const CursorTargetList& targets,
                                   const fs::path& root, InstallerHelperLog& log) {
  // The old snapshot is cleared first. A leftover uninstall marker, "cursor-mcp.absent" or
  // extension folder would otherwise pass for part of the new one and mislead a restore or the
  // cleanup.
  try_remove_path(root, log);
  create_directories_or_throw(root);

  const fs::path config = cursor_user_mcp_config_path();
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(config, ec);
  // A missing file may set the error code as well, so not_found is let through. Other failures
  // throw: recording an unreadable configuration as absent would make a rollback delete it.
  if (ec && status.type() != fs::file_type::not_found) {
    throw fs::filesystem_error("symlink_status", config, ec);
  }
  if (status.type() == fs::file_type::regular) {
    copy_payload_file(config, root / "cursor-mcp.json", log);
    write_helper_log_line(log, "cursor_snapshot_saved mcp_config=" + config.string());
  } else {
    // Absence is recorded as a file of its own, so the restore can tell "there was none", where it
    // removes the configuration, from a snapshot that says nothing, where it leaves the
    // configuration alone.
    write_whole_file(root / "cursor-mcp.absent", "absent\n");
    write_helper_log_line(log, "cursor_snapshot_saved mcp_config_absent=" + config.string());
  }

  for (const fs::path& folder : list_subdirectories_with_prefixes(
           layout.cursor_extension_root, find_cursor_bridge_extension_dirs(layout))) {
    // The folder keeps its name in the snapshot, and the restore uses that name to find its place
    // under the extension root.
    copy_payload_directory(folder, root / "extensions" / folder.filename(), log);
    write_helper_log_line(log, "cursor_snapshot_saved extension_folder=" + folder.string());
  }

  write_manifest(root, targets, log);
  write_helper_log_line(log, "cursor_snapshot_saved root=" + root.string() +
                                 " patch_target_count=" + std::to_string(targets.size()));
}

void restore_cursor_rollback_snapshot(const InstallerLayout& layout, const fs::path& root,
                                      InstallerHelperLog& log,
                                      const CursorRestoreContext& context) {
  // Without this return the code below would remove the bridge extensions with nothing to put in
  // their place.
  if (!fs::is_directory(path_status(root))) {
    write_helper_log_line(
        log, "cursor_rollback_restore_skipped reason=no_snapshot root=" + root.string());
    return;
  }

  const fs::path config = cursor_user_mcp_config_path();
  if (is_existing_regular_file(root / "cursor-mcp.json")) {
    copy_payload_file(root / "cursor-mcp.json", config, log);
    write_helper_log_line(log, "cursor_rollback_restored mcp_config=" + config.string());
  } else if (is_existing_regular_file(root / "cursor-mcp.absent")) {
    std::error_code ec;
    // Removing a file that is already gone sets no error, so a repeated rollback counts as
    // restored. A real failure is only a warning, and the remaining parts are still handled.
    fs::remove(config, ec);
    if (ec) {
      write_helper_log_line(
          log, "cursor_rollback_warning could_not_remove_mcp_config=" + config.string() +
                   " error=" + platform::system_message(ec.value()));
    } else {
      write_helper_log_line(log, "cursor_rollback_restored mcp_config_absent=" + config.string());
    }
  }

  // The present folders go before the saved ones are copied back, so an extension version the
  // installation added does not stay beside the restored one.
  remove_subdirectories_with_prefixes(layout.cursor_extension_root,
                                      find_cursor_bridge_extension_dirs(layout), log);
  const fs::path extensions = root / "extensions";
  if (fs::is_directory(path_status(extensions))) {
    for (const fs::directory_entry& entry : fs::directory_iterator(extensions)) {
      // The snapshot stores extensions as folders, so a loose file in here is skipped.
      if (!fs::is_directory(path_status(entry.path()))) continue;
      const fs::path destination = layout.cursor_extension_root / entry.path().filename();
      copy_payload_directory(entry.path(), destination, log);
      write_helper_log_line(log,
                            "cursor_rollback_restored extension_folder=" + destination.string());
    }
  }

  const fs::path manifest = root / kCursorPatchManifestName;
  // A snapshot without a manifest still gives back the configuration and the extensions; only the
  // patch targets are left out.
  if (!is_existing_regular_file(manifest)) return;
  for (const ManifestLine& line : read_manifest(manifest)) {
    if (line.fields.size() != 3) {
      write_helper_log_line(log, "cursor_rollback_warning malformed_patch_snapshot_line=" +
                                     escape_log_value(line.text));
      continue;
    }
    const fs::path bundle = line.fields[1];
    const fs::path copy = line.fields[2];
    // Tested before may_restore, which would also turn the line down, so the log can name the
    // missing copy as the reason.
    if (!is_existing_regular_file(copy)) {
      write_helper_log_line(log, "cursor_rollback_warning missing_patch_snapshot=" + copy.string());
      continue;
    }
    const std::optional<RestoreFiles> files = may_restore(line, root, context);
    std::string hash;
    const Restore outcome = files
                                ? restore_bundle(copy, bundle, *files, context.elevated, log, hash)
                                : Restore::refused;
    if (outcome == Restore::refused) {
      write_helper_log_line(log, "cursor_rollback_warning refused_patch_snapshot_line=" +
                                     escape_log_value(line.text));
      continue;
    }
    if (outcome == Restore::mismatch) {
      // A mismatch throws where the other line problems only warn, because by now the bundle has
      // been written and its content is not what was meant. The lines after it are not reached.
      throw std::runtime_error("Cursor patch target did not verify after restore: " +
                               bundle.string());
    }
    write_helper_log_line(log, "cursor_rollback_restored patch_target=" + bundle.string());
  }
}

// The strict counterpart of the rollback: each line must be restored and verified, or the call
// throws before it writes the marker. Lines restored before the failure stay restored, and the
// configuration and the extensions are not touched. Returns the number of restored files.
std::size_t restore_cursor_uninstall_elevated(const fs::path& root, InstallerHelperLog& log,
                                              const CursorRestoreContext& context) {
  if (root.empty() || !is_existing_directory(root)) {
    throw std::runtime_error(
        "Cursor uninstall cannot restore the pre-install state because its snapshot is missing: " +
        root.string());
  }
  const fs::path manifest = root / kCursorPatchManifestName;
  if (!is_existing_regular_file(manifest)) {
    throw std::runtime_error("Cursor uninstall patch manifest is missing: " + manifest.string());
  }
  std::size_t restored = 0;
  for (const ManifestLine& line : read_manifest(manifest)) {
    if (line.fields.size() != 3) {
      throw std::runtime_error("Cursor uninstall snapshot contains a malformed patch entry: " +
                               escape_log_value(line.text));
    }
    const fs::path bundle = line.fields[1];
    const fs::path copy = line.fields[2];
    // A bundle that is gone means Cursor was removed or changed its layout; writing the old copy
    // there would bring back part of a program that no longer exists.
    if (!is_existing_regular_file(bundle)) {
      throw std::runtime_error(
          "Cursor uninstall patch target no longer exists; refusing to recreate provider files: " +
          bundle.string());
    }
    if (!is_existing_regular_file(copy)) {
      throw std::runtime_error("Cursor uninstall patch snapshot is missing: " + copy.string());
    }
    const std::optional<RestoreFiles> files = may_restore(line, root, context);
    std::string hash;
    const Restore outcome = files
                                ? restore_bundle(copy, bundle, *files, context.elevated, log, hash)
                                : Restore::refused;
    if (outcome == Restore::refused) {
      throw std::runtime_error(
          "Cursor uninstall snapshot names a file that is not a discovered Cursor patch "
          "target: " +
          bundle.string());
    }
    if (outcome == Restore::mismatch) {
      throw std::runtime_error("Cursor patch target did not verify after the restore as root: " +
                               bundle.string());
    }
    write_helper_log_line(
        log, "cursor_uninstall_elevated_restored path=" + bundle.string() + " sha256=" + hash);
    ++restored;
  }
  // An empty manifest runs through the loop without an error, so it has to be caught here, or the
  // marker would confirm a restore that did nothing.
  if (restored == 0) {
    throw std::runtime_error(
        "Cursor uninstall snapshot did not contain any restorable patch files.");
  }
  // Written last, after each line was verified, because the cleanup takes the marker's presence as
  // permission to delete the snapshot. One Cursor installation gives
  // "restored_patch_file_count=3"; the cleanup does not read the number.
  write_whole_file(root / kCursorUninstallMarkerName,
                   "restored_patch_file_count=" + std::to_string(restored) + "\n");
  return restored;
}

// Ends a successful module run: the snapshot gets its marker and the preflight state becomes
// "committed". Nothing is deleted, because the uninstall restore needs the same copies.
int commit_cursor_rollback_snapshot(const Arguments& args, InstallerHelperLog& log) {
  const InstallerLayout layout = build_installer_layout(args, log);
  authorize_cursor_module_action(args, log, "commit-cursor");
  // After a blocked preflight there are no module changes to commit, so this is a skip with exit
  // code 0.
  if (!check_cursor_module_preflight_gate(layout, "commit-cursor", log)) {
    print_command_outcome(log,
                          "Tamrel Cursor rollback commit skipped after unsuccessful preflight.");
    return 0;
  }
  const fs::path root = cursor_snapshot_root();
  write_helper_log_line(log, "cursor_rollback_commit_begin root=" + root.string());
  // Unlike the rollback, which skips a missing snapshot, this throws: a committed module without
  // one could not be restored at uninstall.
  if (!fs::is_directory(path_status(root))) {
    throw std::runtime_error(
        "Cursor rollback commit cannot preserve a missing pre-install snapshot: " + root.string());
  }
  // The marker precedes the state, so "committed" is not published when the marker could not be
  // written.
  write_whole_file(root / "committed.marker", "committed\n");
  write_cursor_preflight_state(layout.install_root, "committed", "Cursor module actions completed",
                               0, log);
  write_helper_log_line(log, "cursor_rollback_commit_completed snapshot_preserved=true");
  print_command_outcome(log,
                        "Tamrel Cursor rollback snapshot committed and preserved for uninstall.");
  return 0;
}

// The preflight state is not consulted, so a rollback also runs when the module ended as blocked.
// A missing snapshot is logged and still ends with 0.
int run_rollback_cursor_command(const Arguments& args, InstallerHelperLog& log) {
  const InstallerLayout layout = build_installer_layout(args, log);
  write_helper_log_line(log, "cursor_rollback_restore_begin");
  restore_cursor_rollback_snapshot(layout, cursor_snapshot_root(), log,
                                   current_cursor_restore_context());
  write_helper_log_line(log, "cursor_rollback_restore_completed");
  print_command_outcome(log, "Tamrel Cursor rollback restore completed.");
  return 0;
}

// The folder comes from the caller's option and not from cursor_snapshot_root(), which the other
// commands use. An empty path is refused by the restore, and its exceptions pass through here, so
// 0 is returned only after the marker was written.
int run_restore_cursor_uninstall_command(const Arguments& args, InstallerHelperLog& log) {
  const fs::path root = option_value_as_path(args, "--snapshot-root");
  write_helper_log_line(log, "cursor_uninstall_elevated_restore_begin root=" + root.string());
  const std::size_t restored =
      restore_cursor_uninstall_elevated(root, log, current_cursor_restore_context());
  write_helper_log_line(log,
                        "cursor_uninstall_elevated_restore_completed "
                        "restored_patch_file_count=" +
                            std::to_string(restored));
  return 0;
}

}  // namespace tamrel
