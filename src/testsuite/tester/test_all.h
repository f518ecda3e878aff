// `tamrel-tester test-all`: discovery through the installed program, the plan of the whole test
// matrix, and one paced dispatch per runnable test, logged as JSON lines. Replies are not
// awaited: the test-run files settle later.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "testsuite/test_runs/test_operations.h"
#include "testsuite/tester/headless_log.h"
#include "testsuite/tester/test_plan.h"
#include "testsuite/tester/tester_options.h"

namespace tamrel {

struct TestAllResult {
  int planned = 0;
  int attempted = 0;
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  std::filesystem::path log_path;
  std::string error;
};

TestAllResult run_test_all(const TesterOptions& options, std::ostream& out);
TestOperationResult run_plan_item(const TestPlanItem& item, HeadlessTestLog& log,
                                  std::ostream& console);
// The exit code: 0 when no test failed, 1 on a usage error or an escaped error, 2 when a test
// failed or the suite could not start.
int run_tester(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int tester_main(int argc, char** argv);

}  // namespace tamrel
