/*
 * Applies the session send patch to one agentHostMain.js, or only analyses it. The file is read
 * and hashed once; a diagnosis then reports and returns, while a patch edits the text in memory,
 * writes it back if it changed, and records the outcome in the status document and the log. A
 * failure on either path ends in the same handler, which logs excerpts of the file, writes a
 * "fatal" document and returns 1.
 */
#include "installer/vscode/file_patch_command.h"

#include <exception>
#include <iostream>

#include "foundation/digest.h"
#include "installer/core/installer_entry.h"
#include "installer/core/installer_files.h"
#include "installer/patching/patch_status.h"
#include "installer/patching/text_patching.h"
#include "installer/vscode/agent_host_patch.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Begins with a space because it is appended directly to the label in the log lines.
std::string counts_text(const VsCodeStructuralPatchResult& r) {
  return " status=" + r.state + " anchors=" + std::to_string(r.match_count) +
         " selected_offset=" + std::to_string(r.offset) +
         " file_size=" + std::to_string(r.text_size) +
         " attached_wrappers=" + std::to_string(r.attached_wrapper_count) +
         " current_wrappers=" + std::to_string(r.current_wrapper_count) +
         " legacy_wrappers=" + std::to_string(r.legacy_wrapper_count);
}

// Reports to the log and to standard output, one key=value per line, and leaves both the file and
// the status document alone.
int diagnose(const fs::path& path, const std::string& text, const std::string& hash,
             InstallerHelperLog& log) {
  const VsCodeStructuralPatchResult r = analyze_normal_session_patch(text, exact_session_wrapper());
  write_helper_log_line(log, std::string("DIAGNOSE ") + kNormalSessionSendLabel + counts_text(r) +
                                 " hash=" + hash + " path=" + path.string() +
                                 " detail=" + r.detail);
  std::cout << "status=" << r.state << "\nanchors=" << r.match_count
            << "\nselected_offset=" << r.offset << "\nfile_size=" << r.text_size
            << "\nattached_wrappers=" << r.attached_wrapper_count
            << "\ncurrent_wrappers=" << r.current_wrapper_count
            << "\nlegacy_wrappers=" << r.legacy_wrapper_count << "\nhash=" << hash
            << "\ndetail=" << r.detail << "\n"
            << std::flush;
  // The exit code tells whether a single target was found, not whether it is patched: an unpatched
  // file with one clear target gives 0.
  return r.state == "missing_target" || r.state == "ambiguous" ? 1 : 0;
}

}  // namespace

int run_vscode_file_patch_command(const Arguments& args, InstallerHelperLog& log,
                                  bool diagnose_only) {
  const fs::path path = option_value_as_path(args, "--path");
  const fs::path status_path = option_value_as_path(args, "--status-path");
  // Checked outside the try block, so a call without a path leaves no "fatal" document.
  if (path.empty()) {
    std::cout << "Tamrel VS Code file patch requires --path <agentHostMain.js>.\n" << std::flush;
    return 2;
  }
  const fs::path app_root = path.parent_path();
  // Declared outside the try block for the handler; it stays empty if the file could not be read.
  std::string hash_before;
  try {
    std::string text = read_text_file(path);
    hash_before = sha256_hex(text);
    if (diagnose_only) return diagnose(path, text, hash_before, log);

    // Refused shapes throw here, before the file is written, so they leave it as it was.
    const VsCodeStructuralPatchResult r = apply_normal_session_patch(text, exact_session_wrapper());
    // Text that is already canonical is not written again, so a repeated run does not touch the
    // file.
    if (r.changed) write_whole_file(path, text);
    const std::string hash_after = sha256_hex(text);
    write_vscode_patch_status(status_path, r.state == "canonical" ? "canonical" : "patched", true,
                              app_root, path, {}, hash_before, hash_after, "", "", r, "", log);
    write_helper_log_line(log, std::string(r.changed ? "PATCHED " : "ALREADY PATCHED ") +
                                   kNormalSessionSendLabel + counts_text(r) +
                                   " hash_before=" + hash_before + " hash_after=" + hash_after +
                                   " path=" + path.string());
    return 0;
  } catch (const std::exception& error) {
    try {
      // Read again because `text` is out of scope here. Both hashes in the "fatal" document thus
      // describe the file as it stands after the failure; if this read fails too, the hash from
      // the first read, or an empty one, is kept.
      const std::string now = read_text_file(path);
      hash_before = sha256_hex(now);
      log_patch_snippets(path, kNormalSessionSendLabel, now,
                         snippet_anchors_for_label(kNormalSessionSendLabel), log);
    } catch (const std::exception&) {
      // The excerpts only help diagnosis; the failure below is what counts.
    }
    // There is no patch result after an exception, so nullopt is passed and the reason travels in
    // the error text.
    write_vscode_patch_status(status_path, "fatal", false, app_root, path, {}, hash_before,
                              hash_before, "", "", std::nullopt, error.what(), log);
    write_helper_log_line(log, std::string("FATAL: ") + error.what());
    std::cout << "Tamrel VS Code file patch failed loudly.\n"
              << "Reason: " << error.what() << "\n"
              << "Log: " << log.log_path.string() << "\n"
              << std::flush;
    return 1;
  }
}

}  // namespace tamrel
