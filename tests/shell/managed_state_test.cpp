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

// A value that notes its end in a shared list.
template <int N>
struct Noted {
  std::shared_ptr<std::vector<int>> ended;
  explicit Noted(std::shared_ptr<std::vector<int>> e) : ended(std::move(e)) {}
  Noted(Noted&& other) noexcept : ended(std::move(other.ended)) {}
  ~Noted() {
    if (ended) ended->push_back(N);
  }
};

TEST(ManagedState, ReleaseAllEndsTheValuesLastRegisteredFirst) {
  auto ended = std::make_shared<std::vector<int>>();
  ManagedState state;
  ASSERT_TRUE(state.manage(Noted<1>{ended}));
  ASSERT_TRUE(state.manage(Noted<2>{ended}));
  ASSERT_TRUE(state.manage(Noted<3>{ended}));
  // A refused second value of a type takes no place in the order.
  ASSERT_FALSE(state.manage(Noted<2>{nullptr}));
  state.release_all();
  EXPECT_EQ(*ended, (std::vector<int>{3, 2, 1}));
}

TEST(ManagedState, AWatchDoesNotKeepItsValuePastTheRelease) {
  auto ended = std::make_shared<std::vector<int>>();
  ManagedState state;
  EXPECT_TRUE(state.watch<Noted<1>>().expired());
  ASSERT_TRUE(state.manage(Noted<1>{ended}));
  const std::weak_ptr<Noted<1>> watched = state.watch<Noted<1>>();
  ASSERT_FALSE(watched.expired());
  EXPECT_EQ(watched.lock().get(), state.try_get<Noted<1>>());
  state.release_all();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(*ended, std::vector<int>{1});
}

}  // namespace
}  // namespace vlm::shell
