// The three provider tests (create, send, rename), each run through the installed `tamrel`
// program and recorded as one test run from "ready" to its outcome.
#pragma once

#include <stop_token>
#include <string>

#include "testsuite/test_runs/installed_cli.h"
#include "testsuite/test_runs/test_run_record.h"
#include "testsuite/test_runs/test_run_store.h"

namespace tamrel {

struct TestOperationResult {
  // A create or send now awaits its reply, or a rename was verified.
  bool ok = false;
  // Not run, and no test run recorded: a rename whose chat has no title of its own to give back.
  bool skipped = false;
  std::string skip_reason;
  TestRunRecord record;
};

// Empty model, working folder, delivery method, question override or new name: not given.
TestOperationResult run_create_test(TestRunStore& store, const std::string& preset_id,
                                    const std::string& question_override, const std::string& model,
                                    const std::string& working_folder, std::stop_token stop = {},
                                    const InstalledCliOptions& cli = {});
TestOperationResult run_send_test(TestRunStore& store, const std::string& preset_id,
                                  const std::string& target, const std::string& question_override,
                                  const std::string& delivery_method, std::stop_token stop = {},
                                  const InstalledCliOptions& cli = {});
// A chat that no create test made is renamed only when the provider's files give it a title of
// its own, which it gets back after the rename; otherwise the newest chat a create test made for
// the provider is renamed in its place, or the test is skipped.
TestOperationResult run_rename_test(TestRunStore& store, const std::string& preset_id,
                                    const std::string& target, const std::string& new_name,
                                    std::stop_token stop = {}, const InstalledCliOptions& cli = {});

}  // namespace tamrel
