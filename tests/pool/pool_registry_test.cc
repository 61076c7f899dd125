#include "pool/pool_registry.h"

#include <gtest/gtest.h>

#include "support/fake_upstream.h"

namespace larkspire {
namespace {

// The registry is one slot per process: this is the only test that fills
// it.
TEST(PoolRegistry, FilledOnceSecondPositionServesAndShutdownStopsThePool) {
  EXPECT_EQ(analysis_pool(), nullptr);
  shutdown_registered_pools();  // nothing registered: no effect

  testing::FakeUpstream upstream;
  auto first =
      UpstreamPool::create(upstream.address(), 5, std::make_shared<std::atomic<bool>>(false));
  auto second =
      UpstreamPool::create(upstream.address(), 5, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(fill_pool_registry(first, second).is_ok());
  EXPECT_EQ(analysis_pool(), second);
  const Status again = fill_pool_registry(first, first);
  ASSERT_FALSE(again.is_ok());
  EXPECT_EQ(analysis_pool(), second);

  shutdown_registered_pools();
  EXPECT_EQ(first->acquire().error(), "Pool is shutting down");
  EXPECT_EQ(second->acquire().error(), "Pool is shutting down");
}

}  // namespace
}  // namespace larkspire
