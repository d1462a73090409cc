/*
 * Checks the outcome given when a source yields no download, by comparing its written JSON as a
 * whole. A page address passes through only if it meets the rules for source URLs; otherwise it is
 * written as null and the rest of the outcome stands. A second test pins the text written for each
 * source state listed.
 */
#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "web/sources/unresolved.hpp"

namespace vlm::sources {
namespace {

struct PageCase {
  std::string label;
  std::optional<std::string> page;
  // Holds raw JSON, so an address carries its own quotes and a dropped page is the bare word null.
  std::string homepage;  // the written value
};

class UnresolvedOutcome : public ::testing::TestWithParam<PageCase> {};

// The comparison is on text, so field order and the explicit nulls for download and dependencies
// are fixed too.
TEST_P(UnresolvedOutcome, OffersNoDownloadAndOnlyACheckedPage) {
  const auto outcome = make_unresolved_resolution("nexus", records::SourceState::Unsupported,
                                                  "Nexus 文件 API 不提供统一游戏版本/loader 兼容性筛选", GetParam().page);
  EXPECT_EQ(
      json::write(outcome),
      R"({"status":{"source_id":"nexus","state":"unsupported","message":"Nexus 文件 API 不提供统一游戏版本/loader 兼容性筛选"},"download":null,"homepage_url":)" +
          GetParam().homepage + R"(,"dependencies":null})");
}

// A refused page is no error here. For example, #files alone turns an otherwise accepted address
// into null.
INSTANTIATE_TEST_SUITE_P(Cases, UnresolvedOutcome,
                         ::testing::Values(PageCase{"PublicHttpsPage", "https://www.nexusmods.com/skyrim/mods/1",
                                                    R"("https://www.nexusmods.com/skyrim/mods/1")"},
                                           PageCase{"NoPage", std::nullopt, "null"},
                                           PageCase{"PlainHttp", "http://www.nexusmods.com/skyrim/mods/1", "null"},
                                           PageCase{"UserName", "https://user@www.nexusmods.com/mods/1", "null"},
                                           PageCase{"Fragment", "https://www.nexusmods.com/mods/1#files", "null"},
                                           PageCase{"LocalHost", "https://localhost/mods/1", "null"},
                                           PageCase{"PrivateAddress", "https://192.168.1.2/mods/1", "null"}),
                         [](const ::testing::TestParamInfo<PageCase>& info) { return info.param.label; });

// The table above is registered under the prefix Cases/, so this plain test can share its suite
// name without mixing fixtures.
TEST(UnresolvedOutcome, NamesEachSourceStateByItsText) {
  const std::vector<std::pair<records::SourceState, std::string>> states = {
      {records::SourceState::Available, "available"},
      {records::SourceState::MissingKey, "missing_key"},
      {records::SourceState::InvalidKey, "invalid_key"},
      {records::SourceState::Unsupported, "unsupported"},
      {records::SourceState::NeedsConfiguration, "needs_configuration"},
      {records::SourceState::ManualDownload, "manual_download"},
      {records::SourceState::Limited, "limited"},
      {records::SourceState::Unavailable, "unavailable"}};
  for (const auto& [state, text] : states) {
    const auto outcome = make_unresolved_resolution("oruvo", state, "来源未提供下载链接", std::nullopt);
    EXPECT_EQ(json::write(outcome.status),
              R"({"source_id":"oruvo","state":")" + text + R"(","message":"来源未提供下载链接"})");
  }
}

}  // namespace
}  // namespace vlm::sources
