/*
 * Replaces the installed program by renaming the old file aside before copying, so processes
 * already running it keep their file. The manifest check only reads, and the replacement does not
 * call it, so a caller has to verify the packaged program first. Failures reach the caller as
 * exceptions.
 */
#include "installer/install/local_program_step.h"

#include <stdexcept>
#include <system_error>

#include "foundation/digest.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "installer/core/installer_files.h"
#include "installer/core/payload_copy.h"
#include "platform/env_paths.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

void replace_installed_program(const fs::path& source, const fs::path& installed_path,
                               InstallerHelperLog& log) {
  // With no regular file at the target there is nothing to retire, so the folder for retired
  // programs is not created either.
  if (!fs::is_regular_file(path_status(installed_path))) {
    copy_payload_file(source, installed_path, log);
    return;
  }
  // Beside the installed file, so the move never crosses a file system.
  const fs::path retired_dir = installed_path.parent_path() / "retired-runtime";
  create_directories_or_throw(retired_dir);
  // The random id keeps the name clear of retired files left by earlier installs.
  const fs::path retired_path =
      retired_dir / (installed_path.stem().string() + "-" + random_hex_id() + ".retired");
  if (const platform::SysError moved = platform::move_replace(installed_path, retired_path)) {
    throw std::runtime_error(
        "could not move the installed Tamrel executable aside without terminating active MCP "
        "processes: " +
        platform::errno_text(moved.code));
  }
  write_helper_log_line(
      log, "Moved installed tamrel aside without terminating active MCP server processes: " +
               installed_path.string() + " -> " + retired_path.string());
  // The move back replaces whatever a failed copy left under the installed name. Its own result is
  // ignored so that the caller sees the copy's error.
  try {
    copy_payload_file(source, installed_path, log);
  } catch (...) {
    (void)platform::move_replace(retired_path, installed_path);
    throw;
  }
  std::error_code ec;
  // remove returns false without an error when the file is already gone; that counts as removed
  // too.
  if (fs::remove(retired_path, ec) || !ec) {
    write_helper_log_line(log,
                          "Removed retired Tamrel runtime immediately: " + retired_path.string());
    return;
  }
  // Linux deletes a running program's file; only a folder that refuses deletions (an
  // append-only attribute set since the move) keeps it here.
  write_helper_log_line(log, "WARNING retired Tamrel runtime remains until its process exits: " +
                                 retired_path.string() + " " + platform::errno_text(ec.value()));
}

std::string expected_artifact_sha256(const std::string& manifest_text,
                                     const std::string& logical_name) {
  // An entry of blanks only trims to an empty string, so callers treat it like a missing one.
  return to_lower_ascii(trim_ascii(find_manifest_artifact_sha256(manifest_text, logical_name)));
}

void verify_program_against_manifest(const fs::path& program, const fs::path& manifest,
                                     const std::string& logical_name,
                                     const std::string& missing_manifest_message) {
  // The manifest is checked first, so when both files are absent the message names the manifest.
  if (!is_existing_regular_file(manifest)) {
    throw std::runtime_error(missing_manifest_message + manifest.string());
  }
  if (!is_existing_regular_file(program)) {
    throw std::runtime_error("installer payload file missing: " + program.string());
  }
  const std::string expected = expected_artifact_sha256(read_text_file(manifest), logical_name);
  if (expected.empty()) {
    throw std::runtime_error("Installed artifact manifest is missing " + logical_name + " SHA256.");
  }
  const std::string actual = to_lower_ascii(sha256_file_hex(program));
  // For the message, "payload/tamrel.exe" is cut after its last slash and shown as "tamrel". A
  // name without a slash is kept whole, since npos + 1 wraps to 0.
  if (expected != actual) {
    // The manifest names programs by their packaged names; the user reads the program's own.
    const std::string file_name =
        platform::linux_program_name(logical_name.substr(logical_name.rfind('/') + 1));
    throw std::runtime_error("Installed " + file_name +
                             " hash does not match artifact manifest. expected=" + expected +
                             " actual=" + actual);
  }
}

}  // namespace tamrel
