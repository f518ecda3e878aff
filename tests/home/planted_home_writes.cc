// Planted for the home guard's check (scripts/run_in_empty_home.sh, support/home_guard.h): a
// test program of which one test writes into the home folder it was started with, as a test
// without a state root of its own does, between tests that write nothing.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(PlantedHome, WritesNothing) {}

TEST(PlantedHome, WritesIntoTheHome) {
  const std::filesystem::path logs = std::filesystem::path(getenv("HOME")) / ".tamrel" / "logs";
  std::filesystem::create_directories(logs);
  std::ofstream(logs / "events.jsonl") << "{}\n";
}

TEST(PlantedHome, WritesNothingAfterIt) {}

}  // namespace
