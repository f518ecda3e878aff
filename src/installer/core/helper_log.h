// The helper log of one installer run (every line also echoed to standard output), the
// warnings file shared by the runs of one installation, and the retention of old helper logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace tamrel {

inline constexpr std::uintmax_t kHelperLogMaxBytes = 10485760;
inline constexpr std::size_t kWarningsSummaryMaxBytes = 5000;

// Owned by the entry and passed by reference to every command; the end line is written when it
// goes out of scope, also while a failure passes.
class InstallerHelperLog {
 public:
  InstallerHelperLog() = default;
  InstallerHelperLog(InstallerHelperLog&&) = default;
  InstallerHelperLog& operator=(InstallerHelperLog&&) = delete;
  ~InstallerHelperLog();

  std::filesystem::path log_path;
  std::filesystem::path warnings_path;
  std::ofstream stream;
  std::chrono::steady_clock::time_point start_time;
  std::string action;  // sanitized; may be empty
};

// Opens (appending) "installer-helper-<stamp>-pid<pid>-<action>.log" in `log_folder`, or in the
// state root's "logs" when empty; the warnings file defaults to "installer-warnings.log" there.
// A file that cannot be opened only loses the file copy of the lines; throws only when the
// state root is needed and cannot be resolved.
InstallerHelperLog open_helper_log(const std::filesystem::path& log_folder,
                                   const std::filesystem::path& warnings_path,
                                   const std::string& action);
// Writes the end line (file only) and closes the file; a closed log is left alone.
void close_helper_log(InstallerHelperLog& log);
// "[<UTC time>] <text>" to standard output and, rotated at 10 MiB, to the file.
void write_helper_log_line(InstallerHelperLog& log, const std::string& text);
// A command's outcome line, then "Log: " and the log's path, on standard output.
void print_command_outcome(const InstallerHelperLog& log, const std::string& outcome);

// Line breaks and tabs as "\r", "\n", "\t"; other control bytes as a space.
std::string escape_log_value(const std::string& text);
// Logs the warning and appends it to the warnings file; throws
// "could not append file: <path>: <system message>" when that fails.
void append_installer_warning(InstallerHelperLog& log, const std::string& feature_id,
                              const std::string& message);
// Removes the warnings file of an earlier installation and logs how that went.
void clear_prior_warnings_file(InstallerHelperLog& log);
// The warnings file's text; empty when it is missing or not a regular file.
std::string read_installer_warnings_text(InstallerHelperLog& log);
// The summary shown at the end of an installation; empty when there are no warnings.
std::string installer_warnings_summary_text(InstallerHelperLog& log);
// Shows the summary (standard error stands in for the dialog) or, non-interactive, logs that it
// was suppressed.
void show_warnings_summary(InstallerHelperLog& log, bool interactive);
// A message for the person at the machine: there is no modal box, so it goes to standard error.
void show_message_box(const std::string& caption, const std::string& text);

// Keeps the `max_entries` newest entries of `folder` whose names start with `prefix` and
// removes those older than `max_age_seconds` (0: no age limit). Serialized across processes;
// gives up silently when the lock does not come or the folder is missing.
void prune_helper_logs(const std::filesystem::path& folder, const std::string& prefix,
                       std::size_t max_entries, std::int64_t max_age_seconds, bool directories,
                       std::chrono::milliseconds mutex_wait = std::chrono::milliseconds(30000));

// Letters, digits, "-", "." and "_" kept, anything else "_", then "_" trimmed from both ends.
std::string sanitize_log_name_part(const std::string& text);
// "2025_01_02T03_04_05_678Z": UTC time with milliseconds, no ":" or "-".
std::string helper_log_time_stamp();

}  // namespace tamrel
