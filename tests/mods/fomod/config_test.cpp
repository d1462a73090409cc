// The rules of reading a configuration that fixtures cannot show well: which file is the
// configuration, the exact size cap on both roads, the priority syntax, the source rules, the
// mapping budget and a configuration that changed after extraction.
#include <filesystem>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "core/util/digest.hpp"
#include "core/util/unicode_text.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/listing.hpp"
#include "mods/fomod/config.hpp"
#include "mods/fomod/mapping.hpp"

namespace vlm::fomod {
namespace {

namespace fs = std::filesystem;

// Folds success and failure into one string, so a table needs a single expected column. The prefix
// keeps an error text from passing for a path.
std::string outcome(const Result<std::string>& r) { return r ? *r : "error: " + r.error().text(); }

struct LocateCase {
  // Becomes part of the GoogleTest test name, so it may hold only letters, digits and underscores
  // and must be unique within the table.
  std::string name;
  std::vector<std::string> files;
  std::string expected;
};

class LocateConfig : public ::testing::TestWithParam<LocateCase> {};

TEST_P(LocateConfig, PicksTheOneConfiguration) {
  // The chosen path has to come back spelled as in the listing: matching ignores case, but
  // FOMOD/moduleconfig.XML is returned unchanged.
  EXPECT_EQ(outcome(locate_fomod_config(GetParam().files)), GetParam().expected);
}

// A file directly inside a fomod folder beats those elsewhere, so one such file settles the choice
// however many others exist. Two of equal rank are refused instead of taking the first. The whole
// file name has to match, which rules out MyModuleConfig.xml.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocateConfig,
    ::testing::Values(
        LocateCase{"FomodFolderWinsOverOther",
                   {"Other/ModuleConfig.xml", "Data/fomod/ModuleConfig.xml"},
                   "Data/fomod/ModuleConfig.xml"},
        LocateCase{"TwoFomodFolders",
                   {"b/fomod/ModuleConfig.xml", "a/fomod/ModuleConfig.xml"},
                   "error: 归档包含多个 FOMOD ModuleConfig.xml，无法安全选择"},
        LocateCase{"LoneFileAtRoot", {"readme.txt", "ModuleConfig.xml"}, "ModuleConfig.xml"},
        LocateCase{"CaseOfNameAndFolderIgnored", {"FOMOD/moduleconfig.XML", "x/ModuleConfig.xml"}, "FOMOD/moduleconfig.XML"},
        LocateCase{"TwoOutsideFomod",
                   {"a/ModuleConfig.xml", "b/ModuleConfig.xml"},
                   "error: 归档包含多个 FOMOD ModuleConfig.xml，无法安全选择"},
        LocateCase{"LongerNameIsNoCandidate", {"fomod/MyModuleConfig.xml"}, "error: 归档没有 FOMOD/ModuleConfig.xml"},
        LocateCase{"Nothing", {}, "error: 归档没有 FOMOD/ModuleConfig.xml"}),
    [](const auto& info) { return info.param.name; });

// Checks the kind besides the text, so code can recognise an archive without a configuration
// without comparing messages.
TEST(LocateConfig, NoCandidateIsNotFound) {
  const std::vector<std::string> files = {"a.esp"};
  EXPECT_EQ(locate_fomod_config(files).error().kind(), ErrorKind::NotFound);
}

struct PriorityCase {
  std::string name;
  std::string text;
  // Unset means that the text must be refused.
  std::optional<std::int32_t> expected;
};

class FomodPriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(FomodPriority, AcceptsOnlyDecimal32BitIntegers) {
  auto parsed = parse_fomod_priority(GetParam().text);
  if (GetParam().expected) {
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // successful result. ASSERT also stops the test before the dereference below.
    ASSERT_TRUE(parsed) << parsed.error().debug();
    EXPECT_EQ(*parsed, *GetParam().expected);
  } else {
    ASSERT_FALSE(parsed);
    // Every refusal gives the same error, whether the text is no number at all or a number out of
    // range.
    EXPECT_EQ(parsed.error(), AppError::invalid("FOMOD priority 必须是整数"));
  }
}

// Both ends of the 32-bit range are accepted, and 2147483648 is the first value past the upper
// one. Surrounding space is not trimmed, and a sign needs at least one digit after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FomodPriority,
    ::testing::Values(PriorityCase{"Plus", "+5", 5}, PriorityCase{"Minus", "-3", -3},
                      PriorityCase{"Smallest", "-2147483648", INT32_MIN}, PriorityCase{"Largest", "2147483647", INT32_MAX},
                      PriorityCase{"LeadingSpace", " 5", std::nullopt}, PriorityCase{"Decimal", "5.0", std::nullopt},
                      PriorityCase{"Empty", "", std::nullopt}, PriorityCase{"SignOnly", "-", std::nullopt},
                      PriorityCase{"TooLarge", "2147483648", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The argument is inserted as it is, so it must already be well-formed XML with its quotes and
// special characters in order.
std::string required_config(std::string_view files) {
  return "<config><moduleName>M</moduleName><requiredInstallFiles>" + std::string(files) +
         "</requiredInstallFiles></config>";
}

// Varies only the bytes and the listing. The configuration path is fixed, so a listing meant to
// look like a real archive has to name fomod/ModuleConfig.xml itself.
Result<FomodPreview> parse_listing(const std::string& bytes, const std::vector<std::string>& files) {
  return parse_fomod_config_checked(bytes, "fomod/ModuleConfig.xml", files, "a.zip", std::string(64, '0'));
}

struct SourceCase {
  std::string name;
  std::string source;
  std::string expected;  // the mapped target, or the error text
};

class FomodSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(FomodSource, InstallerFolderIsNoPayload) {
  // Holds the installer folder in two spellings and a folder whose name merely ends in fomod. The
  // refused installer sources are thus present in the listing, and the error is about where they
  // lie, not about a missing file.
  const std::vector<std::string> files = {"fomod/ModuleConfig.xml", "fomod/images/a.png", "FOMOD/x", "myfomod/x"};
  auto preview = parse_listing(required_config("<file source=\"" + GetParam().source + "\"/>"), files);
  // at(0) throws if a preview has no mapping, so an empty list fails the test instead of reading
  // past the end.
  EXPECT_EQ(preview ? preview->required_mappings.at(0).destination : preview.error().text(), GetParam().expected);
}

// The folder name is compared as a whole and without regard to case, and a backslash separates
// folders like a slash. With no destination given, myfomod/x maps to its bare file name x. A
// source of spaces counts as an absent attribute, and ../x is refused for its form.
INSTANTIATE_TEST_SUITE_P(Cases, FomodSource,
                         ::testing::Values(SourceCase{"Images", "fomod/images/a.png",
                                                      "FOMOD 安装载荷不能来自安装器元数据目录"},
                                           SourceCase{"UpperCase", "FOMOD\\x", "FOMOD 安装载荷不能来自安装器元数据目录"},
                                           SourceCase{"SimilarName", "myfomod/x", "x"},
                                           SourceCase{"Missing", "other.esp", "FOMOD source 不在归档中: other.esp"},
                                           SourceCase{"Climbing", "../x", "FOMOD source 路径无效: 路径穿越条目: ../x"},
                                           SourceCase{"Blank", "  ", "FOMOD source 属性缺失"}),
                         [](const auto& info) { return info.param.name; });

// A configuration of exactly `size` bytes: a valid document padded with spaces inside a comment.
std::string config_of_size(std::size_t size) {
  // size must be at least the length of head and tail together, because the subtraction below is
  // unsigned and would wrap to a huge count. The padding sits in a comment after the root element,
  // so the document means the same at any size.
  const std::string head = required_config("<file source=\"a.esp\"/>") + "<!--";
  const std::string tail = "-->";
  return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

// The larger document is still valid XML with a usable source, so the one extra byte is the only
// reason to refuse it. The limit itself is inclusive.
TEST(FomodSizeCap, ExactlyTheCapParsesOneMoreByteIsRefused) {
  const std::vector<std::string> files = {"a.esp", "fomod/ModuleConfig.xml"};
  EXPECT_TRUE(parse_listing(config_of_size(kMaxConfigBytes), files));
  auto refused = parse_listing(config_of_size(kMaxConfigBytes + 1), files);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::invalid("FOMOD ModuleConfig.xml 超过 256 KiB"));
}

// A preview folder written by hand: the files and the digests the extraction would record.
archive::StagedArchive staged_folder(const fs::path& folder, const std::map<std::string, std::string>& files) {
  archive::StagedArchive staged;
  staged.staging.path = folder.string();
  for (const auto& [relative, content] : files) {
    vlm::testing::write_file(folder / relative, content);
    // The digest is taken from the given content and stored under the full path, not the relative
    // one. A test can rewrite a file afterwards and the recorded digest stays that of the old
    // content.
    staged.files.emplace((folder / relative).string(), util::hex_encode(util::sha256(content)));
  }
  return staged;
}

// Takes the same cap along the road that reads from disk. The recorded digests match the files, so
// an oversized configuration must be reported for its size and not as changed.
TEST(FomodSizeCap, ReaderStopsAfterOneByteMoreThanTheCap) {
  vlm::testing::TempDir dir;
  for (const std::size_t size : {kMaxConfigBytes, kMaxConfigBytes + 1, 4 * kMaxConfigBytes}) {
    // Each size gets its own folder, so no round finds the files of the one before.
    auto staged = staged_folder(dir / std::to_string(size),
                                {{"fomod/ModuleConfig.xml", config_of_size(size)}, {"a.esp", "a"}});
    auto preview = read_fomod_module_config(staged, "a.zip", std::string(64, '0'));
    if (size == kMaxConfigBytes) {
      EXPECT_TRUE(preview) << preview.error().debug();
    } else {
      ASSERT_FALSE(preview);
      EXPECT_EQ(preview.error(), AppError::invalid("FOMOD ModuleConfig.xml 超过 256 KiB"));
    }
  }
}

TEST(ReadFomodModuleConfig, ChangedAfterExtractionIsConflict) {
  vlm::testing::TempDir dir;
  const std::string config = required_config("<file source=\"a.esp\"/>");
  auto staged = staged_folder(dir.path(), {{"fomod/ModuleConfig.xml", config}, {"a.esp", "a"}});
  // The added space comes after the root element and leaves the XML valid, so only a comparison
  // with the recorded digest can notice it. This must happen after staged_folder(), which would
  // otherwise record the new content.
  vlm::testing::write_file(dir / "fomod/ModuleConfig.xml", config + " ");
  auto preview = read_fomod_module_config(staged, "a.zip", std::string(64, '0'));
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), AppError::conflict("FOMOD 配置已变化，请重新扫描归档"));
}

// The budget is shared by required files and options. The folder alone uses up all 10,000
// mappings, and the single file of plugin P is number 10,001.
TEST(FomodMappingBudget, TenThousandFirstMappingIsRefusedEvenFromAnotherOption) {
  std::vector<std::string> files = {"fomod/ModuleConfig.xml", "extra.esp"};
  // One folder element expands to a mapping per file below it, so a short configuration can reach
  // the limit and the size cap does not interfere.
  for (int i = 0; i < 10'000; ++i) files.push_back("big/" + std::to_string(i) + ".dds");
  const std::string config = [](const std::string& plugin_files) {
    return "<config><requiredInstallFiles><folder source=\"big\"/></requiredInstallFiles>"
           "<installSteps><installStep name=\"S\"><optionalFileGroups><group name=\"G\" type=\"SelectAll\"><plugins>"
           "<plugin name=\"P\"><files>" +
           plugin_files +
           "</files></plugin>"
           "</plugins></group></optionalFileGroups></installStep></installSteps></config>";
  }("<file source=\"extra.esp\"/>");
  auto refused = parse_listing(config, files);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::invalid("FOMOD 展开后的文件映射超过上限"));

  // Exactly the budget is still fine.
  auto fits = parse_listing(required_config("<folder source=\"big\"/>"), files);
  // The same listing with the plugin left out, which shows that the limit is inclusive and that
  // the extra file alone caused the refusal.
  ASSERT_TRUE(fits) << fits.error().debug();
  EXPECT_EQ(fits->required_mappings.size(), 10'000u);
}

TEST(FomodLimits, GroupAndOptionCountsAreCapped) {
  const std::vector<std::string> files = {"fomod/ModuleConfig.xml"};
  // Every group gets the same plugins, so the document holds groups times options of them. One
  // argument stays at 1 in each call so that only one limit is tested: 129 groups with one option
  // each make 129 options, far from 512.
  const auto config = [](int groups, int options) {
    std::string plugins;
    for (int i = 0; i < options; ++i) plugins += "<plugin name=\"p" + std::to_string(i) + "\"/>";
    std::string out = "<config><installSteps><installStep name=\"S\"><optionalFileGroups>";
    for (int i = 0; i < groups; ++i)
      out += "<group name=\"g\" type=\"SelectAny\"><plugins>" + plugins + "</plugins></group>";
    return out + "</optionalFileGroups></installStep></installSteps></config>";
  };
  EXPECT_TRUE(parse_listing(config(128, 1), files));
  EXPECT_TRUE(parse_listing(config(1, 512), files));
  EXPECT_EQ(parse_listing(config(129, 1), files).error(), AppError::invalid("FOMOD 可选组超过上限"));
  EXPECT_EQ(parse_listing(config(1, 513), files).error(), AppError::invalid("FOMOD 选项超过上限"));
}

TEST(FomodText, LongTextIsCutToTheCharacterLimit) {
  // The ideographic space U+3000 is trimmed like an ordinary one, and text with nothing left is
  // absent rather than an empty string.
  EXPECT_EQ(normalize_fomod_text(" \u3000 "), std::nullopt);
  EXPECT_EQ(normalize_fomod_text("  名字  "), "名字");
  const std::string long_text(2'100, 'x');
  // The ellipsis counts towards the limit: 2,047 characters plus one make 2,048.
  EXPECT_EQ(normalize_fomod_text(long_text), std::string(2'047, 'x') + "…");
  // 2,048 characters of three UTF-8 bytes each are 6,144 bytes. A limit counted in bytes would cut
  // this text, while a limit in characters leaves it at full length.
  const std::string wide = [] {
    std::string out;
    for (int i = 0; i < 2'048; ++i) out += "字";
    return out;
  }();
  EXPECT_EQ(util::character_count(*normalize_fomod_text(wide)), 2'048u);
}

TEST(FomodConditions, RootElementsOtherThanConfigAreRefused) {
  const std::vector<std::string> files = {"fomod/ModuleConfig.xml"};
  EXPECT_EQ(parse_listing("<installer/>", files).error(), AppError::invalid("FOMOD XML 根元素不是 config"));
  // The closing tag does not match the open moduleName. Only the start of the message is compared,
  // so the detail after the prefix is free to vary.
  auto broken = parse_listing("<config><moduleName>x</config>", files);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("FOMOD XML 无效: ")) << broken.error().text();
}

TEST(FomodConditions, EntitiesBeyondThePredefinedAreNotExpanded) {
  const std::vector<std::string> files = {"fomod/ModuleConfig.xml"};
  auto preview = parse_listing("<config><moduleName>a &amp; b &unknown;</moduleName></config>", files);
  ASSERT_TRUE(preview) << preview.error().debug();
  // The predefined &amp; is decoded, while the unknown entity stays in the text as written and
  // does not make the document invalid.
  EXPECT_EQ(preview->module_name, "a & b &unknown;");
  // A configuration that maps no files is still a valid preview; it gets a warning instead of an
  // error.
  EXPECT_EQ(preview->warnings, std::vector<std::string>{"FOMOD 配置没有可审查的文件映射"});
}

TEST(FomodConditions, TheFirstRefusalInDocumentOrderEndsTheParse) {
  const std::vector<std::string> files = {"fomod/ModuleConfig.xml", "a.esp"};
  // Each call brings its own optionalFileGroups element, so the step below contains two of them,
  // one after the other.
  const auto group = [](const std::string& file) {
    return "<optionalFileGroups><group name=\"g\" type=\"SelectAll\"><plugins><plugin name=\"p\"><files>" + file +
           "</files></plugin></plugins></group></optionalFileGroups>";
  };
  // Both groups are wrong: the first has a bad priority on a file that exists, the second names a
  // source outside the listing. The priority error must win because it comes first in the
  // document; checking all sources before any priority would report b.esp instead.
  const std::string config = "<config><installSteps><installStep name=\"S\">" +
                             group("<file source=\"a.esp\" priority=\"x\"/>") + group("<file source=\"b.esp\"/>") +
                             "</installStep></installSteps></config>";
  auto refused = parse_listing(config, files);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::invalid("FOMOD priority 必须是整数"));
}

}  // namespace
}  // namespace vlm::fomod
