#include "shell/managed_state.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vlm::shell {
namespace {

// What the values' destructors saw when they ran.
struct Seen {
  std::vector<std::string> ended;
  bool found_other = true;
};

struct Other {};

// A value whose destructor reports its end and looks another value up, as an agent runtime
// whose last turn reports its end on shutdown does.
struct Reporter {
  std::shared_ptr<Seen> seen;
  ManagedState* state = nullptr;
  Reporter(std::shared_ptr<Seen> s, ManagedState* st) : seen(std::move(s)), state(st) {}
  Reporter(Reporter&& other) noexcept : seen(std::move(other.seen)), state(other.state) {}
  ~Reporter() {
    if (!seen) return;
    seen->ended.push_back("reporter");
    seen->found_other = state->try_get<Other>() != nullptr;
  }
};

TEST(ManagedState, ReleaseAllEndsEveryValueWhileTheStateIsStillThere) {
  auto seen = std::make_shared<Seen>();
  ManagedState state;
  ASSERT_TRUE(state.manage(Other{}));
  ASSERT_TRUE(state.manage(Reporter{seen, &state}));
  state.release_all();
  // The value ended at the release, and a look-up from its destructor found nothing rather than a
  // map being torn down (nor did it deadlock on the state's lock).
  EXPECT_EQ(seen->ended, std::vector<std::string>{"reporter"});
  EXPECT_FALSE(seen->found_other);
  EXPECT_EQ(state.try_get<Reporter>(), nullptr);
  EXPECT_EQ(state.try_get<Other>(), nullptr);
  // A second release has nothing left to end.
  state.release_all();
  EXPECT_EQ(seen->ended.size(), 1u);
}

}  // namespace
}  // namespace vlm::shell
