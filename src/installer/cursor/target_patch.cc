#include "installer/cursor/target_patch.h"

#include <array>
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

void apply_patches(const CursorPatchTargets& target, InstallerHelperLog& log) {
  patch_cursor_structural_metadata(target.mcp_process_main, log);
  append_marked_snippet(target.agent_exec_main, kCursorBridgeLoaderMarker,
                        cursor_bridge_loader_text(), kCursorBridgeLoaderLabel, log);
  const CursorKnownBuildTexts& known = cursor_known_build_texts();
  try {
    apply_exact_replacement(target.workbench_glass_main, known.submit_hook_old,
                            known.submit_hook_new, kCursorSubmitHookLabel, true, log);
  } catch (const std::exception& error) {
    write_helper_log_line(
        log, "OPTIONAL PATCH SKIPPED " + std::string(kCursorSubmitHookLabel) + " " + error.what());
  }
  patch_active_draft_submit_hook(target.workbench_glass_main, log);
  patch_submit_to_agent_command(target.workbench_glass_main, known.registration_unpatched,
                                known.registration_v1, known.registration_current, log);
  patch_get_active_agent_id_command(target.workbench_glass_main, log);
  patch_get_agent_metadata_command(target.workbench_glass_main, log);
  patch_submit_active_draft_command(target.workbench_glass_main, log);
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
  try {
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
    remove_patch_backups({files.begin(), files.end()}, log);
    apply_patches(target, log);
    const Texts patched = read_all(target);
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
