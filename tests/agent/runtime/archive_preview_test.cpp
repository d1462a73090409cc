// The archive preview tool over a real ZIP made with 7-Zip: the whole catalogue, its pages, the
// argument forms and their refusals, and the reach of an agent's call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/tools/archive_preview.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/seven_zip.hpp"

namespace vlm::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds the archive anew for each test and gives the tool a context in which one path, the
// archive's, counts as managed.
class ExtractPreview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process-wide resource folder holds no 7-Zip of its own, so the one on PATH runs.
    archive::set_resource_folder("/nonexistent-resources");
  }
  void SetUp() override {
    const fs::path content = dir_ / "content";
    for (int i = 0; i < 100; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "Mod/file%03d.txt", i);
      // One byte per file, which makes the expected total_size 100.
      vlm::testing::write_file(content / name, "x");
    }
    archive_ = (dir_ / "mod.zip").string();
    // Packing from inside the content folder makes the entry names start with "Mod/", the common
    // root that the tool reports as stripped. The archive lies beside that folder, so it does not
    // pack itself.
    const std::string command = "cd '" + content.string() + "' && 7zz a -bd -y -tzip '" + archive_ + "' . >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    context_.services.any_local_path = [](std::string_view path) -> Result<std::string> { return std::string(path); };
    // Everything but the archive's own path is an escape here, while any_local_path above accepts
    // whatever it is given. The difference between the two lets a test see which one a caller is
    // held to.
    context_.services.managed_paths = [this](std::string_view path) -> Result<std::string> {
      if (path != archive_) return fail(AppError::path_escape("outside"));
      return std::string(path);
    };
  }
  Result<json> run(const json& arguments) { return tool_->execute(context_, arguments, ToolPreview{}); }

  vlm::testing::TempDir dir_;
  std::string archive_;
  ToolContext context_{.caller = ToolCaller::Agent, .caller_id = "conv_1"};
  std::shared_ptr<const AgentTool> tool_ = make_extract_preview_tool();
};

TEST_F(ExtractPreview, ListsTheWholeCatalogueWithoutPagingArguments) {
  auto listing = run({{"path", archive_}});
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_EQ((*listing)["entries"].size(), 101u);  // the folder and its 100 files
  EXPECT_EQ((*listing)["stripped_root"], "Mod");
  EXPECT_EQ((*listing)["total_size"], 100);
  // The paging keys are absent when neither offset nor limit was asked for.
  EXPECT_FALSE(listing->contains("total_entries"));
  EXPECT_FALSE(listing->contains("next_offset"));
}

struct PageCase {
  std::string name;
  json arguments;  // besides the path
  std::size_t entries;
  json next_offset;
};

class ExtractPreviewPages : public ExtractPreview, public ::testing::WithParamInterface<PageCase> {};

TEST_P(ExtractPreviewPages, CutTheCatalogueAsAsked) {
  json arguments = GetParam().arguments;
  arguments["path"] = archive_;
  auto page = run(arguments);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ((*page)["entries"].size(), GetParam().entries);
  EXPECT_EQ((*page)["total_entries"], 101);
  EXPECT_EQ((*page)["next_offset"], GetParam().next_offset);
  // The size covers the whole archive, whatever page was cut.
  EXPECT_EQ((*page)["total_size"], 100);
}

// With 101 entries, an offset of 10 and no limit takes 50 and continues at 60. Offset 100 reaches
// the single last entry, so nothing follows. An offset past the end gives an empty page, not an
// error, and a null offset counts as 0.
INSTANTIATE_TEST_SUITE_P(Cases, ExtractPreviewPages,
                         ::testing::Values(PageCase{"OffsetAloneTakesFifty", {{"offset", 10}}, 50, 60},
                                           PageCase{"LimitCoveringAll", {{"offset", 0}, {"limit", 200}}, 101, nullptr},
                                           PageCase{"LastPage", {{"offset", 100}, {"limit", 5}}, 1, nullptr},
                                           PageCase{"OffsetPastTheEnd", {{"offset", 500}}, 0, nullptr},
                                           PageCase{"NullOffsetWithALimit", {{"offset", nullptr}, {"limit", 3}}, 3, 3}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ExtractPreview, ReadsTheArrayFormAndRefusesBadArguments) {
  // The array form is path, offset, limit in that order; 10 + 5 gives the next offset 15.
  auto page = run(json::array({archive_, 10, 5}));
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ((*page)["entries"].size(), 5u);
  EXPECT_EQ((*page)["next_offset"], 15);

  // The values just outside the accepted range of 1 to 200.
  for (const int limit : {0, 201}) {
    auto refused = run({{"path", archive_}, {"limit", limit}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::invalid("归档预览 limit 必须在 1 到 200 之间"));
  }
  // A missing path, a path of the wrong type and an array with two of its three elements. The
  // shared prefix is compared because the text after it differs with the cause.
  for (const json& bad : {json::object(), json{{"path", 5}}, json::array({archive_, 1})}) {
    auto refused = run(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().text().starts_with("归档预览参数无效: ")) << refused.error().text();
  }
}

TEST_F(ExtractPreview, AnAgentReadOutsideTheManagedFoldersPreviewsAsClassThree) {
  auto managed = tool_->preview(context_, {{"path", archive_}});
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->effect, 0);
  // No file is created at this path, so the preview has to settle the effect class without opening
  // the archive.
  const std::string outside = (dir_ / "elsewhere.zip").string();
  auto preview = tool_->preview(context_, {{"path", outside}});
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->effect, 3);
  EXPECT_EQ(preview->payload["resolved_path"], outside);
  // An outside host reaches only the managed folders.
  context_.caller = ToolCaller::Mcp;
  // The same path that an agent may preview as class 3 is refused outright for this caller, with
  // the error of managed_paths.
  auto refused = run({{"path", outside}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::PathEscape);
}

}  // namespace
}  // namespace vlm::agent
