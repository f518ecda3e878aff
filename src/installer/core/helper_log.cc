/*
 * Writes the installer helper's progress to standard output and to a log file of its own for each
 * run, and collects warnings in a second file that is summed up at the end. open_helper_log
 * prepares both paths, later lines pass through write_helper_log_line, and closing adds the
 * elapsed time. A warning goes to both files, and the summary is built by reading the warnings
 * file back, so leftovers of an earlier run appear in it unless clear_prior_warnings_file was
 * called first. Pruning of old logs needs no open log and is guarded by a named mutex.
 */
#include "installer/core/helper_log.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/evidence_log.h"
#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "installer/core/installer_files.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process_id.h"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// The action may be empty, also after sanitizing, and both the file name and the closing line need
// a word in its place.
std::string action_or_unknown(const std::string& action) {
  return action.empty() ? "unknown" : action;
}

// Append mode keeps what the file already holds when it is opened again after a rotation. A
// failure is not reported: the stream stays closed, and the writers test for that.
void open_for_append(InstallerHelperLog& log) {
  log.stream.open(log.log_path, std::ios::out | std::ios::app | std::ios::binary);
}

void write_to_standard_output(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

InstallerHelperLog::~InstallerHelperLog() {
  try {
    close_helper_log(*this);
  } catch (...) {
    // A log that cannot be finished must not end the program.
  }
}

// Keeps ASCII letters, digits, '-', '.' and '_', and turns each other byte into '_', so a two-byte
// UTF-8 character gives two. Underscores at either end are then cut: "add entry!" becomes
// "add_entry_" and then "add_entry". Text with nothing else left gives an empty string.
std::string sanitize_log_name_part(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    out.push_back(kept ? c : '_');
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string helper_log_time_stamp() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  // Because `seconds` was rounded down, the difference lies between 0 and 999 and fits the three
  // digits below.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count() % 1000;
  std::string stamp = format_utc_timestamp(std::chrono::sys_seconds(seconds));
  char digits[8];
  std::snprintf(digits, sizeof digits, "_%03d", static_cast<int>(millis));
  // The milliseconds go before a closing 'Z', so a time ending in "03:04:05Z" with 7 ms ends in
  // "03_04_05_007Z" once the separators are replaced. Colons are not allowed in Windows file
  // names, and hyphens already separate the parts of the log's name.
  if (!stamp.empty() && stamp.back() == 'Z') {
    stamp.insert(stamp.size() - 1, digits);
  } else {
    stamp += digits;
  }
  std::replace(stamp.begin(), stamp.end(), ':', '_');
  std::replace(stamp.begin(), stamp.end(), '-', '_');
  return stamp;
}

InstallerHelperLog open_helper_log(const fs::path& log_folder, const fs::path& warnings_path,
                                   const std::string& action) {
  InstallerHelperLog log;
  log.action = sanitize_log_name_part(action);
  const fs::path folder = log_folder.empty() ? resolve_state_root() / "logs" : log_folder;
  // Errors in making the folders are dropped on purpose of carrying on: the log then fails to
  // open, and lines still reach standard output.
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  // Milliseconds and the process id keep the logs of helpers that run at the same time apart.
  log.log_path = folder / ("installer-helper-" + helper_log_time_stamp() + "-pid" +
                           std::to_string(platform::current_process_id()) + "-" +
                           action_or_unknown(log.action) + ".log");
  log.warnings_path = warnings_path.empty() ? folder / "installer-warnings.log" : warnings_path;
  if (log.warnings_path.has_parent_path()) {
    fs::create_directories(log.warnings_path.parent_path(), ignored);
  }
  rotate_log_if_oversized(log.log_path, kHelperLogMaxBytes);
  open_for_append(log);
  log.start_time = std::chrono::steady_clock::now();
  return log;
}

void close_helper_log(InstallerHelperLog& log) {
  // Makes a second call harmless, which the destructor relies on after an explicit close.
  if (!log.stream.is_open()) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - log.start_time)
                           .count();
  log.stream << "[" << utc_timestamp()
             << "] Tamrel installer helper ended action=" << action_or_unknown(log.action)
             << " elapsed_ms=" << elapsed << '\n';
  log.stream.flush();
  log.stream.close();
}

void print_command_outcome(const InstallerHelperLog& log, const std::string& outcome) {
  std::cout << outcome << "\nLog: " << log.log_path.string() << "\n";
  std::cout.flush();
}

void write_helper_log_line(InstallerHelperLog& log, const std::string& text) {
  const std::string line = "[" + utc_timestamp() + "] " + text;
  write_to_standard_output(line);
  if (log.stream.is_open() && !log.log_path.empty()) {
    std::error_code ec;
    // The size is checked before the line is written, so a file can pass the limit by one line.
    // file_size returns the largest possible value on an error, which would look oversized; the
    // `!ec` at the end rules that out.
    const bool oversized = fs::is_regular_file(log.log_path, ec) &&
                           fs::file_size(log.log_path, ec) >= kHelperLogMaxBytes && !ec;
    if (oversized) {
      log.stream.flush();
      // The stream has to let go of the file before the rotation, and is then opened again on the
      // same path.
      log.stream.close();
      rotate_log_if_oversized(log.log_path, kHelperLogMaxBytes);
      open_for_append(log);
    }
  }
  if (log.stream.is_open()) {
    log.stream << line << '\n';
    log.stream.flush();
    // A failed write only loses the file copy; later lines try again.
    log.stream.clear();
  }
}

std::string escape_log_value(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void append_installer_warning(InstallerHelperLog& log, const std::string& feature_id,
                              const std::string& message) {
  const std::string value = escape_log_value(message);
  // The helper log gets the warning first, so it is on record there even if appending to the
  // warnings file fails and this function throws.
  write_helper_log_line(log, "WARNING: feature=" + feature_id + " " + value);
  platform::AppendOptions options;
  options.mode = 0644;
  if (const auto error = platform::append_line(
          log.warnings_path, "[" + utc_timestamp() + "] feature=" + feature_id + " " + value,
          options)) {
    throw std::runtime_error("could not append file: " + log.warnings_path.string() + ": " +
                             platform::system_message(error.code));
  }
}

void clear_prior_warnings_file(InstallerHelperLog& log) {
  std::error_code ec;
  (void)fs::symlink_status(log.warnings_path, ec);
  // A missing file also shows up as an error here, so having nothing to clear ends without a log
  // line.
  if (ec) return;
  fs::remove(log.warnings_path, ec);
  if (ec) {
    write_helper_log_line(log, "WARNING: could not clear prior installer warning file: " +
                                   log.warnings_path.string() + ": " +
                                   platform::system_message(ec.value()));
    return;
  }
  write_helper_log_line(log, "Cleared prior installer warning file: " + log.warnings_path.string());
}

std::string read_installer_warnings_text(InstallerHelperLog& log) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(log.warnings_path, ec);
  if (ec) {
    // A missing file means that no warnings were written. Other errors are raised, so that
    // unreadable warnings are not taken for none.
    if (status.type() == fs::file_type::not_found) return {};
    throw fs::filesystem_error("status", log.warnings_path, ec);
  }
  // The status is that of the path itself, so a link gives empty text, as a folder does.
  if (!fs::is_regular_file(status)) return {};
  return read_text_file(log.warnings_path);
}

std::string installer_warnings_summary_text(InstallerHelperLog& log) {
  const std::string warnings = trim_ascii(read_installer_warnings_text(log));
  if (warnings.empty()) return {};
  std::string text = "Tamrel installer completed with warnings.\n\n" + warnings +
                     "\n\nInstall log: " + log.log_path.string();
  if (text.size() > kWarningsSummaryMaxBytes) {
    // The cut comes before the notice is added, so the result may exceed the limit by the length
    // of the notice.
    text.resize(kWarningsSummaryMaxBytes);
    text += "\n\nWarning text truncated. See log file for full details.";
  }
  return text;
}

void show_warnings_summary(InstallerHelperLog& log, bool interactive) {
  const std::string text = installer_warnings_summary_text(log);
  if (text.empty()) return;
  write_helper_log_line(
      log, "Installer completed with warnings. Warning file: " + log.warnings_path.string());
  if (interactive) {
    show_message_box("Tamrel Installer Warnings", text);
  } else {
    write_helper_log_line(log, "Installer warning dialog suppressed for noninteractive execution.");
  }
}

void show_message_box(const std::string& caption, const std::string& text) {
  std::cerr << caption << '\n' << text << '\n';
  std::cerr.flush();
}

void prune_helper_logs(const fs::path& folder, const std::string& prefix, std::size_t max_entries,
                       std::int64_t max_age_seconds, bool directories,
                       std::chrono::milliseconds mutex_wait) {
  // Folder, prefix and kind together form the key, so only runs that prune the same set wait for
  // each other. If the lock is not obtained, the pruning is skipped.
  const std::string key = "prune:" + folder.lexically_normal().string() + ":" + prefix +
                          (directories ? ":directories" : ":files");
  MaintenanceMutexLock lock = acquire_maintenance_mutex(key, mutex_wait);
  if (!lock.acquired) return;
  std::error_code ec;
  if (!fs::is_directory(fs::status(folder, ec)) || ec) return;

  std::vector<std::pair<fs::file_time_type, fs::path>> kept;
  fs::directory_iterator it(folder, ec);
  // An error while listing ends the loop, and the entries gathered so far are still pruned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::error_code entry_error;
    const fs::file_status status = it->status(entry_error);
    if (entry_error) continue;
    if (directories ? !fs::is_directory(status) : !fs::is_regular_file(status)) continue;
    const fs::file_time_type time = fs::last_write_time(it->path(), entry_error);
    if (entry_error) continue;
    kept.emplace_back(time, it->path());
  }
  // Newest first, so that an index below `max_entries` means one of the newest.
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });

  const auto now = fs::file_time_type::clock::now();
  const auto max_age = std::chrono::seconds(max_age_seconds);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& [time, path] = kept[i];
    // An age limit of 0 turns the age check off, and a time in the future never counts as old.
    // With 5 entries and 3600 seconds allowed, index 2 at 4000 seconds goes for its age, and index
    // 6 at 10 seconds goes for its place.
    const bool too_old = max_age_seconds != 0 && time < now && now - time > max_age;
    if (i < max_entries && !too_old) continue;
    std::error_code ignored;
    if (directories) {
      fs::remove_all(path, ignored);
    } else {
      fs::remove(path, ignored);
    }
  }
}

}  // namespace tamrel
