// Catalog records: the id rule, reading a catalog entry, the written previews and the tie between
// a release's file addresses and the release.
#include <array>
#include <ostream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "records/catalog.hpp"

namespace vlm::records {
namespace {

// Feeds small JSON values and addresses to the catalog readers, the preview writer and the address
// check, and compares the records, written texts or refusals that come back. The helper here
// parses a fresh entry at each call, so a test can change or erase a key without affecting
// another. Its entry mixes ids given as integers with one given as text, and has one key that the
// record does not hold. The preview test builds on the same entry, so a change to it shows up in
// both places.
nlohmann::json entry() {
  return nlohmann::json::parse(
      R"({"id":42,"releaseId":"7","slug":"demo-game","name":"Demo","version":"1.0.0","platforms":["windows"],)"
      R"("description":"d","authorId":3,"authorName":"A","steamAppId":"489830","tags":["rpg"],"hidden":false,)"
      R"("adapterUrl":"/api/v1/manager-plugins/releases/7/adapter.json",)"
      R"("skillUrl":"/api/v1/manager-plugins/releases/7/SKILL.md","downloads":1200,"gameName":null})");
}

TEST(CatalogPluginRead, TakesIdsAsIntegersOrTextsAndWritesThemAsText) {
  const auto plugin = read_catalog_plugin(entry());
  // Stops the test before the record is used; the error on the right is evaluated only when the
  // check fails.
  ASSERT_TRUE(plugin) << plugin.error().text();
  EXPECT_EQ(plugin->id.text, "42");
  EXPECT_EQ(plugin->release_id.text, "7");
  EXPECT_EQ(plugin->author_id.text, "3");
  EXPECT_FALSE(plugin->game_name);
  // The skipped key and the null gameName are not written back.
  EXPECT_EQ(json::write(*plugin),
            R"({"id":"42","releaseId":"7","slug":"demo-game","name":"Demo","version":"1.0.0","platforms":["windows"],)"
            R"("description":"d","authorId":"3","authorName":"A","steamAppId":"489830","tags":["rpg"],"hidden":false,)"
            R"("adapterUrl":"/api/v1/manager-plugins/releases/7/adapter.json",)"
            R"("skillUrl":"/api/v1/manager-plugins/releases/7/SKILL.md"})");

  // Only the JSON kind of `id` changes, from the integer 42 to the text `42`; the two records must
  // be equal, so the original kind is not kept.
  nlohmann::json as_text = entry();
  as_text["id"] = "42";
  EXPECT_EQ(read_catalog_plugin(as_text).value(), *plugin);
}

TEST(CatalogPluginRead, RefusesAnEntryWithoutSteamAppId) {
  nlohmann::json without = entry();
  // In an adapter document this key may be missing, but a catalog entry must have it.
  without.erase("steamAppId");
  const auto plugin = read_catalog_plugin(without);
  ASSERT_FALSE(plugin);
  // The text is compared in full and has no line or column, as the reader is given a parsed value
  // and not a text.
  EXPECT_EQ(plugin.error().text(), "missing field `steamAppId`");
}

struct IdCase {
  std::string name;
  std::string value;     // JSON text
  std::string expected;  // the id, or the refusal
  // Chooses which half of the test runs, and so whether `expected` is read as an id or as a
  // refusal.
  bool accepted;
};

void PrintTo(const IdCase& c, std::ostream* out) { *out << c.name; }

class CatalogIdRule : public ::testing::TestWithParam<IdCase> {};

TEST_P(CatalogIdRule, AcceptsOnlyCanonicalPositiveIntegers) {
  // Parsing the value from JSON text lets a row tell the integer `42` from the string `"42"`,
  // which the rule treats differently at the edges.
  const auto id = read_catalog_id(nlohmann::json::parse(GetParam().value));
  if (GetParam().accepted) {
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(id->text, GetParam().expected);
  } else {
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), ErrorKind::Json);
    EXPECT_EQ(id.error().text(), GetParam().expected);
  }
}

// Given when the JSON value has the wrong kind to be an id at all, such as a float or a boolean.
const std::string kUntagged = "data did not match any variant of untagged enum Id";
// Given when the kind fits but the rule fails; the text says that a catalog id must be a positive
// integer. It is compared byte for byte, so it must match the reader's wording.
const std::string kPositive = "目录 ID 必须是正整数";

// 9223372036854775807 is 2^63 - 1, the largest signed 64-bit value, and passes in both forms. One
// more is refused in two ways: as text it is a string that breaks the rule, as a number it no
// longer fits the integer kind. `-4` does fit that kind, so it gets the rule's text. `"042"` is
// refused, so one id cannot have two spellings.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogIdRule,
    ::testing::Values(IdCase{"Integer", "42", "42", true}, IdCase{"Text", R"("42")", "42", true},
                      IdCase{"LargestInteger", "9223372036854775807", "9223372036854775807", true},
                      IdCase{"LargestText", R"("9223372036854775807")", "9223372036854775807", true},
                      IdCase{"LeadingZero", R"("042")", kPositive, false}, IdCase{"PlusSign", R"("+42")", kPositive, false},
                      IdCase{"Zero", R"("0")", kPositive, false}, IdCase{"MinusText", R"("-4")", kPositive, false},
                      IdCase{"NegativeInteger", "-4", kPositive, false},
                      IdCase{"TextPastI64", R"("9223372036854775808")", kPositive, false},
                      IdCase{"IntegerPastI64", "9223372036854775808", kUntagged, false},
                      IdCase{"Float", "42.0", kUntagged, false}, IdCase{"Boolean", "true", kUntagged, false}),
    [](const ::testing::TestParamInfo<IdCase>& info) { return info.param.name; });

TEST(CatalogPreviewText, WritesNullsAndAnEmptyServerList) {
  // The server list, installed version and display are never set here; their defaults must be
  // written as `[]` and null.
  CatalogPreview preview;
  preview.game_name = "Demo";
  preview.plugin = read_catalog_plugin(entry()).value();
  preview.source = "catalog";
  preview.adapter_json = "{}";
  preview.skill_markdown = "# Demo\n";
  // Two different short values, so that swapped hashes would show in the written text.
  preview.hashes = PackageHashes{"aa", "bb"};
  const std::string text = json::write(preview);
  // Start and end are compared separately, which leaves out most of the plugin's own text; that is
  // covered in full by the entry test above.
  EXPECT_TRUE(text.starts_with(R"({"gameName":"Demo","plugin":{"id":"42",)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"source":"catalog","adapterJson":"{}","skillMarkdown":"# Demo\n",)"
                             R"("hashes":{"adapterSha256":"aa","skillSha256":"bb"},"mcpServers":[],)"
                             R"("installedVersion":null,"display":null})"))
      << text;
  // An unset cover is written as null here, whereas the plugin's unset `gameName` is dropped: the
  // omission rule differs from record to record.
  EXPECT_EQ(json::write(CatalogDisplay{"About", std::nullopt}), R"({"description":"About","coverUrl":null})");
}

struct AddressCase {
  std::string name;
  std::string address;
  bool passes;
};

void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class ReleaseFileAddress : public ::testing::TestWithParam<AddressCase> {};

// Has no slash at its end, because the release path that follows begins with one.
constexpr std::string_view kBase = "https://www.example.invalid";

TEST_P(ReleaseFileAddress, NamesTheFileOfThatRelease) {
  // The release id and file name stay fixed while the address varies, so each refused row fails
  // through its address alone.
  const std::array files{ReleaseFile{GetParam().address, "adapter.json"}};
  EXPECT_EQ(check_release_file_addresses(kBase, "7", files), GetParam().passes);
}

// An address may be the bare path or the base followed by exactly that path. A query, a second
// slash after the host, release 8 in place of 7, or another host each make it fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseFileAddress,
    ::testing::Values(
        AddressCase{"ReleasePath", "/api/v1/manager-plugins/releases/7/adapter.json", true},
        AddressCase{"AfterTheBase", "https://www.example.invalid/api/v1/manager-plugins/releases/7/adapter.json", true},
        AddressCase{"WithAQuery", "/api/v1/manager-plugins/releases/7/adapter.json?x=1", false},
        AddressCase{"DoubledSlash", "https://www.example.invalid//api/v1/manager-plugins/releases/7/adapter.json", false},
        AddressCase{"OtherRelease", "/api/v1/manager-plugins/releases/8/adapter.json", false},
        AddressCase{"OtherHost", "https://www.example.test/api/v1/manager-plugins/releases/7/adapter.json", false}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

TEST(ReleaseFileAddress, StopsAtTheFirstFailingPairAndPassesNoPairs) {
  // With no pairs there is nothing to contradict the release, so the answer is true; a caller that
  // needs a file has to check for it separately.
  EXPECT_TRUE(check_release_file_addresses(kBase, "7", {}));
  // Both pairs share an address that is right for `adapter.json`, so the first passes and the
  // second, which expects `SKILL.md`, fails. One such pair refuses the whole list.
  const std::array files{ReleaseFile{"/api/v1/manager-plugins/releases/7/adapter.json", "adapter.json"},
                         ReleaseFile{"/api/v1/manager-plugins/releases/7/adapter.json", "SKILL.md"}};
  EXPECT_FALSE(check_release_file_addresses(kBase, "7", files));
}

}  // namespace
}  // namespace vlm::records
