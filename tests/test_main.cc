// The entry of the test programs: Google Test's, with the check that no test writes into the
// home folder the program was started with.
#include <gtest/gtest.h>

#include "support/home_guard.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tamrel::testing::guard_empty_home();
  return RUN_ALL_TESTS();
}
