/*
 * Ends the processes of a scope that block a set of target paths, in rising steps: a check for
 * other accounts, SIGTERM, a wait, SIGKILL for what remains, and a last wait. Processes are
 * inspected anew at each step, so a decision rests on what runs at that moment and not on whether
 * a signal was delivered. Failed signals are therefore only logged, and the close throws if
 * blockers remain at the end. The refusal check comes before the first signal, so a refused step
 * has closed nothing.
 */
#include "installer/providers/blocking_process_close.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "foundation/text.h"
#include "platform/process.h"
#include "platform/security.h"

namespace tamrel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The start time goes along with the pid because the system can give a freed pid to a new process
// between the listing and this call. The handle then has to match the listed process.
platform::PidHandle open_record(const ProviderProcessRecord& record, int& error) {
  return platform::open_listed_process(static_cast<pid_t>(record.pid), record.start_time, &error);
}

// Works through the records one by one and waits up to termination_wait after each kill, so three
// stubborn processes can take 15 seconds with the default timings. A failure on one record is
// logged and the rest are still tried.
void force_close(const std::vector<ProviderProcessRecord>& records, InstallerHelperLog& log,
                 const std::string& label, std::chrono::milliseconds termination_wait) {
  for (const ProviderProcessRecord& record : records) {
    const std::string line = format_process_line(record);
    write_helper_log_line(log, label + " force terminate requested: " + line);
    int error = 0;
    const platform::PidHandle process = open_record(record, error);
    if (!process.valid()) {
      write_helper_log_line(log, label + " could not open process for termination: " + line +
                                     " error='" + system_error_text(error) + "'");
      continue;
    }
    // A nonzero result is the error code to log. Zero means the kill was accepted, and the wait
    // below follows.
    if (const int failure = platform::force_process_end(process)) {
      write_helper_log_line(log, label + " could not end the process (SIGKILL): " + line +
                                     " error='" + system_error_text(failure) + "'");
      continue;
    }
    // The result is not looked at, because the caller inspects the processes again and decides
    // from that.
    platform::wait_process_end(process, static_cast<int>(termination_wait.count()));
  }
}

}  // namespace

std::string other_accounts_blocking_refusal(ProviderProcessScope scope,
                                            const PathList& target_paths, const std::string& what) {
  const auto others = inspect_other_accounts_blocking_processes(scope, target_paths);
  if (others.empty()) return {};
  std::vector<std::string> held;
  std::vector<std::string> users;
  for (const ProviderProcessRecord& record : others) {
    std::string target;
    for (const fs::path& path : target_paths) {
      // Testing one path at a time finds which target is held. The first match is reported, even
      // if the process blocks several.
      if (process_blocks_targets(record, {path})) {
        target = path.string();
        break;
      }
    }
    held.push_back(target + " is in use by " + format_process_line(record));
    const std::string user = platform::user_name_of(static_cast<uid_t>(record.uid));
    // Keeps each user once: two processes of one user give two entries in held but a single name
    // in the request.
    if (std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
  }
  return what + " refused: another account's process holds a file this step must replace: " +
         join_strings(held, " | ") +
         ". The installer never closes another account's programs: ask " +
         join_strings(users, ", ") +
         " to close it, then run the installer again. Nothing was closed or changed.";
}

std::string format_target_paths(const PathList& target_paths) {
  std::vector<std::string> texts;
  for (const fs::path& target : target_paths) {
    // A list of only empty paths gives empty text, which close_blocking_processes takes as having
    // no targets to log.
    if (!target.empty()) texts.push_back(target.string());
  }
  return join_strings(texts, " | ");
}

void send_end_request_to_processes(const std::vector<ProviderProcessRecord>& close_list,
                                   InstallerHelperLog& log) {
  for (const ProviderProcessRecord& record : close_list) {
    int error = 0;
    const platform::PidHandle process = open_record(record, error);
    // The && keeps a handle that did not open from being signalled. Both kinds of failure end in
    // the same "could not be sent" line.
    const bool sent = process.valid() && platform::request_process_end(process) == 0;
    write_helper_log_line(log, std::string(sent ? "Sent SIGTERM to process: "
                                                : "SIGTERM could not be sent to process: ") +
                                   "pid=" + std::to_string(record.pid) + " user='" +
                                   platform::user_name_of(static_cast<uid_t>(record.uid)) + "'");
  }
}

bool wait_for_blocking_processes_exit(ProviderProcessScope scope, const PathList& target_paths,
                                      std::chrono::milliseconds timeout,
                                      std::chrono::milliseconds poll_interval) {
  // A steady clock keeps the limit right when the system time is changed during the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // One last inspection at the deadline decides, so a zero timeout still checks once.
    if (Clock::now() >= deadline) return inspect_blocking_processes(scope, target_paths).empty();
    if (inspect_blocking_processes(scope, target_paths).empty()) return true;
    // Sleeping stops at the deadline. Leaving aside the time inspections take, a 600 ms timeout
    // with a 250 ms interval checks at 0, 250, 500 and 600 ms.
    std::this_thread::sleep_until(std::min(Clock::now() + poll_interval, deadline));
  }
}

void close_blocking_processes(ProviderProcessScope scope, InstallerHelperLog& log,
                              const std::string& label, const PathList& target_paths,
                              const ProcessCloseTimings& timings) {
  // The full list serves only the "skipped" log lines below. The blocking list is what gets
  // signalled.
  const auto all = inspect_provider_processes(scope);
  const auto blocking = inspect_blocking_processes(scope, target_paths);
  const std::string targets = format_target_paths(target_paths);
  write_helper_log_line(
      log, label + " blocking process count before close: " + std::to_string(blocking.size()));
  if (!targets.empty()) {
    write_helper_log_line(log, label + " selected component target paths: " + targets);
    for (const auto& record : all) {
      if (!process_blocks_targets(record, target_paths))
        write_helper_log_line(log, label + " skipped unrelated same-provider process: " +
                                       format_process_line(record));
    }
  }
  // Before anything is signalled: another account's program is not this install's to end.
  if (const std::string refusal = other_accounts_blocking_refusal(scope, target_paths, label);
      !refusal.empty()) {
    throw std::runtime_error(refusal);
  }
  // Placed after the refusal on purpose: a blocker of another account must stop the step even when
  // this list is empty.
  if (blocking.empty()) return;
  for (const auto& record : blocking) {
    write_helper_log_line(log, label + " graceful close requested: " + format_process_line(record));
  }
  send_end_request_to_processes(blocking, log);
  if (wait_for_blocking_processes_exit(scope, target_paths, timings.graceful_wait,
                                       timings.poll_interval)) {
    write_helper_log_line(log, label + " all blocking processes closed gracefully.");
    return;
  }
  // Uses a new inspection instead of the earlier list, so processes that ended meanwhile are left
  // alone and ones started since are included.
  force_close(inspect_blocking_processes(scope, target_paths), log, label,
              timings.termination_wait);
  // With default timings and two processes to kill, the waits add up to at most 10 + 2 × 5 + 5 =
  // 25 seconds, plus the inspections.
  if (wait_for_blocking_processes_exit(scope, target_paths, timings.final_wait,
                                       timings.poll_interval)) {
    write_helper_log_line(log, label + " all blocking processes force-closed.");
    return;
  }
  std::vector<std::string> survivors;
  // The survivors are listed by name so that the user can see from the error what to close by
  // hand.
  for (const auto& record : inspect_blocking_processes(scope, target_paths)) {
    survivors.push_back(format_process_line(record));
  }
  std::string message = label + " blocked: processes still running after forced close: " +
                        join_strings(survivors, " | ");
  if (!targets.empty()) message += " target_paths=" + targets;
  throw std::runtime_error(message);
}

void close_scope_processes(ProviderProcessScope scope, InstallerHelperLog& log,
                           const std::string& label, const ProcessCloseTimings& timings) {
  // An empty target list makes the whole scope count as blocking, and it also turns off the target
  // and "skipped" log lines.
  close_blocking_processes(scope, log, label, {}, timings);
}

void close_cursor_patch_blockers(InstallerHelperLog& log, const PathList& target_paths,
                                 const ProcessCloseTimings& timings) {
  close_blocking_processes(ProviderProcessScope::cursor, log, "cursor-patch", target_paths,
                           timings);
}

}  // namespace tamrel
