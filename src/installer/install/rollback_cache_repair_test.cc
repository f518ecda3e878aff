/*
 * Pins the two log lines of the rollback cache step, in order and with empty paths, so that an
 * added, lost or reworded line fails the test.
 */
#include "installer/install/rollback_cache_repair.h"

#include <gtest/gtest.h>

#include "support/installer_config_fixtures.h"

namespace tamrel {
namespace {

TEST(RollbackCacheRepair, LogsTheSkipAndRunsNothing) {
  testing::ConfigLogFixture f;
  repair_msi_rollback_cache(f.log);
  EXPECT_EQ(f.lines(), (std::vector<std::string>{
                           "MSI_ROLLBACK_CACHE_REPAIR_BEGIN path=",
                           "MSI_ROLLBACK_CACHE_REPAIR_SKIPPED reason=absent path=",
                       }));
}

}  // namespace
}  // namespace tamrel
