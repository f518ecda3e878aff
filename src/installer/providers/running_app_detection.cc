/*
 * Takes an inventory of running processes for four scopes and sends each finding three ways: to
 * the helper log, to a text snapshot and to the scope's lifecycle record. Old logs are pruned
 * first, and the snapshot is collected in memory and written only after the last scope, so a
 * failure during inspection leaves an earlier snapshot file as it was.
 */
#include "installer/providers/running_app_detection.h"

#include "foundation/digest.h"
#include "foundation/text.h"
#include "installer/core/installer_files.h"
#include "installer/providers/app_lifecycle_state.h"
#include "installer/providers/process_inspection.h"

namespace tamrel {

namespace {

constexpr std::size_t kHelperLogsKept = 256;
// 30 days of 86400 seconds. The retention log line spells out 256 and 30 as text, so it has to be
// changed together with these two constants.
constexpr std::int64_t kHelperLogMaxAgeSeconds = 2592000;

}  // namespace

void detect_running_apps(const InstallerLayout& layout, InstallerHelperLog& log) {
  write_helper_log_line(log,
                        "RUNNING_APP_DETECTION_BEGIN first_installer_helper_action=true "
                        "once_per_install_sequence=true");
  write_helper_log_line(log, "RUNNING_APP_DETECTION_LOG_PATH path=" + log.log_path.string());
  prune_helper_logs(log.log_path.parent_path(), "installer-helper-", kHelperLogsKept,
                    kHelperLogMaxAgeSeconds, false);
  write_helper_log_line(log, "RUNNING_APP_LOG_RETENTION_COMPLETE max_entries=256 max_age_days=30");
  std::string snapshot = "timestamp=" + utc_timestamp() + "\n" +
                         "log_path=" + log.log_path.string() + "\n" +
                         "mode=first-installer-helper-action\n";
  for (const ProviderProcessScope scope :
       {ProviderProcessScope::tamrel_runtime, ProviderProcessScope::codex,
        ProviderProcessScope::vscode, ProviderProcessScope::cursor}) {
    const std::string name = process_scope_name(scope);
    const auto processes = inspect_provider_processes(scope);
    const std::string count = std::to_string(processes.size());
    write_helper_log_line(log, "RUNNING_APP_DETECTION_SCOPE scope=" + name + " count=" + count);
    snapshot += "scope=" + name + " count=" + count + "\n";
    for (const auto& record : processes) {
      const std::string line = format_process_line(record);
      write_helper_log_line(log, "RUNNING_APP_DETECTION_PROCESS scope=" + name + " " + line);
      snapshot += "process scope=" + name + " " + line + "\n";
    }
    // Called with an empty list as well, so a scope with nothing running is also recorded and does
    // not keep the findings of an earlier install.
    record_detected_provider_app(layout, scope, processes, log);
  }
  const auto path = layout.install_root / "status" / "running-app-detection.txt";
  create_directories_or_throw(path.parent_path());
  write_whole_file(path, snapshot);
  // The digest is taken from the text in memory, not from the file read back, so it identifies
  // what was meant to be written.
  write_helper_log_line(log, "RUNNING_APP_DETECTION_SNAPSHOT_WRITTEN path=" + path.string() +
                                 " sha256=" + sha256_hex(snapshot));
  write_helper_log_line(log,
                        "RUNNING_APP_DETECTION_END log_flushed_before_next_installer_action=true");
}

}  // namespace tamrel
