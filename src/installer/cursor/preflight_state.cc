#include "installer/cursor/preflight_state.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include "foundation/text.h"
#include "installer/core/installer_files.h"
#include "installer/core/module_authorization.h"

namespace tamrel {

void write_cursor_preflight_state(const std::filesystem::path& install_root,
                                  std::string_view status, std::string_view detail,
                                  std::uint64_t target_count, InstallerHelperLog& log) {
  const std::filesystem::path path = cursor_preflight_state_path(install_root);
  create_directories_or_throw(path.parent_path());
  const std::string text = "{\n  \"status\": \"" + json_escape(status) +
                           "\",\n  \"updated_at\": \"" + json_escape(utc_timestamp()) +
                           "\",\n  \"target_count\": " + std::to_string(target_count) +
                           ",\n  \"detail\": \"" + json_escape(detail) + "\"\n}\n";
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error) {
    throw std::runtime_error("could not invalidate prior Cursor preflight state: " + path.string() +
                             ": " + error.message());
  }
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  std::filesystem::remove(temporary, error);
  write_whole_file(temporary, text);
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw std::runtime_error("could not publish Cursor preflight state: " + path.string() + ": " +
                             error.message());
  }
  write_helper_log_line(log, "cursor_preflight_state_written status=" + std::string(status) +
                                 " target_count=" + std::to_string(target_count) +
                                 " path=" + path.string());
}

}  // namespace tamrel
