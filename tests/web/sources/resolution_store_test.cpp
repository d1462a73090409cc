// The store of resolved files: entries bound to their owner, gone after their lifetime, taken once,
// and a full store making room at the cost of the recording owner's own entries.
#include "web/sources/resolution_store.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vlm::sources {
namespace {

using namespace std::chrono_literals;

ResolvedFile file_named(const std::string& filename) {
  ResolvedFile file;
  file.source_id = "modrinth";
  file.project_id = "AANobbMI";
  file.version_id = "v1a2b3c4";
  file.name = "Sodium";
  file.version = "0.5.3";
  file.url = "https://cdn.modrinth.com/data/AANobbMI/" + filename;
  file.filename = filename;
  return file;
}

class ResolutionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.set_test_clock([this] { return now_; });
  }
  // Each entry is recorded one second after the previous one, so their expiries are ordered.
  std::string record(const std::optional<std::string>& owner, const std::string& filename = "mod.jar") {
    now_ += 1s;
    auto id = store_.record(owner, file_named(filename));
    EXPECT_TRUE(id) << id.error().debug();
    return id.value_or("");
  }
  bool usable(const std::string& id, const std::optional<std::string>& owner) { return store_.peek(id, owner).has_value(); }

  DownloadResolutionStore store_;
  DownloadResolutionStore::Clock::time_point now_{};
};

const std::optional<std::string> kA = "agent:conversation-a";
const std::optional<std::string> kB = "agent:conversation-b";

TEST_F(ResolutionStore, AFloodOfOneOwnerEvictsOnlyItsOwnEntries) {
  const std::string b = record(kB);
  std::vector<std::string> a;
  for (std::size_t i = 0; i < kMaxResolutions; ++i) a.push_back(record(kA));
  // The store was full at A's 256th: the entry of A that expires first made room, not B's older one.
  EXPECT_TRUE(usable(b, kB));
  EXPECT_FALSE(usable(a.front(), kA));
  EXPECT_TRUE(usable(a[1], kA));
  EXPECT_TRUE(usable(a.back(), kA));

  const std::string a_more = record(kA);
  EXPECT_TRUE(usable(b, kB)) << "a 257th resolution of A leaves B's pending download usable";
  EXPECT_FALSE(usable(a[1], kA));
  EXPECT_TRUE(usable(a_more, kA));
}

TEST_F(ResolutionStore, AnOwnerHoldingNoneEvictsTheEntryThatExpiresFirst) {
  std::vector<std::string> a;
  for (std::size_t i = 0; i < kMaxResolutions; ++i) a.push_back(record(kA));
  const std::string b = record(kB);
  EXPECT_TRUE(usable(b, kB));
  EXPECT_FALSE(usable(a.front(), kA));
  EXPECT_TRUE(usable(a[1], kA));
  // B now holds one: its next resolution replaces that one, whatever A's expire.
  const std::string b2 = record(kB);
  EXPECT_FALSE(usable(b, kB));
  EXPECT_TRUE(usable(b2, kB));
  EXPECT_TRUE(usable(a[1], kA));
}

TEST_F(ResolutionStore, AnEntryIsFoundOnlyByItsOwnerUntilItExpiresAndIsTakenOnce) {
  const std::string id = record(kA);
  for (const auto& other : {kB, std::optional<std::string>("mcp:conversation-a"), std::optional<std::string>()}) {
    auto refused = store_.peek(id, other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Denied);
    EXPECT_EQ(refused.error().text(), kResolutionUnavailableText);
  }
  now_ += kResolutionLifetime - 2s;
  ASSERT_TRUE(store_.peek(id, kA));
  auto taken = store_.take(id, kA);
  ASSERT_TRUE(taken) << taken.error().debug();
  EXPECT_EQ(taken->filename, "mod.jar");
  EXPECT_FALSE(store_.take(id, kA)) << "an id serves one download";

  const std::string late = record(kA);
  now_ += kResolutionLifetime;
  auto expired = store_.peek(late, kA);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), kResolutionUnavailableText);
}

}  // namespace
}  // namespace vlm::sources
