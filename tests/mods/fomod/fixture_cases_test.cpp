// Every installer under tests/fixtures/fomod/<case>/archive gives the preview or the refusal that
// its expected.json names, on both roads: the verified listing (file paths and the configuration's
// bytes) and a ZIP made by 7-Zip, extracted into a staging folder and read from there.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error/app_error.hpp"
#include "core/json/record.hpp"
#include "core/util/digest.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/listing.hpp"
#include "files/archive/seven_zip.hpp"
#include "fomod_test_support.hpp"
#include "mods/fomod/config.hpp"

namespace vlm::fomod {
namespace {

namespace fs = std::filesystem;

// VLM_FIXTURES_DIR comes in from the build. Being a namespace-scope constant defined above its
// users, this path is ready when case_names() lists it.
const fs::path kCases = fs::path(VLM_FIXTURES_DIR) / "fomod";

// Binary mode keeps the bytes as they stand on disk, which the ZIP's digest depends on. A file
// that can't be opened gives an empty string rather than an error; for expected.json the JSON
// parser then throws on the empty input.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs when gtest builds the parameter list, outside any test body, so a missing fixture folder
// throws from directory_iterator there. The iterator's order is unspecified; sorting keeps the
// order of the cases stable.
std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kCases)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// The outcome in the form expected.json writes it: the preview without the artifact's own path
// and digest, or the error's kind and text.
void expect_outcome(const Result<FomodPreview>& outcome, const nlohmann::json& expected, std::string_view artifact,
                    std::string_view sha256) {
  if (expected.contains("preview")) {
    ASSERT_TRUE(outcome) << outcome.error().debug();
    // Path and digest depend on the road taken, so they are compared with the caller's arguments
    // and then erased from the JSON; what is left must equal the fixture's "preview" exactly.
    EXPECT_EQ(outcome->artifact_path, artifact);
    EXPECT_EQ(outcome->artifact_sha256, sha256);
    nlohmann::json got = nlohmann::json::parse(write_fomod_preview_json(*outcome));
    got.erase("artifactPath");
    got.erase("artifactSha256");
    EXPECT_EQ(got, expected["preview"]) << got.dump(2);
    return;
  }
  ASSERT_FALSE(outcome) << write_fomod_preview_json(*outcome);
  const auto& error = expected["error"];
  EXPECT_EQ(error_kind_name(outcome.error().kind()), error["kind"].get<std::string>());
  // A refusal is pinned by its full "text", or by "textPrefix" where the rest of the message is
  // the XML reader's own wording.
  if (error.contains("text")) {
    EXPECT_EQ(outcome.error().text(), error["text"].get<std::string>());
  } else {
    const std::string prefix = error["textPrefix"].get<std::string>();
    EXPECT_TRUE(outcome.error().text().starts_with(prefix)) << outcome.error().text();
    // A text equal to the prefix would also pass starts_with, hence the check that something
    // follows it.
    EXPECT_GT(outcome.error().text().size(), prefix.size()) << "the XML reader's message is missing";
  }
}

class FomodFixture : public ::testing::TestWithParam<std::string> {
 protected:
  fs::path folder() const { return kCases / GetParam() / "archive"; }
  nlohmann::json expected() const { return nlohmann::json::parse(read_bytes(kCases / GetParam() / "expected.json")); }
};

TEST_P(FomodFixture, VerifiedListingGivesExpected) {
  const auto files = testing::relative_files(folder());
  // The lambda folds two steps into one outcome: a configuration that can't be located and one
  // that can't be parsed both arrive as a refusal to compare with expected.json.
  Result<FomodPreview> outcome = [&]() -> Result<FomodPreview> {
    auto config = locate_fomod_config(files);
    if (!config) return fail(config.error());
    return parse_fomod_config_checked(read_bytes(folder() / *config), *config, files, "library/archive.zip",
                                      std::string(64, 'a'));
  }();
  expect_outcome(outcome, expected(), "library/archive.zip", std::string(64, 'a'));
}

TEST_P(FomodFixture, ExtractedArchiveGivesExpected) {
  archive::set_resource_folder("/nonexistent-resources");  // the installed 7zz
  vlm::testing::TempDir dir;
  const fs::path zip = dir / "payload.zip";
  testing::zip_folder_contents(folder(), zip);
  // Taken from the finished ZIP, so it has to follow the packing. The same digest goes to the
  // extraction, to the reader and to the expected preview.
  const std::string sha256 = util::hex_encode(util::sha256(read_bytes(zip)));
  auto staged = archive::extract_archive_to_staging(zip.string(), (dir / "preview").string(), sha256, {});
  // A failed extraction is never a case's expected refusal; only the result of reading the staged
  // configuration is compared.
  ASSERT_TRUE(staged) << staged.error().debug();
  expect_outcome(read_fomod_module_config(*staged, zip.string(), sha256), expected(), zip.string(), sha256);
}

// The folder name becomes the test name, so a new case folder may use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FomodFixture, ::testing::ValuesIn(case_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vlm::fomod
