/*
 * Drives the limiter through real files in a state root of its own, with the delays cut to a
 * millisecond. Stored state is planted before a call, and the outcome is read back from the
 * finished event and the state file. Each test ends by checking that the lock directory is gone,
 * because one left behind would hold up later sends until it turned stale.
 */
#include "pipeline/send_rate_limit.h"

#include <gtest/gtest.h>

#include "support/json_lines.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

SendRateLimitOptions quick() {
  // Only the delays and the poll interval shrink; the stale age keeps its 300 s default, which the
  // takeover test relies on.
  SendRateLimitOptions options;
  options.delays.fill(std::chrono::milliseconds(1));
  options.lock_poll = std::chrono::milliseconds(1);
  return options;
}

std::string now_seconds(std::int64_t offset = 0) {
  using namespace std::chrono;
  return std::to_string(duration_cast<seconds>(system_clock::now().time_since_epoch()).count() +
                        offset);
}

TEST(SendRateLimit, BurstCountGrowsWithinTheWindowAndResets) {
  testing::SendStateRoot state;
  struct Case {
    std::string stored;  // empty: no state file
    std::string burst;
    std::string reset;
  };
  // Stored 9 becomes 10 and is capped to 5; a state 60 s old is at least 600,000,000 ticks back,
  // just past the window, and restarts at 1.
  const std::vector<Case> cases = {
      {"", "1", "true"},
      {now_seconds(-5) + " 1\n", "2", "false"},
      {now_seconds() + " 9\n", "5", "false"},
      {now_seconds(-60) + " 3\n", "1", "true"},
      {"not numbers", "1", "true"},
  };
  EvidenceLog log(state.events());
  for (const Case& c : cases) {
    fs::remove(send_rate_limit_state_path());
    if (!c.stored.empty()) testing::write_file(send_rate_limit_state_path(), c.stored);
    apply_send_rate_limit(log, "m", "t", quick());
    const auto finished = testing::events_of_type(state.events(), "send_rate_limit_delay_finished");
    // The log grows across the cases, so the last finished event belongs to the current one.
    EXPECT_EQ(finished.back()["burst_count"], c.burst) << c.stored;
    EXPECT_EQ(finished.back()["reset_applied"], c.reset) << c.stored;
    // Dropping as many characters as a current timestamp has leaves the space, the count and the
    // newline.
    EXPECT_EQ(testing::read_file(send_rate_limit_state_path()).substr(now_seconds().size()),
              " " + c.burst + "\n");
  }
  EXPECT_FALSE(fs::exists(send_rate_limit_lock_path()));
}

// A state file that cannot be written stops the send with the path and the system's cause, and
// the delay is not reported as finished.
TEST(SendRateLimit, UnwritableStateNamesItsCause) {
  testing::SendStateRoot state;
  // A non-empty directory at the state path cannot be replaced by a file, so publishing fails
  // after the delay has run.
  fs::create_directories(send_rate_limit_state_path() / "in-the-way");
  EvidenceLog log(state.events());
  try {
    apply_send_rate_limit(log, "m", "t", quick());
    FAIL() << "the send went on";
  } catch (const std::runtime_error& failure) {
    const std::string prefix =
        "could not write rate-limit state: " + send_rate_limit_state_path().string() + ": ";
    EXPECT_TRUE(std::string(failure.what()).starts_with(prefix)) << failure.what();
    EXPECT_GT(std::string(failure.what()).size(), prefix.size()) << failure.what();
  }
  EXPECT_TRUE(testing::events_of_type(state.events(), "send_rate_limit_delay_finished").empty());
  EXPECT_FALSE(fs::exists(send_rate_limit_lock_path()));
}

TEST(SendRateLimit, StaleLockIsTakenOver) {
  testing::SendStateRoot state;
  fs::create_directories(send_rate_limit_lock_path());
  // One second past the default stale age of 300 s.
  fs::last_write_time(send_rate_limit_lock_path(),
                      fs::file_time_type::clock::now() - std::chrono::seconds(301));
  RateLimitLock lock = acquire_rate_limit_lock(send_rate_limit_lock_path(), quick());
  EXPECT_TRUE(lock.held());
  release_rate_limit_lock(lock);
  EXPECT_FALSE(fs::exists(send_rate_limit_lock_path()));
}

}  // namespace
}  // namespace tamrel
