// The FOMOD preview command through the dispatcher: a ZIP made by 7-Zip in "downloads", the JSON
// form of the preview, its refusals, and the preview folders it leaves behind (none).
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "dispatcher_fixture.hpp"
#include "files/archive/seven_zip.hpp"
#include "mods/fomod/fomod_test_support.hpp"

namespace vlm::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Each case used here is a folder whose "archive" subfolder is packed into the ZIP. The first test
// also reads the case's expected.json, whose "preview" value is the wanted answer.
const fs::path kCases = fs::path(VLM_FIXTURES_DIR) / "fomod";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class FomodCommands : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    archive::set_resource_folder("/nonexistent-resources");  // the installed 7zz
  }
  // The pointer from try_state is dereferenced unchecked, so this and the helpers built on it may
  // be called only after DispatcherTest::SetUp has run.
  const AppState& state() { return *app_->try_state<AppState>(); }
  fs::path previews() { return state().roots.staging_dir() / "fomod-previews"; }

  // The fixture's installer as a ZIP in "downloads".
  fs::path zip_case(const std::string& name) {
    const fs::path zip = state().roots.downloads_dir() / (name + ".zip");
    fomod::testing::zip_folder_contents(kCases / name / "archive", zip);
    return zip;
  }
  // The answer stays raw text, so that tests can check key order and compare two answers byte for
  // byte.
  Answer preview(const fs::path& path) { return call("preview_fomod", json{{"artifactPath", path.string()}}.dump()); }

  // A previews folder that was never made counts as empty. The exists test has to come first,
  // because fs::is_empty throws on a missing path.
  bool previews_empty() { return !fs::exists(previews()) || fs::is_empty(previews()); }
};

TEST_F(FomodCommands, PreviewWritesEveryKeyInOrderWithNullsAndRepeatsByteForByte) {
  const fs::path zip = zip_case("select_exactly_one_two");
  const Answer first = preview(zip);
  ASSERT_TRUE(first.ok) << first.json;
  // A plain json object sorts its keys, so only ordered_json can show the order in which the
  // command wrote them.
  const ordered_json got = ordered_json::parse(first.json);

  std::vector<std::string> keys;
  for (const auto& [key, _] : got.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"artifactPath", "artifactSha256", "configPath", "moduleName", "requiredMappings",
                                            "groups", "automaticSelection", "warnings"}));
  EXPECT_EQ(got["artifactPath"], zip.string());
  // Only the length is checked: the 32 bytes of a SHA-256 make 64 hex characters.
  EXPECT_EQ(got["artifactSha256"].get<std::string>().size(), 64u);
  const auto& option = got["groups"][0]["options"][0];
  // A key left out and a key set to null are different answers. Reading a missing key through a
  // const reference is undefined in nlohmann::json, so presence is asserted first.
  ASSERT_TRUE(option.contains("description") && option.contains("image"));
  EXPECT_TRUE(option["description"].is_null());
  EXPECT_TRUE(option["image"].is_null());
  ASSERT_TRUE(option["mappings"][0].contains("priority"));
  EXPECT_TRUE(option["mappings"][0]["priority"].is_null());

  // The command's preview is the fixture's expected preview.
  json expected = json::parse(read_text(kCases / "select_exactly_one_two" / "expected.json"))["preview"];
  // Plain json compares content without regard to key order. The path and the hash belong to the
  // ZIP made for this run and are taken out before the comparison.
  json compared = json::parse(first.json);
  compared.erase("artifactPath");
  compared.erase("artifactSha256");
  EXPECT_EQ(compared, expected);

  // Previewing the same ZIP again would expose anything in the answer that changes from run to
  // run, such as the name of a temporary folder.
  const Answer second = preview(zip);
  ASSERT_TRUE(second.ok) << second.json;
  EXPECT_EQ(second.json, first.json);
  EXPECT_TRUE(previews_empty());
}

TEST_F(FomodCommands, SafeAndRequiresUserSelections) {
  const Answer safe = preview(zip_case("select_exactly_one_single"));
  ASSERT_TRUE(safe.ok) << safe.json;
  const json one = json::parse(safe.json);
  EXPECT_EQ(one["automaticSelection"]["status"], "safe");
  EXPECT_EQ(one["warnings"], json::array({"FOMOD 组 G 使用 SelectExactlyOne 选择约束；安装前仍需用户确认"}));

  const Answer any = preview(zip_case("select_any_single"));
  ASSERT_TRUE(any.ok) << any.json;
  const json open = json::parse(any.json);
  EXPECT_EQ(open["automaticSelection"]["status"], "requires_user");
  EXPECT_EQ(open["automaticSelection"]["selectedOptions"], json::array());
  // With nothing chosen for the user, the automatic mappings are exactly the required ones.
  EXPECT_EQ(open["automaticSelection"]["mappings"], open["requiredMappings"]);
  EXPECT_TRUE(previews_empty());
}

TEST_F(FomodCommands, FailedPreviewsLeaveNoFolderBehind) {
  for (const std::string name : {"doctype_in_comment", "utf16_bom", "several_configs"}) {
    const Answer answer = preview(zip_case(name));
    ASSERT_FALSE(answer.ok) << name;
    EXPECT_TRUE(previews_empty()) << name;
  }
  // A file that is no archive fails in the extraction itself.
  const fs::path broken = state().roots.downloads_dir() / "broken.zip";
  // The text begins with the ZIP signature, but no archive follows it. The temporary stream closes
  // at the end of this statement, so the bytes are written before the preview reads them.
  std::ofstream(broken) << "PK\x03\x04 this is not a zip";
  EXPECT_FALSE(preview(broken).ok);
  EXPECT_TRUE(previews_empty());
}

TEST_F(FomodCommands, OnlyRegularFilesInDownloadsOrStagingArePreviewed) {
  const fs::path folder = state().roots.downloads_dir() / "folder.zip";
  fs::create_directories(folder);
  const Answer refused = preview(folder);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(json::parse(refused.json)["args"]["detail"], "FOMOD 预览载荷必须是普通文件") << refused.json;

  const fs::path zip = zip_case("base_prefix");
  // The link's target is a regular file in the same folder, so the refusal concerns the link
  // itself and not the place it leads to.
  const fs::path link = state().roots.downloads_dir() / "link.zip";
  fs::create_symlink(zip, link);
  const Answer linked = preview(link);
  ASSERT_FALSE(linked.ok);
  EXPECT_EQ(json::parse(linked.json)["args"]["detail"], "FOMOD 预览载荷必须是普通文件") << linked.json;

  const fs::path outside = state().roots.mods_dir() / "outside.zip";
  fs::copy_file(zip, outside);
  EXPECT_FALSE(preview(outside).ok);
  // A ZIP of this name was made above, yet a relative path to it is refused.
  const fs::path relative = "downloads/base_prefix.zip";
  EXPECT_FALSE(preview(relative).ok);
  EXPECT_TRUE(previews_empty());
}

}  // namespace
}  // namespace vlm::app::testing
