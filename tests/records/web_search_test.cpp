// Web search records: the tool's arguments and one page of results as the search process prints it.
#include <ostream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "records/web_search.hpp"

namespace vlm::records {
namespace {

// `next` and `reason` may be left out altogether; both then read as empty optionals.
TEST(BrowserResponseRead, PageWithoutNextOrReason) {
  const auto page = read_browser_response(R"({"status":"available","results":[],"truncated":false})");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->status, WebSearchStatus::Available);
  EXPECT_FALSE(page->next);
  EXPECT_FALSE(page->reason);
}

TEST(BrowserResponseRead, HitsSkipFurtherKeysAndPositionsReadAsGiven) {
  // The status comes as an object with a null value, which reads as the same variant as the plain
  // string `"unavailable"`. The hit also carries `rank` and `display`, which are passed over,
  // leaving the title, address and snippet.
  const auto page = read_browser_response(
      R"({"status":{"unavailable":null},"results":[{"rank":1,"title":"T","url":"https://example.invalid","display":"d",)"
      R"("snippet":"S"}],"truncated":true,"next":{"first":11,"row_offset":0},"reason":"query_rejected"})");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->status, WebSearchStatus::Unavailable);
  EXPECT_EQ(page->results, (std::vector<WebSearchHit>{{"T", "https://example.invalid", "S"}}));
  EXPECT_EQ(page->next, (BingPosition{11, 0}));
  EXPECT_EQ(page->reason, WebSearchReason::QueryRejected);
  // An explicit null gives no next position, just as a missing key does.
  EXPECT_FALSE(read_browser_response(R"({"status":"available","results":[],"truncated":false,"next":null})")->next);
}

// A response that must be refused. The unnamed namespace keeps this type apart from the Refusal
// with other fields in source_test.cpp, which would otherwise be a conflicting definition of the
// same name.
struct Refusal {
  std::string name;
  std::string text;
  std::string message;  // start of the reader's text
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class BrowserResponseRefusal : public ::testing::TestWithParam<Refusal> {};

// Compares only the beginning of the text, so whatever the reader adds after the message does not
// matter here.
TEST_P(BrowserResponseRefusal, GivesTheReadersText) {
  const auto page = read_browser_response(GetParam().text);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().text().starts_with(GetParam().message)) << page.error().text();
}

// Values are not converted to fit: neither `0` nor `"false"` passes for a boolean, and a null
// title is no empty string. The object form of a status takes null alone, so `{"unavailable":1}`
// fails on its value although the variant is known. The wording of an unknown variant depends on
// how many there are: `one of` before three names, a plain `or` between two.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrowserResponseRefusal,
    ::testing::Values(
        Refusal{"HitWithoutSnippet", R"({"status":"available","results":[{"title":"T","url":"u"}],"truncated":false})",
                "missing field `snippet`"},
        Refusal{"NullTitle",
                R"({"status":"available","results":[{"title":null,"url":"u","snippet":"s"}],"truncated":false})",
                "invalid type: null, expected a string"},
        Refusal{"NegativeFirst",
                R"({"status":"available","results":[],"truncated":false,"next":{"first":-1,"row_offset":0}})",
                "invalid value: integer `-1`, expected u64"},
        Refusal{"CapitalisedStatus", R"({"status":"Available","results":[],"truncated":false})",
                "unknown variant `Available`, expected one of `available`, `needs_configuration`, `unavailable`"},
        Refusal{"StatusObjectWithValue", R"({"status":{"unavailable":1},"results":[],"truncated":false})",
                "invalid type: integer `1`, expected unit"},
        Refusal{"UnknownReason", R"({"status":"available","results":[],"truncated":false,"reason":"timeout"})",
                "unknown variant `timeout`, expected `invalid_pagination` or `query_rejected`"},
        Refusal{"TruncatedAsNumber", R"({"status":"available","results":[],"truncated":0})",
                "invalid type: integer `0`, expected a boolean"},
        Refusal{"TruncatedAsText", R"({"status":"available","results":[],"truncated":"false"})",
                R"(invalid type: string "false", expected a boolean)"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// An enum value on its own is written as a JSON string, quotes included, in snake_case.
TEST(GameIdentityStatusText, WritesItsName) {
  EXPECT_EQ(json::write(GameIdentityStatus::NeedsConfiguration), R"("needs_configuration")");
}

TEST(SearchArgsRead, DefaultsTheCountAndChecksTheCursor) {
  const auto plain = json::from_value<SearchArgs>(nlohmann::json::parse(R"({"query":"skyui"})"));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->count, 5u);
  EXPECT_FALSE(plain->cursor);
  // The default of 5 stands in for a missing count only; a given 0 stays 0, and a null cursor
  // counts as none.
  EXPECT_EQ(json::from_value<SearchArgs>(nlohmann::json::parse(R"({"query":"q","count":0,"cursor":null})"))->count, 0u);
  const auto cursor = json::from_value<SearchArgs>(
      nlohmann::json::parse(R"({"query":"q","cursor":"0f8e2b7a-52b3-4c61-9d0e-1a2b3c4d5e6f"})"));
  ASSERT_TRUE(cursor) << cursor.error().display();
  EXPECT_EQ(cursor->cursor->text, "0f8e2b7a-52b3-4c61-9d0e-1a2b3c4d5e6f");
  // The array form, values in key order.
  EXPECT_EQ(json::from_value<SearchArgs>(nlohmann::json::parse(R"(["q",3])"))->count, 3u);

  // A cursor has to be a UUID, so `page-2` fails while the arguments are being read, before any
  // search could use it.
  EXPECT_EQ(json::from_value<SearchArgs>(nlohmann::json::parse(R"({"query":"q","cursor":"page-2"})")).error().display(),
            "invalid UUID: `page-2`");
  // Unlike the hits of a response, the arguments refuse a key they do not know.
  EXPECT_EQ(json::from_value<SearchArgs>(nlohmann::json::parse(R"({"query":"q","offset":10})")).error().display(),
            "unknown field `offset`, expected one of `query`, `count`, `cursor`");
  EXPECT_EQ(json::from_value<SearchArgs>(nlohmann::json::parse(R"({"query":"q","count":-1})")).error().display(),
            "invalid value: integer `-1`, expected u64");
  // `query` is the one key without a default.
  EXPECT_EQ(json::from_value<SearchArgs>(nlohmann::json::parse(R"({"count":1})")).error().display(),
            "missing field `query`");
}

}  // namespace
}  // namespace vlm::records
