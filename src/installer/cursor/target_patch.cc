#include "installer/cursor/target_patch.h"

#include <array>
#include <optional>
#include <stdexcept>

#include "foundation/digest.h"
#include "installer/core/installer_files.h"
#include "installer/core/path_removal.h"
#include "installer/cursor/active_draft_hook.h"
#include "installer/cursor/bridge_loader.h"
#include "installer/cursor/known_build.h"
#include "installer/cursor/mcp_structural_patch.h"
#include "installer/cursor/workbench_commands.h"
#include "installer/patching/text_patching.h"
#include "platform/files.h"

namespace tamrel {

namespace {

constexpr std::array<std::string_view, 5> kCanonicalOnce = {
    "tamrelSubmitToAgent", "tamrelGetActiveAgentId", "tamrelGetAgentMetadata",
    "tamrelSubmitActiveDraft", "__tamrelCursorActiveDraftSubmit={version:2,getData:()=>"};

using Texts = std::array<std::string, 3>;

std::array<std::filesystem::path, 3> files_of(const CursorPatchTargets& target) {
  return {target.mcp_process_main, target.agent_exec_main, target.workbench_glass_main};
}

Texts read_all(const CursorPatchTargets& target) {
  Texts texts;
  const auto files = files_of(target);
  for (std::size_t i = 0; i < files.size(); ++i) texts[i] = read_text_file(files[i]);
  return texts;
}

Texts digests_of(const Texts& texts) {
  Texts digests;
  for (std::size_t i = 0; i < texts.size(); ++i) digests[i] = sha256_hex(texts[i]);
  return digests;
}

// The workbench is large (tens of MB): its patches share one text, published once. Gives the
// workbench's text as published.
std::string apply_patches(const CursorPatchTargets& target, std::string workbench,
                          InstallerHelperLog& log) {
  patch_cursor_structural_metadata(target.mcp_process_main, log);
  append_marked_snippet(target.agent_exec_main, kCursorBridgeLoaderMarker,
                        cursor_bridge_loader_text(), kCursorBridgeLoaderLabel, log);
  const CursorKnownBuildTexts& known = cursor_known_build_texts();
  const std::filesystem::path& path = target.workbench_glass_main;
  bool changed = false;
  try {
    changed |= apply_exact_replacement_to(workbench, path, known.submit_hook_old,
                                          known.submit_hook_new, kCursorSubmitHookLabel, true, log);
  } catch (const std::exception& error) {
    write_helper_log_line(
        log, "OPTIONAL PATCH SKIPPED " + std::string(kCursorSubmitHookLabel) + " " + error.what());
  }
  changed |= patch_active_draft_submit_hook_in(workbench, path, log);
  changed |=
      patch_submit_to_agent_command_in(workbench, path, known.registration_unpatched,
                                       known.registration_v1, known.registration_current, log);
  changed |= patch_get_active_agent_id_command_in(workbench, path, log);
  changed |= patch_get_agent_metadata_command_in(workbench, path, log);
  changed |= patch_submit_active_draft_command_in(workbench, path, log);
  if (changed) write_whole_file(path, workbench);
  return workbench;
}

// Puts the saved texts back and records the failure; the caller raises it again.
void roll_back(const CursorPatchTargets& target, const Texts& saved, const Texts& before,
               const std::string& reason, InstallerHelperLog& log) {
  Texts after;
  try {
    after = digests_of(read_all(target));
  } catch (const std::exception&) {
    after = {};
  }
  try {
    const auto files = files_of(target);
    for (std::size_t i = 0; i < files.size(); ++i) write_whole_file(files[i], saved[i]);
    write_helper_log_line(log, "Cursor patch rollback restored original files for target " +
                                   target.app_root.string());
  } catch (const std::exception& error) {
    write_helper_log_line(log, std::string("Cursor patch rollback failed: ") + error.what());
  }
  write_cursor_patch_status("fatal", false, target, before[0], after[0], before[1], after[1],
                            before[2], after[2], reason, log);
}

}  // namespace

std::string patch_cursor_target(const CursorPatchTargets& target,
                                const std::function<void()>& close_blockers,
                                InstallerHelperLog& log) {
  write_helper_log_line(log, "CURSOR PATCH TARGET " + target.app_root.string());
  Texts saved;
  platform::FileIdentity identity_before;
  try {
    if (const auto seen = platform::followed_file_identity(target.workbench_glass_main))
      identity_before = *seen;
    saved = read_all(target);
  } catch (const std::exception& error) {
    const std::string entry =
        "app_root=" + target.app_root.string() + " reason=" + escape_log_value(error.what());
    write_helper_log_line(log, "CURSOR PATCH TARGET SKIPPED unreadable_before_mutation " + entry);
    return entry;
  }
  const Texts before = digests_of(saved);
  try {
    close_blockers();
    const auto files = files_of(target);
    // The text read above, unless the file changed meanwhile.
    const std::optional<platform::FileIdentity> seen =
        platform::followed_file_identity(target.workbench_glass_main);
    std::string workbench = seen && seen->same_version(identity_before)
                                ? saved[2]
                                : read_text_file(target.workbench_glass_main);
    remove_patch_backups({files.begin(), files.end()}, log);
    Texts patched;
    patched[2] = apply_patches(target, std::move(workbench), log);
    patched[0] = read_text_file(files[0]);
    patched[1] = read_text_file(files[1]);
    for (const auto needle : kCanonicalOnce) {
      if (count_occurrences(patched[2], needle) != 1) {
        throw std::runtime_error(
            "Cursor workbench patch verification failed: required Tamrel Glass commands are not "
            "canonical");
      }
    }
    const Texts after = digests_of(patched);
    write_cursor_patch_status("patched", true, target, before[0], after[0], before[1], after[1],
                              before[2], after[2], "", log);
  } catch (const std::exception& error) {
    roll_back(target, saved, before, error.what(), log);
    throw;
  }
  return {};
}

}  // namespace tamrel
