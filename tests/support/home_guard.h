// Fails a test that writes into the home folder its test program was started with, when that
// folder was empty at the start, as each CTest entry's is (scripts/run_in_empty_home.sh): a test
// without a state root of its own would write into a developer's real home.
#pragma once

namespace tamrel::testing {

// Adds the check after every test to the program's listeners; once, after InitGoogleTest.
void guard_empty_home();

}  // namespace tamrel::testing
