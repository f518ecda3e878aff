#include "pipeline/abandoned_deliveries.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/text.h"
#include "platform/env_paths.h"
#include "support/send_fixtures.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// Left by a writer killed mid-request: what a sweep removes once it is older than the bound.
fs::path plant_abandoned_temp(const std::string& name) {
  const fs::path path =
      platform::private_temp_dir() / ("tamrel-delivery-worker-" + name + ".json.tmp.4242.1");
  testing::write_file(path, "a whole body");
  fs::last_write_time(
      path, fs::file_time_type::clock::now() - kAbandonedRequestAge - std::chrono::seconds(5));
  return path;
}

// How long the test waits for the sweeper thread's first pass at most.
constexpr std::chrono::seconds kFirstPassWait{20};

TEST(AbandonedDeliverySweeps, OncePerIntervalInAProcessAndNotAtAllBesideASweeper) {
  testing::SendStateRoot state;
  const fs::path first = plant_abandoned_temp("s1-" + random_hex_id());
  sweep_abandoned_deliveries_when_due(std::chrono::milliseconds(0));
  EXPECT_FALSE(fs::exists(first)) << "due";
  const fs::path second = plant_abandoned_temp("s2-" + random_hex_id());
  sweep_abandoned_deliveries_when_due(std::chrono::hours(1));
  EXPECT_TRUE(fs::exists(second)) << "swept within the interval";

  {
    const AbandonedDeliverySweeper sweeper(std::chrono::hours(1));
    const auto give_up = std::chrono::steady_clock::now() + kFirstPassWait;
    while (fs::exists(second) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(fs::exists(second)) << "the sweeper's first pass";
    const fs::path third = plant_abandoned_temp("s3-" + random_hex_id());
    sweep_abandoned_deliveries_when_due(std::chrono::milliseconds(0));
    EXPECT_TRUE(fs::exists(third)) << "left to the sweeper";
    fs::remove(third);
  }  // stops at once, without waiting out its interval
  const fs::path fourth = plant_abandoned_temp("s4-" + random_hex_id());
  sweep_abandoned_deliveries_when_due(std::chrono::milliseconds(0));
  EXPECT_FALSE(fs::exists(fourth)) << "the hand-offs sweep again once the sweeper is gone";
}

}  // namespace
}  // namespace tamrel
