// The source tools' own parts: the argument readers and the retry's normalisation, the
// definitions offered to the model and to MCP hosts, the JSON forms and progress reports, the
// choice of the download's game over a real manager.db, and the checked Skill document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/source_tools/arguments.hpp"
#include "agent/source_tools/definitions.hpp"
#include "agent/source_tools/download_target.hpp"
#include "agent/source_tools/results.hpp"
#include "agent/source_tools/skill_document.hpp"
#include "agent/source_tools/source_tools.hpp"
#include "core/util/digest.hpp"
#include "fakes/temp_dir.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::agent {
namespace {

using nlohmann::json;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// ---- readers -------------------------------------------------------------------------------

TEST(VersionListReader, FillsTheDefaultsAndKeepsNullFiltersAbsent) {
  auto read = read_version_list_request(json{{"source_id", "modrinth"}, {"project_id", "P"}, {"game_version", nullptr}});
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(read->offset, 0u);
  EXPECT_EQ(read->limit, 20u);
  EXPECT_FALSE(read->game_version);
  EXPECT_FALSE(read->game_id);
  // Bounds are the serving check's; the reader passes 0 and an empty filter on.
  auto zero = read_version_list_request(json{{"source_id", "modrinth"}, {"project_id", "P"}, {"limit", 0}, {"loader", ""}});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->limit, 0u);
  EXPECT_EQ(zero->loader, std::optional<std::string>(""));
}

struct RefusedCase {
  std::string name;
  json arguments;
};

class VersionListRefusals : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(VersionListRefusals, AreJsonErrors) {
  auto read = read_version_list_request(GetParam().arguments);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Json);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionListRefusals,
    ::testing::Values(RefusedCase{"FractionalLimit", {{"source_id", "m"}, {"project_id", "P"}, {"limit", 20.5}}},
                      RefusedCase{"NegativeLimit", {{"source_id", "m"}, {"project_id", "P"}, {"limit", -1}}},
                      RefusedCase{"NullLimit", {{"source_id", "m"}, {"project_id", "P"}, {"limit", nullptr}}},
                      RefusedCase{"NullSourceId", {{"source_id", nullptr}, {"project_id", "P"}}},
                      RefusedCase{"MissingProject", {{"source_id", "m"}}}),
    [](const auto& info) { return info.param.name; });

TEST(VersionListReader, NamesAnUnlistedKey) {
  auto read = read_version_list_request(json{{"source_id", "m"}, {"project_id", "P"}, {"page", 2}});
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().text().find("page"), std::string::npos) << read.error().text();
}

TEST(DependencyGraphReader, PinsDefaultToEmptyAndMustBeTexts) {
  const json base = {{"version_id", "v1"}, {"game_version", "1.20.1"}, {"loader", "fabric"}};
  auto read = read_dependency_graph_request(base);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_TRUE(read->project_pins.empty());
  json numbered = base;
  numbered["project_pins"] = {{"P", 3}};
  EXPECT_EQ(read_dependency_graph_request(numbered).error().kind(), ErrorKind::Json);
  json no_loader = base;
  no_loader.erase("loader");
  EXPECT_EQ(read_dependency_graph_request(no_loader).error().kind(), ErrorKind::Json);
}

TEST(RetryArgsReader, ReadsObjectsAndThreeValueArraysOnly) {
  auto plain = read_retry_args(json{{"artifactId", kId}, {"gameId", nullptr}});
  ASSERT_TRUE(plain) << plain.error().debug();
  EXPECT_FALSE(plain->game_id);
  auto array = read_retry_args(json::array({kId, nullptr, "Skyrim"}));
  ASSERT_TRUE(array) << array.error().debug();
  EXPECT_EQ(array->game_name, std::optional<std::string>("Skyrim"));

  for (const json& refused :
       {json{{"artifactId", kId}, {"game_id", "g"}}, json::array({kId, nullptr}),
        json::array({kId, nullptr, nullptr, nullptr}), json(kId), json{{"gameId", "g"}}, json{{"artifactId", 7}}}) {
    auto read = read_retry_args(refused);
    ASSERT_FALSE(read) << refused.dump();
    EXPECT_EQ(read.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(read.error().text(), kRetryArgsText);
  }
}

TEST(AgentDownloadArgsReader, TakesTheListedKeysWithCheckedHints) {
  auto both = parse_agent_download_args(json{{"resolution_id", kId}, {"gameId", "g1"}, {"gameName", "Skyrim"}});
  ASSERT_TRUE(both) << both.error().debug();
  EXPECT_EQ(both->resolution.resolution_id, kId);
  EXPECT_EQ(both->hints.game_id, std::optional<std::string>("g1"));
  EXPECT_EQ(both->hints.game_name, std::optional<std::string>("Skyrim"));

  for (const json& refused :
       {json{{"resolution_id", kId}, {"gameName", "   "}}, json{{"resolution_id", kId}, {"url", "https://x.example/a.zip"}},
        json{{"resolution_id", kId}, {"artifactId", kId}}, json{{"gameName", "Skyrim"}}, json::array({kId, "g1"}),
        json{{"resolution_id", kId}, {"gameName", "https://x.example"}},
        json{{"resolution_id", kId}, {"author", "https://x.example/me"}}}) {
    auto read = parse_agent_download_args(refused);
    ASSERT_FALSE(read) << refused.dump();
    EXPECT_EQ(read.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(read.error().text(), kDownloadArgsText);
  }
}

TEST(DownloadModArgumentCheck, AcceptsTheIdAndAtMostOneGame) {
  auto id_only = check_download_mod_arguments(json{{"resolution_id", kId}});
  ASSERT_TRUE(id_only) << id_only.error().display();
  EXPECT_EQ(id_only->resolution_id, kId);
  EXPECT_FALSE(id_only->game_id || id_only->game_name);
  auto named = check_download_mod_arguments(json{{"resolution_id", kId}, {"gameName", "Skyrim"}});
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(named->game_name, std::optional<std::string>("Skyrim"));
  auto by_id = check_download_mod_arguments(json{{"gameId", std::string(128, 'g')}, {"resolution_id", kId}});
  ASSERT_TRUE(by_id) << by_id.error().display();
  EXPECT_EQ(by_id->game_id, std::optional<std::string>(std::string(128, 'g')));
}

struct DownloadArgumentRefusal {
  std::string name;
  json arguments;
  std::string message;
};

class DownloadModArgumentRefusals : public ::testing::TestWithParam<DownloadArgumentRefusal> {};

TEST_P(DownloadModArgumentRefusals, NameTheirRule) {
  auto checked = check_download_mod_arguments(GetParam().arguments);
  ASSERT_FALSE(checked) << GetParam().arguments.dump();
  EXPECT_EQ(checked.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(checked.error().text(), GetParam().message);
}

std::string upper_id() {
  std::string upper = kId;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  return upper;
}

std::string id_without_hyphens() {
  std::string plain = kId;
  std::erase(plain, '-');
  return plain;
}

const std::string kShapeText = "下载只接受 resolution_id 和可选的一个 gameId 或 gameName";
const std::string kIdText = "下载只接受 resolve_mod 返回的 resolution_id";
const std::string kTargetText = "登记游戏 ID 或游戏名称格式无效";

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadModArgumentRefusals,
    ::testing::Values(
        DownloadArgumentRefusal{"not_an_object", json::array({kId}), kShapeText},
        DownloadArgumentRefusal{"url_key", json{{"resolution_id", kId}, {"url", "https://x.example/a.zip"}}, kShapeText},
        DownloadArgumentRefusal{"both_targets", json{{"resolution_id", kId}, {"gameId", "g1"}, {"gameName", "Skyrim"}},
                                kShapeText},
        DownloadArgumentRefusal{"no_resolution_id", json{{"gameId", "g1"}}, kShapeText},
        DownloadArgumentRefusal{"numeric_resolution_id", json{{"resolution_id", 7}}, kShapeText},
        DownloadArgumentRefusal{"numeric_game_id", json{{"resolution_id", kId}, {"gameId", 12}}, kShapeText},
        DownloadArgumentRefusal{"null_game_name", json{{"resolution_id", kId}, {"gameName", nullptr}}, kShapeText},
        // An unknown key is refused before the id is looked at.
        DownloadArgumentRefusal{"extra_key_and_bad_id", json{{"resolution_id", "x"}, {"fileName", "a.zip"}}, kShapeText},
        DownloadArgumentRefusal{"upper_case_id", json{{"resolution_id", upper_id()}}, kIdText},
        DownloadArgumentRefusal{"id_without_hyphens", json{{"resolution_id", id_without_hyphens()}}, kIdText},
        DownloadArgumentRefusal{"braced_id", json{{"resolution_id", "{" + std::string(kId) + "}"}}, kIdText},
        DownloadArgumentRefusal{"urn_id", json{{"resolution_id", "urn:uuid:" + std::string(kId)}}, kIdText},
        // The id is checked before the target's form.
        DownloadArgumentRefusal{"bad_id_and_bad_target", json{{"resolution_id", upper_id()}, {"gameId", "a.b"}}, kIdText},
        DownloadArgumentRefusal{"game_id_129_bytes", json{{"resolution_id", kId}, {"gameId", std::string(129, 'g')}},
                                kTargetText},
        DownloadArgumentRefusal{"game_id_with_dot", json{{"resolution_id", kId}, {"gameId", "skyrim.se"}}, kTargetText},
        DownloadArgumentRefusal{"blank_game_name", json{{"resolution_id", kId}, {"gameName", "  \t "}}, kTargetText},
        DownloadArgumentRefusal{"game_name_with_scheme", json{{"resolution_id", kId}, {"gameName", "https://x.example"}},
                                kTargetText},
        DownloadArgumentRefusal{"game_name_with_control", json{{"resolution_id", kId}, {"gameName", "Sky\x01rim"}},
                                kTargetText}),
    [](const auto& info) { return info.param.name; });

struct NormalizeCase {
  std::string name;
  std::string raw;
  std::string expected;
};

class RetryNormalization : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(RetryNormalization, RewritesOrRefuses) { EXPECT_EQ(normalize_retry_arguments(GetParam().raw), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryNormalization,
    ::testing::Values(
        NormalizeCase{"ArtifactIdFirst", std::string(R"({"gameId":"g1","artifactId":")") + kId + "\"}",
                      std::string(R"({"artifactId":")") + kId + R"(","gameId":"g1"})"},
        NormalizeCase{"NullGameLeftOut", std::string(R"({"artifactId":")") + kId + R"(","gameName":null})",
                      std::string(R"({"artifactId":")") + kId + "\"}"},
        NormalizeCase{"UpperCaseId", R"({"artifactId":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", "{}"},
        NormalizeCase{"BlankGameName", std::string(R"({"artifactId":")") + kId + R"(","gameName":"  "})", "{}"},
        NormalizeCase{"LinkAsGameName", std::string(R"({"artifactId":")") + kId + R"(","gameName":"https://x"})", "{}"},
        NormalizeCase{"SnakeCaseKey", std::string(R"({"artifact_id":")") + kId + "\"}", "{}"},
        NormalizeCase{"NotJson", "{", "{}"}),
    [](const auto& info) { return info.param.name; });

// ---- definitions ---------------------------------------------------------------------------

// The tools over a fresh manager.db; the definitions touch none of their services.
SourceToolServices fresh_services(const vlm::testing::TempDir& dir) {
  return SourceToolServices{.db = schema::open_manager_db(dir / "manager.db").value(),
                            .roots = {},
                            .secrets = nullptr,
                            .resolutions = std::make_shared<sources::DownloadResolutionStore>(),
                            .library = {}};
}

TEST(SourceToolDefinitions, SixToolsInOrderWithTheirClassesAndRequiredKeys) {
  const std::vector<std::pair<std::string, std::pair<int, json>>> expected = {
      {"search_mods", {0, {"query"}}},
      {"list_mod_versions", {0, {"source_id", "project_id"}}},
      {"resolve_mod", {0, {"source_id"}}},
      {"resolve_modrinth_dependency_graph", {0, {"version_id", "game_version", "loader"}}},
      {"download_mod", {2, {"resolution_id"}}},
      {"retry_mod_library_download", {2, {"artifactId"}}}};
  vlm::testing::TempDir dir;
  const SourceToolServices services = fresh_services(dir);
  const auto tools = make_source_tools(services);
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const ToolDefinition definition = tools[i]->definition();
    EXPECT_EQ(definition.name, expected[i].first);
    EXPECT_EQ(definition.effect, expected[i].second.first) << definition.name;
    EXPECT_EQ(definition.parameters["required"], expected[i].second.second) << definition.name;
    EXPECT_EQ(definition.parameters["type"], "object");
    EXPECT_EQ(definition.parameters["additionalProperties"], false);
    const bool own_hook = definition.name == "retry_mod_library_download";
    EXPECT_EQ(tools[i]->normalize_arguments("{}").has_value(), own_hook) << definition.name;
    if (definition.name != "download_mod") EXPECT_EQ(tools[i]->mcp_definition().parameters, definition.parameters);
  }
  ToolRegistry registry;
  ASSERT_TRUE(register_source_tools(registry, services));
  EXPECT_FALSE(register_source_tools(registry, services)) << "a name is registered once";
}

TEST(SourceToolDefinitions, BoundsAreAdvertisedOnlyWhereTheToolChecksThem) {
  const json versions = source_tool_definition("list_mod_versions")->parameters["properties"];
  EXPECT_EQ(versions["limit"], json({{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"default", 20}}));
  EXPECT_EQ(versions["offset"], json({{"type", "integer"}, {"minimum", 0}, {"default", 0}}));
  EXPECT_EQ(versions["game_id"], json({{"type", {"string", "null"}}}));
  const json search = source_tool_definition("search_mods")->parameters["properties"];
  EXPECT_EQ(search["limit"], json({{"type", "integer"}}));
  const json pins = source_tool_definition("resolve_modrinth_dependency_graph")->parameters["properties"]["project_pins"];
  EXPECT_EQ(pins["propertyNames"]["pattern"], "^[A-Za-z0-9]{1,32}$");
  EXPECT_EQ(pins["additionalProperties"]["pattern"], "^[A-Za-z0-9]{1,32}$");
  EXPECT_FALSE(source_tool_definition("download_file"));
}

TEST(SourceToolDefinitions, TheDownloadOffersHintsToTheModelButOneGameToMcpHosts) {
  const ToolDefinition agent_form = *source_tool_definition("download_mod");
  EXPECT_EQ(agent_form.parameters["properties"]["resolution_id"], json({{"type", "string"}, {"format", "uuid"}}));
  for (const char* key : {"gameId", "gameName", "author", "projectPage"}) {
    EXPECT_TRUE(agent_form.parameters["properties"].contains(key)) << key;
  }
  EXPECT_FALSE(agent_form.parameters.contains("not"));

  const ToolDefinition mcp_form = *source_tool_mcp_definition("download_mod");
  EXPECT_EQ(mcp_form.name, "download_mod");
  EXPECT_EQ(mcp_form.effect, 2);
  EXPECT_NE(mcp_form.description, agent_form.description);
  EXPECT_EQ(mcp_form.parameters["not"], json({{"required", {"gameId", "gameName"}}}));
  EXPECT_EQ(mcp_form.parameters["properties"],
            json({{"resolution_id", {{"type", "string"}, {"format", "uuid"}}},
                  {"gameId", {{"type", "string"}, {"description", "本地登记游戏 ID"}}},
                  {"gameName", {{"type", "string"}, {"description", "明确的游戏名称，可尚未登记"}}}}));
  const json retry = source_tool_definition("retry_mod_library_download")->parameters;
  EXPECT_EQ(retry["properties"]["artifactId"], json({{"type", "string"}, {"format", "uuid"}}));
  EXPECT_FALSE(retry["properties"].contains("author"));
}

// ---- JSON forms ----------------------------------------------------------------------------

TEST(SourceResults, AClassificationWritesItsHintsOnlyWhenPresent) {
  EXPECT_EQ(download_classification_json({"Skyrim", std::nullopt, std::nullopt, std::nullopt}).dump(),
            R"({"gameId":null,"gameName":"Skyrim"})");
  EXPECT_EQ(download_classification_json({"Skyrim", "g1", "https://example.com/mod", "Jane"}).dump(),
            R"({"author":"Jane","gameId":"g1","gameName":"Skyrim","projectPage":"https://example.com/mod"})");
}

TEST(SourceResults, AResolutionWithoutSizeOrDigestsWritesNulls) {
  records::DownloadResolution resolution;
  resolution.resolution_id = kId;
  resolution.filename = "a.zip";
  const json written = download_resolution_json(resolution);
  EXPECT_TRUE(written["size"].is_null());
  EXPECT_EQ(written["hashes"], json({{"md5", nullptr}, {"sha1", nullptr}, {"sha256", nullptr}, {"sha512", nullptr}}));
  EXPECT_TRUE(written["homepage_url"].is_null());
}

TEST(SourceResults, ProgressGoesToTheSinkUnderDownloadAndNowhereWithoutOne) {
  std::vector<json> sent;
  download::DownloadProgress progress{"f1", download::DownloadPhase::Downloading, 10, 20, 1};
  report_download_progress([&](const json& value) { sent.push_back(value); }, progress);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], json({{"download",
                            {{"id", "f1"}, {"phase", "downloading"}, {"downloaded", 10}, {"total", 20}, {"attempt", 1}}}}));
  report_download_progress({}, progress);  // nothing to send to, nothing fails
}

// ---- the download's game -------------------------------------------------------------------

class DownloadTargetGame : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = schema::open_manager_db(dir_ / "manager.db");
    ASSERT_TRUE(opened) << opened.error().debug();
    db_.emplace(std::move(*opened));
    for (const auto& [id, name] : {std::pair{"g1", "Skyrim Special Edition"}, std::pair{"g2", "Fallout 4"}}) {
      exec("INSERT INTO games(id,name,slug,root_path,created_at,updated_at) VALUES (?1,?2,?1,'/games/'||?1,'t','t')",
           {std::string(id), std::string(name)});
    }
  }
  void exec(const std::string& sql, const db::Params& params) { ASSERT_TRUE(db_->lock()->execute(sql, params)); }
  ToolContext conversation(const std::string& id, const std::optional<std::string>& game,
                           const std::optional<std::string>& workspace) {
    exec("INSERT INTO conversations(id,game_id,workspace_game_ids_json,created_at,updated_at) VALUES (?1,?2,?3,'t','t')",
         {id, game, workspace});
    return ToolContext{.caller = ToolCaller::Agent, .caller_id = id};
  }
  Result<records::NativeDownloadIntent> resolve(const ToolContext& context, records::ClassificationInput input) {
    return resolve_download_target_game(*db_, input, context);
  }

  vlm::testing::TempDir dir_;
  std::optional<db::ManagerDb> db_;
};

TEST_F(DownloadTargetGame, AWorkspaceOfTwoNeedsTheGameNamedAndChecksAGivenName) {
  const auto context = conversation("c1", std::nullopt, R"(["g1","g2"])");
  auto unnamed = resolve(context, {});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().text(), "请明确提供当前工作区中的目标游戏 ID");
  auto named = resolve(context, {"g2", " Fallout 4 ", std::nullopt, std::nullopt});
  ASSERT_TRUE(named) << named.error().debug();
  EXPECT_EQ(*named, (records::NativeDownloadIntent{"Fallout 4", "g2", std::nullopt, std::nullopt}));
  auto other_name = resolve(context, {"g2", "Fallout 3", std::nullopt, std::nullopt});
  ASSERT_FALSE(other_name);
  EXPECT_EQ(other_name.error().text(), kWorkspaceGameNameText);
  auto outside = resolve(context, {"g3", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "请明确提供当前工作区中的目标游戏 ID");
}

TEST_F(DownloadTargetGame, ALegacyGameColumnActsAsAOneGameWorkspace) {
  auto filed = resolve(conversation("c1", "g1", std::nullopt), {std::nullopt, std::nullopt, "Jane", std::nullopt});
  ASSERT_TRUE(filed) << filed.error().debug();
  EXPECT_EQ(filed->game_id, std::optional<std::string>("g1"));
  EXPECT_EQ(filed->game_name, "Skyrim Special Edition");
  EXPECT_EQ(filed->author_hint, std::optional<std::string>("Jane"));
}

TEST_F(DownloadTargetGame, WithoutAWorkspaceExactlyOneGameMustBeGiven) {
  const auto context = conversation("c1", std::nullopt, std::nullopt);
  auto neither = resolve(context, {});
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().kind(), ErrorKind::Invalid);
  auto by_name = resolve(context, {std::nullopt, "Stardew Valley", std::nullopt, std::nullopt});
  ASSERT_TRUE(by_name) << by_name.error().debug();
  EXPECT_EQ(*by_name, (records::NativeDownloadIntent{"Stardew Valley", std::nullopt, std::nullopt, std::nullopt}));
  // An MCP session never consults a workspace, even one whose id is a conversation's.
  auto mcp = resolve(ToolContext{.caller = ToolCaller::Mcp, .caller_id = "c1"},
                     {std::nullopt, "Stardew Valley", std::nullopt, std::nullopt});
  ASSERT_TRUE(mcp);
  EXPECT_FALSE(mcp->game_id);
  auto gone = resolve(ToolContext{.caller = ToolCaller::Agent, .caller_id = "missing"}, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
}

TEST_F(DownloadTargetGame, TheRetryRefusesOutsideDesktopConversationsBeforeReadingItsArguments) {
  for (const auto caller : {ToolCaller::Mcp, ToolCaller::Desktop}) {
    auto refused = prepare_library_download_retry(*db_, ToolContext{.caller = caller}, json("not arguments"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Denied);
    EXPECT_EQ(refused.error().text(), kRetryDesktopOnlyText);
  }
  std::stop_source cancelled;
  cancelled.request_stop();
  auto stopped = prepare_library_download_retry(
      *db_, ToolContext{.caller = ToolCaller::Agent, .cancel = cancelled.get_token()}, json::object());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled);
  auto unknown = prepare_library_download_retry(*db_, conversation("c1", "g1", std::nullopt), json{{"artifactId", kId}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(unknown.error().text(), "已保存的下载回执");
}

// ---- Skill documents -----------------------------------------------------------------------

constexpr const char* kSkill = "---\nname: skyrim-se\ndescription: Skyrim mods\n---\n# Skyrim\n";

TEST(SkillDocument, GivesTheTextAndTheDigestOfExactlyItsBytes) {
  auto read = read_skill_document("skyrim-se", kSkill);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(read->text, kSkill);
  EXPECT_EQ(read->sha256, util::hex_encode(util::sha256(std::string_view(kSkill))));
  auto other = read_skill_document("skyrim-se", std::string(kSkill) + " ");
  ASSERT_TRUE(other) << other.error().debug();
  EXPECT_NE(other->sha256, read->sha256) << "nothing is normalised before hashing";
}

TEST(SkillDocument, RefusesWhatTheParseRefuses) {
  EXPECT_FALSE(read_skill_document("Skyrim-SE", "---\nname: Skyrim-SE\ndescription: d\n---\n"));
  EXPECT_FALSE(read_skill_document("skyrim-se", std::string("---\nname: skyrim-se\ndescription: d\n---\n\0", 40)));
  EXPECT_FALSE(read_skill_document("skyrim-se", "---\nname: fallout\ndescription: d\n---\n"));
}

}  // namespace
}  // namespace vlm::agent
