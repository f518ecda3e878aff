/*
 * Inserts one statement into the workbench text that publishes the draft's data getter and submit
 * callback on a global. It counts the current and the first form of that statement, then either
 * stops because the work is done, refuses an ambiguous text, or removes the single old form and
 * inserts the new one. Edits are made on a string in memory, and the file is written only after
 * they have all succeeded.
 */
#include "installer/cursor/active_draft_hook.h"

#include <stdexcept>
#include <string>

#include "installer/core/installer_files.h"
#include "installer/cursor/workbench_parsers.h"
#include "installer/patching/text_patching.h"

namespace tamrel {

namespace {

// Largest distance in bytes from the start of the old marker to its closing "};". A farther match
// probably belongs to other code, and erasing up to it would destroy that code.
constexpr std::size_t kLegacyStatementReach = 512;

// Logs excerpts around the label's anchors before throwing, so the log shows what the text looked
// like. The path is appended directly, which is why messages end in "in ".
[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& text,
                         const std::string& message, InstallerHelperLog& log) {
  log_patch_snippets(path, kActiveDraftHookLabel, text,
                     snippet_anchors_for_label(kActiveDraftHookLabel), log);
  throw std::runtime_error(message + path.string());
}

}  // namespace

void patch_active_draft_submit_hook(const std::filesystem::path& workbench,
                                    InstallerHelperLog& log) {
  std::string text = read_text_file(workbench);
  if (patch_active_draft_submit_hook_in(text, workbench, log)) write_whole_file(workbench, text);
}

bool patch_active_draft_submit_hook_in(std::string& text, const std::filesystem::path& workbench,
                                       InstallerHelperLog& log) {
  const std::string label(kActiveDraftHookLabel);
  // The markers part right after "={", so neither count includes the other form.
  const std::uint64_t current = count_occurrences(text, kActiveDraftHookMarker);
  const std::uint64_t legacy = count_occurrences(text, kActiveDraftLegacyMarker);
  if (current == 1 && legacy == 0) {
    write_helper_log_line(log, "ALREADY PATCHED " + label + " " + workbench.string());
    return false;
  }
  if (current >= 2 || legacy >= 2 || (current == 1 && legacy >= 1)) {
    refuse(workbench, text, "refusing duplicate active draft submit hooks in ", log);
  }
  if (legacy == 1) {
    const std::size_t start = text.find(kActiveDraftLegacyMarker);
    // The first "};" after the marker is taken as the end, and the + 2 below erases those two
    // characters as well.
    const std::size_t close = text.find("};", start);
    if (close == std::string::npos || close - start > kLegacyStatementReach) {
      refuse(workbench, text, "could not bound legacy active draft submit hook in ", log);
    }
    text.erase(start, close + 2 - start);
    write_helper_log_line(log, "REMOVED LEGACY PATCH " + label + " " + workbench.string());
  }
  // Searched after the removal, so that the offset fits the shortened text.
  const auto hook = find_active_draft_submit_hook(text);
  if (!hook) {
    refuse(workbench, text, "could not find Cursor active draft triggerSubmit hook in ", log);
  }
  // With prompt token pR and handler token hS this ends in
  // "pR.current?.getSubmitData?.(),submit:()=>hS()};".
  const std::string statement = std::string(kActiveDraftHookMarker) + hook->prompt_ref_token +
                                ".current?.getSubmitData?.(),submit:()=>" + hook->handler_token +
                                "()};";
  text.insert(hook->insert_offset, statement);
  write_helper_log_line(log, "PATCHED " + label + " handler_token=" + hook->handler_token +
                                 " prompt_ref_token=" + hook->prompt_ref_token + " offset=" +
                                 std::to_string(hook->insert_offset) + " " + workbench.string());
  return true;
}

}  // namespace tamrel
