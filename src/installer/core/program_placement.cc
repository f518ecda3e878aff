#include "installer/core/program_placement.h"

#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "foundation/digest.h"
#include "foundation/file_text.h"
#include "foundation/json_text.h"
#include "foundation/text.h"
#include "installer/core/installer_files.h"
#include "installer/core/placement_record.h"
#include "platform/env_paths.h"
#include "platform/errors.h"
#include "platform/file_copy.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

std::string hash_mismatch_message(const std::string& logical_name, const std::string& expected,
                                  const std::string& actual) {
  // The manifest names programs by their packaged names; the user reads the program's own.
  const std::string file_name =
      platform::linux_program_name(logical_name.substr(logical_name.rfind('/') + 1));
  return "Installed " + file_name + " hash does not match artifact manifest. expected=" + expected +
         " actual=" + actual;
}

[[noreturn]] void throw_copy_failure(const fs::path& source, const fs::path& installed, int code) {
  // A failure without an errno must not read as "Success".
  const std::string cause =
      code != 0 ? platform::system_message(code) : "the copy failed without a system error";
  throw std::runtime_error("could not copy file from " + source.string() + " to " +
                           installed.string() + ": " + cause);
}

// An emptied "retired-runtime" goes with its last retired program.
void remove_empty_retired_folder(const fs::path& retired) {
  std::error_code ignored;
  fs::remove(retired.parent_path(), ignored);
}

// A second name for the installed program in "retired-runtime", so that the old program stays
// whole under its own name until the new one is renamed over it; empty when there is no
// installed file, or when the file system has no links (the rename alone then suffices).
fs::path retire_installed_program(const fs::path& installed, InstallerHelperLog& log) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(installed, ec))) return {};
  // Beside the installed file, so the link never crosses a file system.
  const fs::path retired_dir = installed.parent_path() / "retired-runtime";
  create_directories_or_throw(retired_dir);
  const fs::path retired =
      retired_dir / (installed.stem().string() + "-" + random_hex_id() + ".retired");
  fs::create_hard_link(installed, retired, ec);
  if (ec) return {};
  write_helper_log_line(log, "Moved installed " + installed.filename().string() +
                                 " aside without terminating active MCP server processes: " +
                                 installed.string() + " -> " + retired.string());
  return retired;
}

}  // namespace

PackagedProgram packaged_program(const InstallerLayout& layout, const std::string& program_name) {
  // The package names the programs the users know by their Windows names in its manifest.
  const bool windows_named = program_name == "tamrel" || program_name == "tamrel-tester";
  return {layout.payload_root / program_name, layout.artifact_manifest_source,
          "payload/" + program_name + (windows_named ? ".exe" : "")};
}

void replace_installed_program(const PackagedProgram& program, const fs::path& installed_path,
                               InstallerHelperLog& log, const fs::path& record_root) {
  const std::string expected =
      verify_program_against_manifest(program.source, program.manifest, program.logical_name,
                                      "Installer artifact manifest source is missing: ");
  const fs::path folder = installed_path.parent_path();
  if (!folder.empty()) create_directories_or_throw(folder);
  // Entered in the record before the copy begins, so that a kill at any moment leaves nothing
  // the record does not name.
  fs::path relative;
  std::uint64_t size = 0;
  std::string temp_name = installed_path.filename().string() + ".tmp." + random_hex_id();
  if (!record_root.empty()) {
    relative = placement_path_below(record_root, installed_path);
    std::error_code ec;
    size = fs::file_size(program.source, ec);
    if (ec) throw_copy_failure(program.source, installed_path, ec.value());
    temp_name = begin_placement(record_root, relative, size, expected);
  }
  const fs::path temp = installed_path.parent_path() / temp_name;
  if (const platform::SysError copied = platform::copy_to_new_file(program.source, temp)) {
    throw_copy_failure(program.source, installed_path, copied.code);
  }
  fs::path retired;
  try {
    // The copy is what gets installed, so the copy is what is checked.
    const std::string actual = to_lower_ascii(sha256_file_hex(temp));
    if (actual != expected) {
      throw std::runtime_error(hash_mismatch_message(program.logical_name, expected, actual));
    }
    retired = retire_installed_program(installed_path, log);
    std::error_code ec;
    fs::rename(temp, installed_path, ec);
    if (ec) {
      if (!retired.empty()) {
        std::error_code ignored;
        fs::remove(retired, ignored);
        remove_empty_retired_folder(retired);
      }
      throw_copy_failure(program.source, installed_path, ec.value());
    }
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
  platform::sync_directory(folder.empty() ? fs::path(".") : folder);
  if (!record_root.empty()) confirm_placement(record_root, relative, size, expected);
  write_helper_log_line(log,
                        "COPIED " + program.source.string() + " -> " + installed_path.string());
  if (retired.empty()) return;
  std::error_code ec;
  if (fs::remove(retired, ec) || !ec) {
    write_helper_log_line(log, "Removed retired Tamrel runtime immediately: " + retired.string());
    remove_empty_retired_folder(retired);
    return;
  }
  // Linux deletes a running program's file; only a folder that refuses deletions (an
  // append-only attribute set since the link) keeps it here.
  write_helper_log_line(log, "WARNING retired Tamrel runtime remains until its process exits: " +
                                 retired.string() + " " + platform::errno_text(ec.value()));
}

std::string expected_artifact_sha256(const std::string& manifest_text,
                                     const std::string& logical_name) {
  return to_lower_ascii(trim_ascii(find_manifest_artifact_sha256(manifest_text, logical_name)));
}

std::string verify_program_against_manifest(const fs::path& program, const fs::path& manifest,
                                            const std::string& logical_name,
                                            const std::string& missing_manifest_message) {
  if (!is_existing_regular_file(manifest)) {
    throw std::runtime_error(missing_manifest_message + manifest.string() + kUnpackedPackageHint);
  }
  if (!is_existing_regular_file(program)) {
    throw std::runtime_error("installer payload file missing: " + program.string());
  }
  const std::string expected = expected_artifact_sha256(read_text_file(manifest), logical_name);
  if (expected.empty()) {
    throw std::runtime_error("Installed artifact manifest is missing " + logical_name + " SHA256.");
  }
  const std::string actual = to_lower_ascii(sha256_file_hex(program));
  if (expected != actual) {
    throw std::runtime_error(hash_mismatch_message(logical_name, expected, actual));
  }
  return expected;
}

}  // namespace tamrel
