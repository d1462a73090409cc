// Deployment records: the stored text, omitted and null keys, the refusals of every level, and a
// package's two texts with their digests.
#include <fstream>
#include <ostream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "records/deployment.hpp"

namespace vlm::records {
namespace {

// In this raw string the backslashes belong to the JSON, not to C++. Once read, the Markdown holds
// a real carriage return, line feed and quotation marks, which makes the round trips below
// exercise escaping in both directions.
constexpr std::string_view kContent =
    R"({"adapterJson":"{\"slug\":\"demo\"}\n","skillMarkdown":"# 演示\r\n\"quoted\"","hashes":{"adapterSha256":"aa","skillSha256":"bb"}})";

// Puts the middle part between the version and the two flags, in the order the writer uses, so the
// result can be compared directly with written text. The commas on both sides are added here, so
// the middle must neither start nor end with one.
std::string record_with(std::string_view middle) {
  return std::string(R"({"schemaVersion":1,)") + std::string(middle) + R"(,"pluginEnabled":true,"skillEnabled":true})";
}

// The two optional parts are written differently when they are absent: the registration key
// disappears, while previous stays as an explicit null.
TEST(DeploymentRecordText, LeavesOutRegistrationAndWritesPreviousAsNull) {
  const std::string stored = record_with(std::string(R"("content":)") + std::string(kContent) + R"(,"previous":null)");
  const auto record = read_deployment_record(stored);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_FALSE(record->registration);
  EXPECT_FALSE(record->previous);
  // The carriage return must survive reading. Changing line endings would alter the text and with
  // it the digest of the package.
  EXPECT_EQ(record->content.skill_markdown, "# 演示\r\n\"quoted\"");
  EXPECT_EQ(write_deployment_record(*record), stored);

  // A null registration reads as none and is not written back.
  const auto null_registration = read_deployment_record(
      record_with(std::string(R"("registration":null,"content":)") + std::string(kContent) + R"(,"previous":null)"));
  EXPECT_EQ(null_registration.value(), *record);
}

TEST(DeploymentRecordText, KeepsRegistrationAndPreviousPackage) {
  // The doubled backslashes are JSON escapes inside a raw string, so the path read back has single
  // ones, as the ordinary literal in the comparison below also has. The previous package is given
  // without a deploymentId on purpose.
  const std::string stored = record_with(
      std::string(R"("registration":{"root":"C:\\Games\\Demo","name":"Demo"},"content":)") + std::string(kContent) +
      R"(,"previous":{"content":)" + std::string(kContent) + R"(,"pluginEnabled":false,"skillEnabled":true})");
  const auto record = read_deployment_record(stored);
  ASSERT_TRUE(record) << record.error().text();
  ASSERT_TRUE(record->previous);
  EXPECT_FALSE(record->previous->deployment_id);
  EXPECT_EQ(record->registration, (CatalogGameRegistration{"C:\\Games\\Demo", "Demo"}));
  // The previous package's deployment id comes back as null.
  EXPECT_EQ(write_deployment_record(*record),
            record_with(std::string(R"("registration":{"root":"C:\\Games\\Demo","name":"Demo"},"content":)") +
                        std::string(kContent) + R"(,"previous":{"content":)" + std::string(kContent) +
                        R"(,"deploymentId":null,"pluginEnabled":false,"skillEnabled":true})"));
}

TEST(DeploymentRecordText, ReadsAnyVersionInRangeAndLeavesDigestsToConsumers) {
  // Written out in full because record_with fixes the version at 1 and both flags at true.
  const auto later = read_deployment_record(std::string(R"({"schemaVersion":2,"content":)") + std::string(kContent) +
                                            R"(,"previous":null,"pluginEnabled":true,"skillEnabled":false})");
  ASSERT_TRUE(later) << later.error().text();
  // Version 2 is passed through unchanged. The reader limits the number only to what a u32 can
  // hold, so code that depends on a certain layout has to compare the version itself.
  EXPECT_EQ(later->schema_version, 2u);
  // The stored hashes ("aa", "bb") do not match the texts; reading does not care.
  EXPECT_NE(package_hashes(later->content.adapter_json, later->content.skill_markdown), later->content.hashes);
  // An empty text still has a digest, the SHA-256 of zero bytes, so an empty adapter does not give
  // an empty hash.
  EXPECT_EQ(package_hashes("", "").adapter_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A file that cannot be opened is reported by name, and the function then returns an empty text.
// The check is an EXPECT because GoogleTest's ASSERT macros return without a value and cannot be
// used in a function that returns a string. Callers go on running and must cope with the empty
// text.
std::string fixture(std::string_view name) {
  std::ifstream file(std::string(VLM_FIXTURES_DIR) + "/deployment_records/" + std::string(name));
  EXPECT_TRUE(file) << name;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The parameter is a file name within the deployment_records fixtures.
class DeploymentFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(DeploymentFixture, ReadsAndWritesBackByteForByte) {
  const std::string text = fixture(GetParam());
  // Ends the test when the file is missing or empty, before a reader error could hide the cause.
  ASSERT_FALSE(text.empty());
  const auto record = read_deployment_record(text);
  ASSERT_TRUE(record) << record.error().text();
  // The fixture files must stay exactly as the writer would produce them. Reformatting one, or
  // adding a line break at its end, fails here even though the record would read the same.
  EXPECT_EQ(write_deployment_record(*record), text);
  // The fixtures hold the true digests of their texts.
  EXPECT_EQ(package_content(record->content.adapter_json, record->content.skill_markdown), record->content);
}

INSTANTIATE_TEST_SUITE_P(Records, DeploymentFixture, ::testing::Values("deployment_first.json", "deployment_update.json"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // A case name may not contain a dot, so the name is cut at the first
                           // one: "deployment_first.json" gives "deployment_first".
                           return info.param.substr(0, info.param.find('.'));
                         });

TEST(DeploymentRecordText, UpdateFixtureKeepsTheReplacedPackage) {
  const auto record = read_deployment_record(fixture("deployment_update.json"));
  ASSERT_TRUE(record) << record.error().text();
  ASSERT_TRUE(record->previous);
  // This fixture covers a previous package that has a deployment id. The inline records above
  // cover only the null one.
  EXPECT_EQ(record->previous->deployment_id, "txn_5b0e1c9a-2f4d-4c8e-9a1b-3d2e6f708192");
  EXPECT_TRUE(record->previous->plugin_enabled);
  EXPECT_FALSE(record->previous->skill_enabled);
  EXPECT_EQ(record->registration, (CatalogGameRegistration{"C:\\Games\\Demo", "Demo Game"}));
  // Makes sure the fixture holds two distinct packages. If both were equal, a reader that filled
  // previous from the current content would go unnoticed.
  EXPECT_NE(record->previous->content, record->content);
}

TEST(PackageContent, TakesBothTextsWithTheirDigests) {
  const Content empty = package_content("", "# Skill\n");
  EXPECT_EQ(empty.adapter_json, "");
  EXPECT_EQ(empty.hashes.adapter_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Both functions must agree on the digests, since package_hashes is also used on its own to
  // compare a stored package with its texts.
  EXPECT_EQ(empty.hashes, package_hashes("", "# Skill\n"));
  EXPECT_EQ(empty.skill_markdown, "# Skill\n");
  // Digests of the UTF-8 bytes as given, lower-case.
  const Content text = package_content("{}", "演示");
  EXPECT_EQ(text.hashes.adapter_sha256, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(json::write(text.hashes),
            R"({"adapterSha256":"44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",)"
            R"("skillSha256":"193538685f55338fd4e3c79bb3233750b800831590caa196c03c2fb0761a27f1"})");
}

// Here the message is only the beginning of the expected text, because the test compares with
// starts_with. Whatever the reader adds after it is left open.
struct Refusal {
  std::string name;
  std::string text;
  std::string message;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class DeploymentRecordRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(DeploymentRecordRefusal, GivesTheReadersText) {
  const auto record = read_deployment_record(GetParam().text);
  ASSERT_FALSE(record);
  // Every refusal has to arrive as a Json error, whether the text is malformed or a well-formed
  // value breaks a rule of the record.
  EXPECT_EQ(record.error().kind(), ErrorKind::Json);
  EXPECT_TRUE(record.error().text().starts_with(GetParam().message)) << record.error().text();
}

// Changes only the first occurrence and works on its own copy, so kRecord stays intact. The
// searched text must be present: otherwise find returns npos and std::string::replace throws
// std::out_of_range.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The valid starting point for the refusals below. Each case breaks it in one place, so the
// message can be traced to that change.
const std::string kRecord = record_with(std::string(R"("content":)") + std::string(kContent) + R"(,"previous":null)");

// 4294967296 is 2 to the power 32, one more than a u32 can hold. 1.0 is refused although its value
// is whole, because the reader goes by how the number is written. Unknown keys are tried in the
// record, the content, the hashes and the previous package, since each of these has its own list
// of accepted keys.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeploymentRecordRefusal,
    ::testing::Values(Refusal{"NegativeVersion", replace(kRecord, R"("schemaVersion":1)", R"("schemaVersion":-1)"),
                              "invalid value: integer `-1`, expected u32"},
                      Refusal{"VersionPastU32", replace(kRecord, R"("schemaVersion":1)", R"("schemaVersion":4294967296)"),
                              "invalid value: integer `4294967296`, expected u32"},
                      Refusal{"FractionalVersion", replace(kRecord, R"("schemaVersion":1)", R"("schemaVersion":1.0)"),
                              "invalid type: floating point `1.0`, expected u32"},
                      Refusal{"EnabledAsNumber", replace(kRecord, R"("pluginEnabled":true)", R"("pluginEnabled":1)"),
                              "invalid type: integer `1`, expected a boolean"},
                      Refusal{"ExtraKeyInRecord", replace(kRecord, R"("previous":null)", R"("previous":null,"x":1)"),
                              "unknown field `x`, expected one of `schemaVersion`, `registration`, `content`, `previous`, "
                              "`pluginEnabled`, `skillEnabled`"},
                      Refusal{"ExtraKeyInContent", replace(kRecord, R"("skillMarkdown")", R"("x":1,"skillMarkdown")"),
                              "unknown field `x`, expected one of `adapterJson`, `skillMarkdown`, `hashes`"},
                      Refusal{"ExtraKeyInHashes", replace(kRecord, R"("skillSha256")", R"("x":1,"skillSha256")"),
                              "unknown field `x`, expected `adapterSha256` or `skillSha256`"},
                      Refusal{
                          "ExtraKeyInPrevious",
                          replace(kRecord, R"("previous":null)",
                                  std::string(R"("previous":{"content":)") + std::string(kContent) +
                                      R"(,"pluginEnabled":true,"skillEnabled":true,"x":1})"),
                          "unknown field `x`, expected one of `content`, `deploymentId`, `pluginEnabled`, `skillEnabled`"},
                      Refusal{"TextAfterTheRecord", kRecord + " x", "trailing characters"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::records

namespace vlm::records {
namespace {

// Opened in binary mode so that the bytes arrive unchanged on every platform. A missing file gives
// an empty text without a report, and since that is not JSON, the caller's own ASSERT has to catch
// it.
std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(VLM_FIXTURES_DIR) + "/deployment_records/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DeploymentView, ReadsOnlyTheLayoutVersionAndThePackageOfAFullRecord) {
  const std::string stored = fixture_text("deployment_update.json");
  const auto full = read_deployment_record(stored);
  ASSERT_TRUE(full) << full.error().debug();
  ASSERT_TRUE(full->previous);
  // The same text goes through both readers. The view has to pass over previous and the two flags,
  // which it does not hold, while the full reader refuses any key it does not know.
  const auto view = read_deployment(stored);
  ASSERT_TRUE(view) << view.error().debug();
  EXPECT_EQ(view->schema_version, full->schema_version);
  EXPECT_EQ(view->content, full->content);
}

// Has its own name because Refusal is already declared in this namespace within the same source
// file.
struct ViewRefusal {
  std::string name;
  std::string text;
  std::string fragment;  // a piece of the reader's message
};

class DeploymentViewRefusal : public ::testing::TestWithParam<ViewRefusal> {};

TEST_P(DeploymentViewRefusal, IsAJsonError) {
  const auto view = read_deployment(GetParam().text);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind(), ErrorKind::Json);
  // The fragment may stand anywhere in the message, so these cases fix the cause of the refusal
  // and not its exact wording.
  EXPECT_NE(view.error().text().find(GetParam().fragment), std::string::npos) << view.error().text();
}

// The view skips keys it does not need but is no looser otherwise: content is required, a version
// written as 1.0 is refused, and nothing may follow the closing brace.
INSTANTIATE_TEST_SUITE_P(
    Texts, DeploymentViewRefusal,
    ::testing::Values(ViewRefusal{"WithoutContent", R"({"schemaVersion":1,"pluginEnabled":true})", "missing field"},
                      ViewRefusal{"FractionalLayoutVersion",
                                  std::string(R"({"schemaVersion":1.0,"content":)") + std::string(kContent) + "}", "1.0"},
                      ViewRefusal{"TextAfterTheValue",
                                  std::string(R"({"schemaVersion":1,"content":)") + std::string(kContent) + "} x",
                                  "trailing"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::records
