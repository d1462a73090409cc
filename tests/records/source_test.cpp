// The two source requests that arrive as arguments: their snake_case keys, and the refusal of any
// key they do not declare, whichever spelling it comes in.
#include "records/source.hpp"

#include <ostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::records {
namespace {

TEST(SearchQueryRead, TakesTheSevenKeys) {
  const auto query = json::from_value<SearchQuery>(nlohmann::json::parse(
      R"({"query":"trees","game_ids":{"modrinth":"minecraft"},"game_version":"1.20.1","loader":"fabric",)"
      R"("offset":20,"limit":5,"source_ids":["modrinth"]})"));
  ASSERT_TRUE(query) << query.error().display();
  EXPECT_EQ(query->query, "trees");
  EXPECT_EQ(query->game_ids.modrinth, "minecraft");
  EXPECT_EQ(query->game_version, "1.20.1");
  EXPECT_EQ(query->offset, 20u);
  EXPECT_EQ(query->limit, 5u);
  EXPECT_EQ(query->source_ids, std::vector<std::string>{"modrinth"});

  // An empty object is a valid search: no key is required, and a missing `limit` becomes
  // kDefaultSearchLimit rather than zero.
  const auto bare = json::from_value<SearchQuery>(nlohmann::json::object());
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(bare->limit, kDefaultSearchLimit);
}

TEST(ResolveRequestRead, TakesTheSixKeys) {
  const auto request = json::from_value<ResolveRequest>(nlohmann::json::parse(
      R"({"source_id":"modrinth","project_id":"P","version_id":"V","game_id":"g","game_version":"1.20.1",)"
      R"("loader":null})"));
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_EQ(request->version_id, "V");
  EXPECT_EQ(request->game_id, "g");
  // The key is present here but null, which reads the same as an absent loader.
  EXPECT_FALSE(request->loader);
}

// One argument object that must be refused, with the exact text of the refusal.
struct Refusal {
  std::string name;
  bool search;  // a SearchQuery, else a ResolveRequest
  std::string text;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name when a test fails;
// without it the struct would be shown as raw bytes.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class SourceRequestRefusal : public ::testing::TestWithParam<Refusal> {};

// The flag picks the type to read, because the same JSON could be judged differently by each. Both
// branches end in display text, so one comparison serves both.
TEST_P(SourceRequestRefusal, NamesTheKeyAndTheAcceptedOnes) {
  const auto value = nlohmann::json::parse(GetParam().text);
  const std::string message = GetParam().search ? json::from_value<SearchQuery>(value).error().display()
                                                : json::from_value<ResolveRequest>(value).error().display();
  EXPECT_EQ(message, GetParam().message);
}

// The messages are compared whole, so adding, renaming or reordering a key of either request means
// changing its list here.
const std::string kSearchKeys = "`query`, `game_ids`, `game_version`, `loader`, `offset`, `limit`, `source_ids`";
const std::string kResolveKeys = "`source_id`, `project_id`, `version_id`, `game_id`, `game_version`, `loader`";

// Keys match by exact spelling, so `Query` is as unknown as `page`. In ResolveWithAFileName the
// two valid keys pass and only `filename` is named. The lambda turns each case's name into part of
// the test's name, so names must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceRequestRefusal,
    ::testing::Values(
        Refusal{"SearchGameIdsInCamelCase", true, R"({"query":"trees","gameIds":{"modrinth":"minecraft"}})",
                "unknown field `gameIds`, expected one of " + kSearchKeys},
        Refusal{"SearchWithAPage", true, R"({"page":2})", "unknown field `page`, expected one of " + kSearchKeys},
        Refusal{"SearchKeyInAnotherCase", true, R"({"Query":"trees"})",
                "unknown field `Query`, expected one of " + kSearchKeys},
        Refusal{"ResolveSourceIdInCamelCase", false, R"({"sourceId":"modrinth","project_id":"P"})",
                "unknown field `sourceId`, expected one of " + kResolveKeys},
        Refusal{"ResolveWithAFileName", false, R"({"source_id":"modrinth","project_id":"P","filename":"a.jar"})",
                "unknown field `filename`, expected one of " + kResolveKeys}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::records
