// The small rules of the download tasks: version order, JSON text search, the read-only
// credential source, path keys, the tool schemas, the classification rules, the task registry,
// the resolution store and the downloads-folder check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/util/ascii_text.hpp"
#include "core/util/uuid.hpp"
#include "fakes/temp_dir.hpp"
#include "web/download/mcp_receipt.hpp"
#include "web/download_tasks/download_commands.hpp"
#include "web/download_tasks/path_keys.hpp"
#include "web/download_tasks/tool_schemas.hpp"
#include "web/download_tasks/version_order.hpp"

namespace vlm::download_tasks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct VersionCase {
  std::string name;
  std::string a;
  std::string b;
  int expected;  // -1, 0, 1
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.a << " vs " << c.b; }

class VersionOrder : public ::testing::TestWithParam<VersionCase> {};

// Each pair is compared in both directions, so a result of 1 must become -1 when the arguments are
// swapped, and 0 must stay 0.
TEST_P(VersionOrder, ComparesAndIsAntisymmetric) {
  const auto& c = GetParam();
  // The ordering is turned into an int so that it can be checked against the table and negated for
  // the swapped call.
  const auto sign = [](std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; };
  EXPECT_EQ(sign(compare_versions(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
  EXPECT_EQ(sign(compare_versions(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
}

// Core identifiers compare as numbers, so 1.10.0 is above 1.9.0, and a release is above its own
// pre-release. Inside a pre-release, numbers compare by value and rank below text, and when one
// list is the start of the other, the longer one ranks higher. Build text takes no part.
INSTANTIATE_TEST_SUITE_P(Cases, VersionOrder,
                         ::testing::Values(VersionCase{"NumericMinorNotText", "1.10.0", "1.9.0", 1},
                                           VersionCase{"ReleaseAfterPreRelease", "1.0.0", "1.0.0-rc.1", 1},
                                           VersionCase{"ShorterPreReleaseFirst", "1.0.0-alpha", "1.0.0-alpha.1", -1},
                                           VersionCase{"NumericBeforeAlphanumeric", "1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
                                           VersionCase{"NumericPreReleaseByValue", "1.0.0-2", "1.0.0-10", -1},
                                           VersionCase{"BuildIgnored", "1.0.0+a", "1.0.0+b", 0},
                                           VersionCase{"PreReleaseByText", "1.0.0-beta", "1.0.0-alpha", 1},
                                           VersionCase{"LongerTextAfterItsPrefix", "1.0.0-alphab", "1.0.0-alpha", 1},
                                           // A missing core identifier counts as 0.
                                           VersionCase{"MissingPatchBelowOne", "1.2", "1.2.1", -1},
                                           VersionCase{"MissingPatchEqualsZero", "1.2", "1.2.0", 0},
                                           VersionCase{"MissingPatchWithPreRelease", "1.2-a", "1.2.1-a", -1},
                                           VersionCase{"MajorOnly", "2", "1.9.9", 1}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

TEST(SplitVersion, DropsTheBuildAndSplitsAtTheFirstDash) {
  // The build goes first, leaving "1.4.0-beta-2", and the first dash then separates "1.4.0" from
  // "beta-2". Later dashes stay in the pre-release.
  const auto parts = split_version("1.4.0-beta-2+build.7-x");
  EXPECT_EQ(parts.core, "1.4.0");
  EXPECT_EQ(parts.pre_release, "beta-2");
  // The only dash is in the build. Splitting before dropping the build would wrongly report a
  // pre-release of "1".
  EXPECT_FALSE(split_version("1.0+b-1").pre_release.has_value());
}

TEST(JsonContainsText, FindsMemberNamesAndNestedStringsButNotNumbersNorAnEmptyText) {
  // One text is a member name inside a nested object. The other sits in the middle of a string two
  // arrays deep, so the search must recurse and match substrings.
  const json value = {{"outer", {{"nk-secret-1", 1}}}, {"list", json::array({json::array({"x nk-secret-2 y"})})}};
  EXPECT_TRUE(json_contains_text(value, "nk-secret-1"));
  EXPECT_TRUE(json_contains_text(value, "nk-secret-2"));
  // Numbers, booleans and nulls are not turned into text for the search, even where their printed
  // form would match.
  EXPECT_FALSE(json_contains_text(json{{"n", 12345}}, "12345"));
  EXPECT_FALSE(json_contains_text(json{{"b", true}, {"z", nullptr}}, "true"));
  // An empty text would be contained in every string, so it is defined to match nothing, even
  // against an empty member name and an empty value.
  EXPECT_FALSE(json_contains_text(json("any"), ""));
  EXPECT_FALSE(json_contains_text(json{{"", ""}}, ""));
}

TEST(ReadOnlyPlatformCredentials, AnswersOnlyItsOwnKeyAndRefusesEveryWrite) {
  ReadOnlyPlatformCredentials credentials("k-123");
  EXPECT_EQ(*credentials.load_secret_value("mcp.marrowick_http.api_key"), std::optional<std::string>("k-123"));
  // The key is matched with its exact letter case. A key that is not its own is a successful load
  // without a value, not an error.
  EXPECT_EQ(*credentials.load_secret_value("MCP.MARROWICK_HTTP.API_KEY"), std::nullopt);
  EXPECT_EQ(*credentials.load_secret_value("sources.nexus"), std::nullopt);
  EXPECT_EQ(credentials.store_secret("mcp.marrowick_http.api_key", "x").error(), AppError::denied("发布连接使用只读凭据"));
  // Loading again shows that the refused write left the held value unchanged.
  EXPECT_EQ(*credentials.load_secret_value("mcp.marrowick_http.api_key"), std::optional<std::string>("k-123"));
}

TEST(PathKeys, UseForwardSlashesFoldCaseAndMergeDuplicates) {
  EXPECT_EQ(normalize_path_separators(R"(C:\Games\Skyrim\Data\a.esp)").string(), "C:/Games/Skyrim/Data/a.esp");
  EXPECT_EQ(normalize_path_separators("/games/skyrim/a.esp").string(), "/games/skyrim/a.esp");
  // The extended-length prefix is dropped, so both spellings of one Windows path normalise to the
  // same result.
  EXPECT_EQ(normalize_path_separators(R"(\\?\C:\Games\a.esp)"), normalize_path_separators(R"(C:\Games\a.esp)"));
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, whose UTF-8 form is the three
  // bytes EF BF BD, so the path remains valid text.
  EXPECT_EQ(normalize_path_separators(std::string("/g/\xff.esp")).string(), "/g/\xEF\xBF\xBD.esp");
  // The key compares without letter case, Unicode letters included.
  EXPECT_EQ(path_key(R"(C:\Games\Skyrim\Data\A.esp)"), "c:/games/skyrim/data/a.esp");
  // Folding must cover both directions and letters beyond ASCII: the two spellings differ in the
  // umlaut, the folder name and the extension.
  EXPECT_EQ(path_key("/g/Mods/ÄRGER.esp"), path_key("/g/mods/ärger.ESP"));
  EXPECT_NE(path_key("/g/Mods/a.esp"), path_key("/g/Mods/b.esp"));

  // Three operations name one file with backslashes, with slashes and in capitals, so they must
  // collapse into a single key. The copy's source "/src" is absent from the expected set: only its
  // destination counts.
  const std::vector<records::FileOp> ops = {records::WriteTextOp{R"(C:\G\a.txt)", "x"},
                                            records::CopyOp{"/src", "C:/G/a.txt"}, records::MkdirOp{"C:/G/A.TXT"}};
  // The id i1 appears twice, and the later pair wins, so its path becomes "c:/g/later".
  const std::vector<InstallPathPair> installs = {{"i1", R"(C:\G\one)"}, {"i2", "C:/G/two"}, {"i1", "C:/G/later"}};
  RestorePathSet seen_set;
  InstallPathMap seen_map;
  // The callback receives both collections by reference, so the test copies them in order to
  // examine them after the call.
  auto ok = collect_restore_install_paths(ops, installs, [&](const RestorePathSet& set, const InstallPathMap& map) {
    seen_set = set;
    seen_map = map;
    return Status{};
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(seen_set, (RestorePathSet{"c:/g/a.txt"}));
  EXPECT_EQ(seen_map, (InstallPathMap{{"i1", "c:/g/later"}, {"i2", "c:/g/two"}}));
  // This variant takes plain paths instead of file operations. An error from the callback must
  // come back to the caller unchanged.
  const auto refused = collect_transaction_install_paths(std::vector<fs::path>{"/x"}, {},
                                                         [](const RestorePathSet&, const InstallPathMap&) -> Status {
                                                           return fail(conflict_error("同一恢复计划中，安装记录 i1"));
                                                         });
  EXPECT_EQ(refused.error(), AppError::conflict("同一恢复计划中，安装记录 i1"));
}

TEST(ToolSchemas, TheClassificationFragmentWinsOverTheCallersEntry) {
  // The caller declares gameId as an integer, but the classification properties also define it and
  // must replace that entry. They have no rule against work_id, which keeps the caller's type.
  auto schema = build_download_tool_schema(json{{"gameId", {{"type", "integer"}}}, {"work_id", {{"type", "integer"}}}},
                                           {"work_id"});
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["properties"]["gameId"], classification_schema_properties()["gameId"]);
  EXPECT_EQ((*schema)["properties"]["work_id"]["type"], "integer");
  // The author property was not passed in, so its presence shows that the classification
  // properties are added to every schema built this way.
  EXPECT_EQ((*schema)["properties"]["author"]["description"], "公开作者名");
  EXPECT_EQ((*schema)["required"], json::array({"work_id"}));
  EXPECT_EQ((*schema)["additionalProperties"], false);
  // The properties must be a JSON object; an array is refused instead of being merged.
  EXPECT_FALSE(build_download_tool_schema(json::array(), {}));

  const auto retry = build_download_args_schema();
  EXPECT_EQ(retry["properties"]["artifactId"], (json{{"type", "string"}, {"format", "uuid"}}));
  EXPECT_EQ(retry["required"], json::array({"artifactId"}));

  const auto web = build_web_download_schema();
  EXPECT_EQ(web.name, "download_web_mod");
  EXPECT_EQ(web.effect_class, 6);
  EXPECT_TRUE(web.description.starts_with("仅用于用户明确点名通过管理器的直链下载工具"));
  // The parameters are held as JSON text. Parsing them makes the checks independent of spacing and
  // member order.
  const json params = json::parse(web.parameters_json);
  EXPECT_EQ(params["properties"]["url"], (json{{"type", "string"}, {"minLength", 1}, {"maxLength", 2048}}));
  EXPECT_EQ(params["required"], json::array({"url"}));
}

TEST(McpReceiptDownload, AnExecutableIsRefusedBeforeAnyTraffic) {
  download::DownloadRoot root;
  // The folder does not exist, yet the expected error is about the file type. The check of the
  // type must therefore come before anything that needs the folder.
  root.downloads_dir = "/nonexistent";
  auto got = download::accept_mcp_receipt_download({std::nullopt, "https://files.example/tool.exe", "tool.exe"}, root,
                                                   nullptr, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::unsupported("网页直链必须指向 ZIP、JAR、7z、RAR 或 tar.gz 归档"));
}

// The input lists the game id, the game name, the author and the project page, in that order. An
// empty error means that the input must be accepted.
struct ClassificationCase {
  std::string name;
  ClassificationInput input;
  std::optional<std::string> error;
};
void PrintTo(const ClassificationCase& c, std::ostream* os) { *os << c.name; }

class Classification : public ::testing::TestWithParam<ClassificationCase> {};

TEST_P(Classification, FollowsTheFormatRules) {
  const auto& c = GetParam();
  auto got = validate_classification_input(c.input);
  if (c.error) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), *c.error);
  } else {
    EXPECT_TRUE(got) << got.error().debug();
  }
}

// An id may have 128 bytes but not 129. U+0085 is a control character outside ASCII and U+3000 is
// a space outside ASCII, so a check limited to ASCII would let both names through. The last case
// shows that spaces around an author are tolerated.
INSTANTIATE_TEST_SUITE_P(
    Cases, Classification,
    ::testing::Values(
        ClassificationCase{"IdOf128Bytes", {std::string(128, 'g'), {}, {}, {}}, std::nullopt},
        ClassificationCase{"IdOf129Bytes", {std::string(129, 'g'), {}, {}, {}}, "登记游戏 ID 或游戏名称格式无效"},
        ClassificationCase{"IdWithADot", {"g.1", {}, {}, {}}, "登记游戏 ID 或游戏名称格式无效"},
        ClassificationCase{"NameWithAScheme", {{}, "x://y", {}, {}}, "登记游戏 ID 或游戏名称格式无效"},
        ClassificationCase{"NameWithAControl", {{}, "a\u0085b", {}, {}}, "登记游戏 ID 或游戏名称格式无效"},
        ClassificationCase{"IdeographicSpaceOnly", {{}, "\u3000", {}, {}}, "登记游戏 ID 或游戏名称格式无效"},
        ClassificationCase{"AuthorOf257Bytes", {{}, "G", std::string(257, 'a'), {}}, "作者提示必须是公开作者名，不能是链接"},
        ClassificationCase{"PlainHttpPage",
                           {{}, "G", {}, "http://example.com/mod"},
                           "项目页必须是无凭据、查询参数或片段的公开 HTTPS 页面，不能使用下载链接"},
        ClassificationCase{"PageWithAQuery",
                           {{}, "G", {}, "https://example.com/mod?a=1"},
                           "项目页必须是无凭据、查询参数或片段的公开 HTTPS 页面，不能使用下载链接"},
        ClassificationCase{"PlainPage", {{}, "G", " Author ", "https://example.com/mod"}, std::nullopt}),
    [](const ::testing::TestParamInfo<ClassificationCase>& info) { return info.param.name; });

TEST(ParseDownloadClassification, TrimsAndChecksAStoredGameId) {
  // The game name and the author hint lose their outer spaces. The game id keeps its inner space,
  // as the written JSON below confirms.
  auto intent = parse_download_classification("  Skyrim  ", "g 1", std::nullopt, " a ");
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->game_name, "Skyrim");
  EXPECT_EQ(intent->author_hint, "a");
  // A game id of 513 bytes is too long, and one made only of a space counts as blank. Both give
  // the same error.
  EXPECT_EQ(parse_download_classification("S", std::string(513, 'g'), {}, {}).error(),
            AppError::invalid("原始下载归类的游戏标识无效"));
  EXPECT_EQ(parse_download_classification("S", " ", {}, {}).error(), AppError::invalid("原始下载归类的游戏标识无效"));
  // The text is compared exactly, so the member order is fixed and a missing project page is
  // written as null instead of being left out.
  EXPECT_EQ(write_native_download_intent(*intent),
            R"({"game_name":"Skyrim","game_id":"g 1","project_page":null,"author_hint":"a"})");
}

TEST(DownloadTaskRegistry, OneRunPerIdAndTheIdIsFreedWhenItEnds) {
  DownloadTaskRegistry registry;
  {
    // The registration lives in this inner block, and its destruction at the closing brace is what
    // ends the run.
    auto first = registry.register_task("t");
    ASSERT_TRUE(first);
    EXPECT_EQ(registry.register_task("t").error(), AppError::conflict("下载任务已运行"));
    // The token is taken before the cancel, to show that a token already handed out sees the stop
    // request.
    auto token = first->token();
    ASSERT_TRUE(registry.cancel("t"));
    // Cancelling a second time succeeds as well, because the id stays registered until the run
    // itself ends.
    ASSERT_TRUE(registry.cancel("t"));
    EXPECT_TRUE(token.stop_requested());
  }
  // With the registration gone the id is unknown to cancel, and it can be registered again
  // straight away.
  EXPECT_EQ(registry.cancel("t").error(), AppError::not_found("下载任务"));
  EXPECT_TRUE(registry.register_task("t"));
}

TEST(DownloadResolutionStore, EvictsTheOldestExpiresAndKeepsOwnersApart) {
  sources::DownloadResolutionStore store;
  auto now = sources::DownloadResolutionStore::Clock::now();
  // The clock reads the local variable by reference, so advancing now moves the store's time
  // without waiting.
  store.set_test_clock([&] { return now; });
  sources::ResolvedFile file;
  file.url = "https://cdn.example.com/x.zip";
  file.filename = "x.zip";
  std::vector<std::string> ids;
  // The store keeps 256 entries. The 257th record pushes out the oldest, ids[0], while ids[1] is
  // still there. The step of one millisecond gives every entry a distinct age, so the oldest is
  // well defined.
  for (int i = 0; i < 257; ++i) {
    now += std::chrono::milliseconds(1);
    ids.push_back(*store.record(std::nullopt, file));
  }
  EXPECT_EQ(store.peek(ids[0], std::nullopt).error(), AppError::denied("下载解析 ID 不可用，请从来源重新解析版本"));
  EXPECT_TRUE(store.peek(ids[1], std::nullopt));

  const auto owned = *store.record("agent-1", file);
  // The failed attempts come first to show that a wrong owner does not use up the entry. The right
  // owner can then take it, but only once.
  EXPECT_FALSE(store.take(owned, std::nullopt));
  EXPECT_FALSE(store.take(owned, "agent-2"));
  EXPECT_FALSE(store.take(ids[1], "agent-1"));
  EXPECT_TRUE(store.take(owned, "agent-1"));
  EXPECT_FALSE(store.take(owned, "agent-1"));

  // An entry exactly at its expiry counts as expired.
  const auto last = ids.back();
  // The last id was recorded at the current time, so this moves to one millisecond before its 600
  // seconds are up. The peek there succeeds but does not renew the entry, which is gone one
  // millisecond later.
  now += std::chrono::seconds(600) - std::chrono::milliseconds(1);
  EXPECT_TRUE(store.peek(last, std::nullopt));
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(store.peek(last, std::nullopt));
}

TEST(DownloadResolutionStore, ChecksTheNameAndTheSizesBeforeRecording) {
  sources::DownloadResolutionStore store;
  sources::ResolvedFile file;
  file.filename = "x.zip";
  // The prefix has 24 bytes, so the address has exactly 8192, the largest size accepted. One more
  // byte is refused below.
  file.url = "https://cdn.example.com/" + std::string(8192 - 24, 'a');
  ASSERT_EQ(file.url.size(), 8192u);
  EXPECT_TRUE(store.record(std::nullopt, file));
  file.url.push_back('a');
  EXPECT_EQ(store.record(std::nullopt, file).error(), AppError::invalid("下载解析信息超过大小限制"));
  // The address is made short again so that only the 513-byte name can cause the next refusal. The
  // name is then reset in the same way before the file name is tested.
  file.url = "https://cdn.example.com/x.zip";
  file.name = std::string(513, 'n');
  EXPECT_EQ(store.record(std::nullopt, file).error(), AppError::invalid("下载解析信息超过大小限制"));
  file.name = "n";
  // A file name with a folder part could lead out of the download folder, so it is refused when
  // recorded, before any path is built from it.
  file.filename = "../x.zip";
  EXPECT_EQ(store.record(std::nullopt, file).error(), AppError::invalid("下载文件名必须是单个普通文件名"));
}

TEST(ParseResolutionId, AcceptsOnlyTheCanonicalText) {
  const std::string id = util::new_uuid_v4();
  EXPECT_EQ(*sources::parse_resolution_id(id), id);
  const std::string upper = util::ascii_uppercase(id);
  // A random id may happen to contain no hexadecimal letters. Its upper-case form is then the same
  // text and is rightly accepted, so the check is left out.
  if (upper != id) {
    EXPECT_EQ(sources::parse_resolution_id(upper).error(), AppError::invalid("下载只接受 resolve_mod 返回的 resolution_id"));
  }
  // Braces around the id are refused although some UUID parsers accept them, and 35 characters are
  // one short of the full form.
  EXPECT_FALSE(sources::parse_resolution_id("{" + id + "}"));
  EXPECT_FALSE(sources::parse_resolution_id(id.substr(0, 35)));
}

TEST(NormalizeHomepageUrl, DropsTheQueryAndRefusesPlainHttp) {
  EXPECT_EQ(sources::normalize_homepage_url("https://modrinth.com/mod/x?ref=search"),
            std::optional<std::string>("https://modrinth.com/mod/x"));
  EXPECT_EQ(sources::normalize_homepage_url("http://modrinth.com/mod/x"), std::nullopt);
  EXPECT_EQ(sources::normalize_homepage_url(std::nullopt), std::nullopt);
}

class DownloadsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto roots = storage_location::manager_root_paths(dir_ / "data");
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs with
    // empty roots.
    ASSERT_TRUE(roots);
    roots_ = *roots;
  }
  vlm::testing::TempDir dir_;
  storage_location::ManagedRoots roots_;
};

TEST_F(DownloadsFolder, IsCheckedWithItsLimits) {
  auto root = resolve_downloads_dir(roots_, DownloadLimits{});
  ASSERT_TRUE(root) << root.error().debug();
  EXPECT_EQ(root->downloads_dir, fs::canonical(roots_.downloads_dir()));
  EXPECT_EQ(root->max_attempts, 3u);
  // Each call changes one limit and leaves the others at their defaults. Eleven attempts are too
  // many, and a size of 0 is refused instead of meaning no limit.
  EXPECT_EQ(resolve_downloads_dir(roots_, DownloadLimits{.max_attempts = 11}).error(),
            AppError::invalid("下载重试次数或大小限制无效"));
  EXPECT_EQ(resolve_downloads_dir(roots_, DownloadLimits{.max_bytes = 0}).error(),
            AppError::invalid("下载重试次数或大小限制无效"));
}

TEST_F(DownloadsFolder, ALinkedFolderIsRefusedBeforeAnyTraffic) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere / "downloads");
  // A link cannot be created over an existing entry, so anything at the downloads path is removed
  // first.
  fs::remove_all(roots_.downloads_dir());
  fs::create_directory_symlink(elsewhere / "downloads", roots_.downloads_dir());
  // The link leads to a real folder that could be written to. The refusal therefore rests on the
  // link itself, not on a missing target.
  EXPECT_EQ(resolve_downloads_dir(roots_, DownloadLimits{}).error(), AppError::denied("下载目录不得是符号链接"));
}

}  // namespace
}  // namespace vlm::download_tasks
