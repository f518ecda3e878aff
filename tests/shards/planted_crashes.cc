// Planted for the shard runner's check (scripts/run_shard.sh): a test program whose tests die in
// each way a shard's process can, with tests after each that must still run and report.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>

namespace {

TEST(Planted, PassesFirst) {}

// As a fault in the code under test ends the process: without a sanitizer by the signal itself,
// with one after its report.
TEST(Planted, Segfaults) {
  std::raise(SIGSEGV);
}

TEST(Planted, PassesAfterTheSegfault) {}

TEST(Planted, Fails) {
  FAIL() << "planted failure";
}

TEST(Planted, Aborts) {
  std::abort();
}

TEST(Planted, PassesAfterTheAbort) {}

// A read past a heap block: the address sanitizer reports it and ends the process (with
// abort_on_error=0 by exiting non-zero). A build without it ends the same way.
TEST(Planted, ReadsPastItsBlock) {
#if defined(__SANITIZE_ADDRESS__)
  const auto block = std::make_unique<int[]>(4);
  volatile int index = 4;
  EXPECT_NE(block[index], 7);
#endif
  std::_Exit(1);
}

TEST(Planted, PassesAfterTheSanitizerReport) {}

// A suite's set-up that ends the process before its first test has begun.
class PlantedSetUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::_Exit(3); }
};

TEST_F(PlantedSetUp, NeverBegins) {}

TEST(PlantedLast, PassesAfterTheSetUp) {}

TEST(PlantedLast, ExitsWithoutAWord) {
  std::exit(0);
}

TEST(PlantedLast, PassesAfterTheExit) {}

}  // namespace
