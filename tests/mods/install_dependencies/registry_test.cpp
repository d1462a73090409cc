/*
 * Checks how a registration ties a run's id to its stop token. While the registration lives,
 * cancel(id) stops that run's token and the id can't be taken twice; its destruction frees the id.
 * The blocks in the tests mark that lifetime.
 */
#include <gtest/gtest.h>

#include "mods/install_dependencies/registry.hpp"

namespace vlm::install_dependencies {
namespace {

TEST(DependencyCheckRegistry, CancelReachesTheRunRegisteredUnderTheIdUntilItEnds) {
  auto registry = DependencyCheckRegistry::create();
  // Declared outside the block so that it can still be asked after the registration is gone.
  std::stop_token token;
  {
    auto registration = registry->register_check("op-1");
    ASSERT_TRUE(registration);
    token = registration->token();
    auto other = registry->register_check("op-2");
    ASSERT_TRUE(other);
    EXPECT_TRUE(registry->cancel("op-1"));
    EXPECT_TRUE(token.stop_requested());
    EXPECT_FALSE(other->token().stop_requested());
    auto again = registry->register_check("op-1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), AppError::conflict("依赖核对请求 ID 正在使用"));
  }
  EXPECT_FALSE(registry->contains("op-1"));
  EXPECT_FALSE(registry->cancel("op-1"));
  // The id was refused as in use inside the block; once the block ends it can be registered again.
  EXPECT_TRUE(registry->register_check("op-1"));
}

TEST(DependencyCheckRegistry, RunsWithoutAnIdAreUnreachableAndEndCancelled) {
  auto registry = DependencyCheckRegistry::create();
  std::stop_token token;
  {
    auto first = registry->register_check(std::nullopt);
    auto second = registry->register_check(std::nullopt);
    ASSERT_TRUE(first && second);
    token = first->token();
    EXPECT_FALSE(token.stop_requested());
    // A moved registration ends only once.
    auto moved = std::move(*first);
    EXPECT_FALSE(token.stop_requested());
  }
  // Nobody called cancel here: the end of the registration itself requests the stop.
  EXPECT_TRUE(token.stop_requested());
}

}  // namespace
}  // namespace vlm::install_dependencies
