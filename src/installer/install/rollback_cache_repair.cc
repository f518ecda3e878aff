#include "installer/install/rollback_cache_repair.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "installer/core/installer_files.h"
#include "installer/core/installer_layout.h"
#include "installer/core/logged_process.h"
#include "platform/files.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Tests point the repair at a folder of theirs and at recording tools.
struct TestPaths {
  fs::path folder;
  fs::path takeown;
  fs::path icacls;
};

TestPaths& test_paths() {
  static TestPaths paths;
  return paths;
}

// The package's rollback folder is a drive path, which has no counterpart here.
fs::path rollback_cache_folder() {
  return test_paths().folder;
}

std::string tool(const std::string& windows_name, const fs::path& test_tool) {
  return test_paths().folder.empty() ? windows_tool_path(windows_name) : test_tool.string();
}

void run_or_throw(InstallerHelperLog& log, const std::string& label, const std::string& program,
                  const std::vector<std::string>& arguments, const std::string& message) {
  if (run_logged_child_process(log, label, program, arguments) != 0) {
    throw std::runtime_error(message);
  }
}

}  // namespace

// Declared for tests in tests/support/test_seams.h.
void set_msi_rollback_cache_for_testing(const fs::path& folder, const fs::path& takeown,
                                        const fs::path& icacls) {
  test_paths() = {folder, takeown, icacls};
}

void repair_msi_rollback_cache(InstallerHelperLog& log) {
  const fs::path folder = rollback_cache_folder();
  const std::string path = folder.string();
  write_helper_log_line(log, "MSI_ROLLBACK_CACHE_REPAIR_BEGIN path=" + path);
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (ec || !fs::exists(status)) {
    write_helper_log_line(log, "MSI_ROLLBACK_CACHE_REPAIR_SKIPPED reason=absent path=" + path);
    return;
  }
  if (!fs::is_directory(status)) {
    throw std::runtime_error("MSI rollback cache path exists but is not a directory: " + path);
  }
  platform::SysError error;
  if (const auto identity = platform::followed_file_identity(folder, &error)) {
    write_helper_log_line(
        log, "MSI_ROLLBACK_CACHE_REPAIR_ATTRIBUTES value=" + std::to_string(identity->mode));
  } else {
    write_helper_log_line(
        log, "MSI_ROLLBACK_CACHE_REPAIR_ATTRIBUTES error=" + std::to_string(error.code));
  }
  const std::string takeown = tool("takeown.exe", test_paths().takeown);
  const std::string icacls = tool("icacls.exe", test_paths().icacls);
  run_or_throw(log, "msi-rollback-cache-takeown", takeown, {"/F", path, "/A", "/R", "/D", "Y"},
               "failed to take ownership of MSI rollback cache: " + path);
  // Inheritance is cut, not restored: it would carry ordinary users' write access into a
  // folder whose scripts run as the system account.
  run_or_throw(log, "msi-rollback-cache-protect-acl", icacls, {path, "/inheritance:r", "/T", "/C"},
               "failed to protect the ACL of MSI rollback cache: " + path);
  run_or_throw(log, "msi-rollback-cache-grant", icacls,
               {path, "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F", "/T", "/C"},
               "failed to grant SYSTEM/Administrators control of MSI rollback cache: " + path);
  write_helper_log_line(log, "MSI_ROLLBACK_CACHE_REPAIR_END path=" + path);
}

}  // namespace tamrel
