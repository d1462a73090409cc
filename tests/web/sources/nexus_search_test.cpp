// The Nexus name search against the sites' loopback fake: the GraphQL reply it accepts and every
// reply whose shape or game it cannot vouch for.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fakes/source_sites_fake.hpp"
#include "web/sources/mod_source.hpp"

namespace vlm::sources {
namespace {

using nlohmann::json;
using testing::SiteReply;

constexpr std::size_t kNexus = 3;  // the registry's fixed order
// Every refused reply below must give this same text, whichever rule it broke.
const std::string kScopeRefusal = "Nexus 搜索结果格式或游戏范围无效";

// Reads the accepted reply from disk at each call, so a case may change its copy without touching
// another's. If the file cannot be opened the text is empty and the parse throws, which fails the
// test.
json two_hits() {
  std::ifstream in(std::string(VLM_FIXTURES_DIR) + "/sources/nexus/graphql_two_hits.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Holds the fake and a registry in which only Nexus has a key. A test calls answer() before
// search(), so the reply is in place when the request arrives.
class NexusNameSearch : public ::testing::Test {
 protected:
  void answer(const std::string& body) { sites_.on("POST", "/v2/graphql", SiteReply{200, "", body}); }
  Result<records::ModSearchResult> search() {
    records::SearchQuery query;
    query.query = "skyui";
    // The case with too many hits depends on this limit.
    query.limit = 5;
    // Given in mixed case on purpose: the request and the project ids must carry it in lower case.
    query.game_ids.nexus = "SkyrimSpecialEdition";
    return (*registry_)[kNexus]->search(query, {});
  }

  testing::SourceSitesFake sites_;
  Result<ModSourceRegistry> registry_ = build_mod_source_registry(std::nullopt, "nx-key", std::nullopt);
};

TEST_F(NexusNameSearch, AReplyOfTheGameAskedForGivesItsHits) {
  ASSERT_TRUE(registry_);
  answer(two_hits().dump());
  auto found = search();
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->mods.size(), 2u);
  // The id joins the game's domain and the mod's number, so 3863 of this game cannot be confused
  // with 3863 of another.
  EXPECT_EQ(found->mods[0].project_id, "skyrimspecialedition/3863");
  EXPECT_EQ(found->mods[0].name, "SkyUI");
  EXPECT_EQ(found->mods[0].author, std::optional<std::string>("SkyUI Team"));
  EXPECT_EQ(found->mods[0].downloads, std::optional<std::uint64_t>(9120044));
  EXPECT_EQ(found->mods[0].homepage_url,
            std::optional<std::string>("https://www.nexusmods.com/skyrimspecialedition/mods/3863"));
  EXPECT_EQ(found->mods[1].project_id, "skyrimspecialedition/12604");
  EXPECT_EQ(found->mods[1].summary, "");
  ASSERT_EQ(found->sources.size(), 1u);
  // The state stays Limited even when the search succeeds, because it speaks of downloads and not
  // of the hits.
  EXPECT_EQ(found->sources[0].state, records::SourceState::Limited);
  EXPECT_EQ(found->sources[0].message, "已按游戏搜索 Mod 名称；直接下载受账户权限限制");
  const auto seen = sites_.seen_by("api.nexusmods.com");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0].body)["variables"]["game"], "skyrimspecialedition");
}

// Each search builds its registry and source client anew, as every command does; the sites'
// server still sees one connection with one full handshake for all of them.
TEST_F(NexusNameSearch, TwentySearchesRideOneConnectionAndOneHandshake) {
  answer(two_hits().dump());
  for (int i = 0; i < 20; ++i) {
    // The assignment destroys the previous registry. If connections belonged to it, each round
    // would open a new one and the count would climb towards 20.
    registry_ = build_mod_source_registry(std::nullopt, "nx-key", std::nullopt);
    ASSERT_TRUE(registry_);
    auto found = search();
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_EQ(found->mods.size(), 2u);
  }
  EXPECT_EQ(sites_.seen_by("api.nexusmods.com").size(), 20u);
  EXPECT_EQ(sites_.tls_counts().connections, 1);
  EXPECT_EQ(sites_.tls_counts().full_handshakes, 1);
}

// One change to the accepted reply, and the search's answer to it.
struct ReplyCase {
  std::string name;
  // Edits the parsed reply in place; it may also replace the whole document, as the array case
  // does.
  std::function<void(json&)> change;
};

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of the
// raw bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

// Adds only the parameter interface, since the base fixture is already a Test and TestWithParam
// would bring in a second one.
class NexusReplyRefusals : public NexusNameSearch, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(NexusReplyRefusals, AreTheScopeRefusal) {
  ASSERT_TRUE(registry_);
  json reply = two_hits();
  GetParam().change(reply);
  answer(reply.dump());
  auto found = search();
  ASSERT_FALSE(found) << found->mods.size() << " hits";
  EXPECT_EQ(found.error(), AppError::other(kScopeRefusal));
  // One request shows that the refusal came from reading the reply and that it was not sent again.
  EXPECT_EQ(sites_.seen_by("api.nexusmods.com").size(), 1u);
}

// Most rows break a single rule and leave the other hit intact, so one bad mod refuses the whole
// reply instead of being skipped. The total may exceed the listed hits but not fall below them: 1
// for two hits is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, NexusReplyRefusals,
    ::testing::Values(ReplyCase{"AModOfAnotherGame",
                                [](json& r) { r["data"]["mods"]["nodes"][1]["game"]["domainName"] = "fallout4"; }},
                      ReplyCase{"AModWithoutItsGame", [](json& r) { r["data"]["mods"]["nodes"][0].erase("game"); }},
                      ReplyCase{"AnArrayInsteadOfTheResponse", [](json& r) { r = json::array({r}); }},
                      ReplyCase{"NoData", [](json& r) { r["data"] = nullptr; }},
                      ReplyCase{"ModsThatAreNoObject", [](json& r) { r["data"]["mods"] = json::array(); }},
                      ReplyCase{"ATotalCountAsText", [](json& r) { r["data"]["mods"]["totalCount"] = "2"; }},
                      ReplyCase{"FewerInTotalThanListed", [](json& r) { r["data"]["mods"]["totalCount"] = 1; }},
                      ReplyCase{"NoHitsWhileSomeRemain", [](json& r) { r["data"]["mods"]["nodes"] = json::array(); }},
                      ReplyCase{"MoreHitsThanAskedFor",
                                [](json& r) {
                                  auto& nodes = r["data"]["mods"]["nodes"];
                                  // The two hits of the file and these four make 6, one more than
                                  // the limit of 5. The new ids differ from each other and from
                                  // the first two, so the rule against a repeated mod is not what
                                  // refuses them.
                                  for (int id = 1; id <= 4; ++id) {
                                    json extra = nodes[0];
                                    extra["modId"] = id;
                                    nodes.push_back(extra);
                                  }
                                  // Kept equal to the number listed, so that the total does not
                                  // break a rule of its own.
                                  r["data"]["mods"]["totalCount"] = 6;
                                }},
                      ReplyCase{"OneModTwice", [](json& r) { r["data"]["mods"]["nodes"][1]["modId"] = 3863; }},
                      ReplyCase{"ANameThatIsNoText", [](json& r) { r["data"]["mods"]["nodes"][0]["name"] = 7; }},
                      ReplyCase{"ErrorsThatAreNoList", [](json& r) { r["errors"] = "none"; }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::sources
