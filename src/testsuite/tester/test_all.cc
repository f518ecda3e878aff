/*
 * Runs the provider tests from the command line to the exit code. tester_main passes the arguments
 * to run_tester, which parses them and calls run_test_all. That opens the log, prepares the
 * registry, runs discovery, builds and checks the plan, and then gives the runnable items one at a
 * time to run_plan_item. Each item's outcome comes back as a result, from which run_test_all keeps
 * its counts, while the log and the console receive events along the way. The exit code is derived
 * from the failed count alone unless an exception escapes.
 */
#include "testsuite/tester/test_all.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/state_paths.h"
#include "foundation/text.h"
#include "pipeline/provider_install_probe.h"
#include "registry/builtin_mailbox.h"
#include "registry/registry_transaction.h"
#include "testsuite/test_runs/installed_cli.h"

namespace tamrel {

namespace {

using Clock = std::chrono::steady_clock;

// Any stage other than these two counts as accepted, so a new failing stage has to be added here
// to be reported as rejected.
bool is_rejected(TestStage stage) {
  return stage == TestStage::failed_before_dispatch || stage == TestStage::provider_delivery_failed;
}

HeadlessLogEvent suite_event(const std::string& event, const std::string& state,
                             const std::string& detail) {
  // The fields are filled by position and are all strings, so reordering HeadlessLogEvent would
  // still compile but put values under the wrong keys.
  return {event, "", "", "", state, detail};
}

HeadlessLogEvent record_event(const std::string& event, const TestRunRecord& record,
                              const std::string& state) {
  // The error takes the detail field when there is one; the evidence is logged only for a record
  // without an error.
  return {event,          record.provider, record.preset_id,
          record.test_id, state,           record.error.empty() ? record.evidence : record.error};
}

// The test id stays empty because neither caller has one: either no run was created, or an
// exception kept the result from coming back.
void log_item_failure(HeadlessTestLog& log, std::ostream& console, const TestPlanItem& item,
                      const std::string& detail) {
  append_headless_log_event(log,
                            {"test_result", item.provider, item.preset_id, "", "failed", detail});
  write_console_line(console, "FAIL " + item.preset_id + ": " + detail);
}

// Whole milliseconds as seconds in the stream's default form, so the first dispatch reads 0.
std::string seconds_text(std::chrono::milliseconds elapsed) {
  std::ostringstream text;
  // Dividing as double keeps the fraction: 1500 ms gives 1.5 and 2000 ms gives 2. The default form
  // holds six significant digits, so 1234567 ms gives 1234.57.
  text << static_cast<double>(elapsed.count()) / 1000.0;
  return text.str();
}

}  // namespace

// Dispatches one item and reports it. There are three ways out: a skip, a result without a test
// id, and a recorded run, which logs command_completed before dispatch_result. Exceptions are not
// caught here; run_test_all turns them into a failed item.
TestOperationResult run_plan_item(const TestPlanItem& item, HeadlessTestLog& log,
                                  std::ostream& console) {
  TestRunStore store(test_runs_directory(), agents_registry_path());
  TestOperationResult result;
  switch (item.test_type) {
    case TestType::create:
      result = run_create_test(store, item.preset_id, "", "", "");
      break;
    case TestType::send:
      result = run_send_test(store, item.preset_id, item.target, "", "");
      break;
    case TestType::rename:
      result = run_rename_test(store, item.preset_id, item.target, "");
      break;
  }
  // This skip is decided by the operation while it runs, unlike those settled in the plan. Both
  // kinds use the same test_skipped event, so a log reader can treat them alike.
  if (result.skipped) {
    write_console_line(console, "SKIP " + item.label + ": " + result.skip_reason);
    append_headless_log_event(
        log, {"test_skipped", item.provider, item.preset_id, "", "skipped", result.skip_reason});
    return result;
  }
  const TestRunRecord& record = result.record;
  // Without a test id there is no run to report on, so this has to return before the stage is
  // judged; otherwise the item could be announced as dispatched.
  if (record.test_id.empty()) {
    log_item_failure(
        log, console, item,
        record.error.empty() ? "provider command did not create a test run" : record.error);
    return result;
  }
  const bool rejected = is_rejected(record.final_state);
  append_headless_log_event(
      log, record_event("command_completed", record, test_stage_name(record.final_state)));
  append_headless_log_event(
      log, record_event("dispatch_result", record, rejected ? "rejected" : "accepted"));
  if (rejected) {
    write_console_line(
        console, "REJECTED " + record.preset_id + ": " +
                     (record.error.empty() ? test_stage_name(record.final_state) : record.error));
  } else {
    write_console_line(console, "DISPATCHED " + record.preset_id);
  }
  if (!record.title_restore.empty()) {
    append_headless_log_event(log,
                              {"title_restore", record.provider, record.preset_id, record.test_id,
                               record.title_restore, record.title_restore_detail});
  }
  // Restoring the title is judged apart from the dispatch, so one item can print DISPATCHED and
  // then FAIL. The console gets the detail up to its first line feed, or all of it when there is
  // none, as find then returns npos; the log event above keeps the full text.
  if (record.title_restore == kTitleRestoreFailed) {
    const std::string& detail = record.title_restore_detail;
    write_console_line(console, "FAIL " + record.preset_id + ": the chat keeps the test title: " +
                                    detail.substr(0, detail.find('\n')));
  }
  return result;
}

TestAllResult run_test_all(const TesterOptions& options, std::ostream& out) {
  TestAllResult result;
  result.log_path = options.log_path.empty() ? default_headless_log_path() : options.log_path;
  // The log is opened before any other setup, so the suite's start is recorded even if a later
  // step throws. Exceptions outside the item loop end the run and reach run_tester.
  const std::unique_ptr<HeadlessTestLog> log = open_headless_test_log(result.log_path);
  append_headless_log_event(*log, suite_event("suite_started", "running", "test-all"));
  write_console_line(out, "Tamrel headless provider test-all");
  write_console_line(out, "Log: " + result.log_path.string());

  ensure_state_directories();
  const Registry registry(agents_registry_path());
  ensure_builtin_mailbox_agent(registry);
  const TestRunStore store(test_runs_directory(), registry.path());

  const InstalledCliDiscoveryResult discovery = run_installed_cli_discovery();
  append_headless_log_event(*log, suite_event("discovery", discovery.ok ? "passed" : "failed",
                                              discovery.ok ? discovery.output : discovery.error));
  write_console_line(out, std::string("Discovery: ") + (discovery.ok ? "passed" : "failed"));
  if (!discovery.ok) {
    result.error = discovery.error;
    // No test has run yet, but a failed count of 1 is what makes run_tester return 2. The planned
    // count stays 0.
    result.failed = 1;
    append_headless_log_event(*log, suite_event("suite_finished", "failed", result.error));
    return result;
  }

  // Several presets share a provider; the set makes sure that each one is probed and listed once.
  std::set<std::string> providers;
  for (const TestPreset& preset : test_presets()) {
    if (!preset.provider.empty()) providers.insert(preset.provider);
  }
  std::vector<ProviderTargets> targets;
  for (const std::string& provider : providers) {
    // A provider counts as absent only when the probe supports it and finds nothing. An
    // unsupported probe proves nothing, so that provider is taken as installed and its tests stay
    // runnable.
    const ProviderInstallProbe probe = probe_provider_installations(provider);
    targets.push_back({provider, registry_agents_for_provider(store, provider),
                       !probe.supported || probe.detected});
  }

  const std::vector<TestPlanItem> plan = build_test_plan(test_presets(), targets);
  // The plan is checked before the first dispatch, so an incomplete matrix stops the suite without
  // touching any provider.
  if (std::string incomplete = validate_full_test_matrix(plan); !incomplete.empty()) {
    result.error = incomplete;
    result.failed = 1;
    append_headless_log_event(*log, suite_event("suite_finished", "failed", incomplete));
    write_console_line(out, "FAIL full test: " + incomplete);
    return result;
  }

  result.planned = static_cast<int>(plan.size());
  const Clock::time_point loop_start = Clock::now();
  // Empty until an item has been run, which lets the first one start without a wait.
  std::optional<Clock::time_point> last_completion;
  for (const TestPlanItem& item : plan) {
    if (!item.dispatch) {
      ++result.skipped;
      write_console_line(out, "SKIP " + item.label + ": " + item.skip_reason);
      append_headless_log_event(
          *log, {"test_skipped", item.provider, item.preset_id, "", "skipped", item.skip_reason});
      continue;
    }
    ++result.attempted;
    if (last_completion) {
      // The pause is counted from the end of the previous run, not from its start: with a spacing
      // of 5 seconds, an item that ends at T+12 lets the next one fire at T+17. Items skipped by
      // the plan neither wait nor move this point.
      std::this_thread::sleep_until(*last_completion +
                                    options.spacing_seconds * options.spacing_unit);
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - loop_start);
    std::string fire = "FIRE T+" + seconds_text(elapsed) + "s  " + item.label;
    if (!item.target_display_name.empty()) fire += " -> " + item.target_display_name;
    write_console_line(out, fire);
    append_headless_log_event(
        *log, {"test_started", item.provider, item.preset_id, "", "running",
               "elapsed_ms=" + std::to_string(elapsed.count()) + " target=" + item.target});
    bool passed = false;
    bool skipped = false;
    // An exception fails this item only: passed stays false and the loop goes on with the next
    // one.
    try {
      const TestOperationResult outcome = run_plan_item(item, *log, out);
      skipped = outcome.skipped;
      // A chat left with the test's title is a failure of the run, whatever the rename did.
      passed = !is_rejected(outcome.record.final_state) && !outcome.record.test_id.empty() &&
               outcome.record.title_restore != kTitleRestoreFailed;
    } catch (const std::exception& failure) {
      log_item_failure(*log, out, item, failure.what());
    }
    // Set after the catch, so the next item is also held back after one that threw or was skipped
    // while running.
    last_completion = Clock::now();
    if (skipped) {
      // The item was counted as attempted before it ran; taking that back keeps attempted equal to
      // passed plus failed.
      --result.attempted;
      ++result.skipped;
      continue;
    }
    ++(passed ? result.passed : result.failed);
  }

  // Every planned item ends up as passed, failed or skipped. With 33 planned, 4 skipped by the
  // plan, 1 skipped while running and 2 failed, this reads attempted=28 passed=26 failed=2
  // skipped=5.
  const std::string summary = "planned=" + std::to_string(result.planned) +
                              " attempted=" + std::to_string(result.attempted) +
                              " passed=" + std::to_string(result.passed) +
                              " failed=" + std::to_string(result.failed) +
                              " skipped=" + std::to_string(result.skipped);
  append_headless_log_event(
      *log, suite_event("suite_finished", result.failed == 0 ? "dispatched" : "dispatch_failed",
                        summary));
  write_console_line(out, "Summary: " + summary);
  return result;
}

int run_tester(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const TesterOptions options = parse_tester_options(args);
  if (!options.ok) {
    err << "Tamrel tester: " << options.error << '\n' << tester_usage();
    err.flush();
    return 1;
  }
  if (options.help) {
    out << tester_usage();
    out.flush();
    return 0;
  }
  try {
    const TestAllResult result = run_test_all(options, out);
    // The error is set only when the suite stops before its loop. Failed tests leave it empty, so
    // they give exit code 2 with nothing on err from here.
    if (!result.error.empty()) {
      err << "Tamrel tester: " << result.error << '\n';
      err.flush();
    }
    return result.failed > 0 ? 2 : 0;
  } catch (const std::exception& failure) {
    // Flushing out first puts the progress lines before the error when both streams go to one
    // terminal.
    out.flush();
    err << "Tamrel tester failed: " << failure.what() << '\n';
    err.flush();
    return 1;
  }
}

int tester_main(int argc, char** argv) {
  // Leaves out the program name. This needs argc to be at least 1; at exactly 1 the list is empty.
  const std::vector<std::string> args(argv + 1, argv + argc);
  return run_tester(args, std::cout, std::cerr);
}

}  // namespace tamrel
