// The maker platform attachment download's pure parts: the argument check and the stored
// arguments text, the reading of the platform's signed reply, the approval payload, the schema and
// the relay of the download's progress.
#include "mcp/marrowick_download/platform_download.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "fakes/checked_value.hpp"
#include "fakes/temp_dir.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::mcp {
namespace {

using nlohmann::json;

// A real manager.db with one registered game, "g1".
class WithLibrary {
 protected:
  // Opens a fresh database for each test, since gtest builds a new fixture object per test. The
  // row g1 is what lets a gameId resolve.
  WithLibrary() {
    db_ = std::make_unique<db::ManagerDb>(
        vlm::testing::checked_value(schema::open_manager_db(dir_ / "manager.db"), "the library's database"));
    // EXPECT is used because gtest's fatal assertions return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(db_->lock()->execute(
        "INSERT INTO games (id,name,slug,root_path,created_at,updated_at) VALUES ('g1','Skyrim','skyrim','/g','t','t')"));
  }
  // A refusal shows up here as the text "{}" and not as an error, so callers compare strings.
  std::string normalize(std::string_view arguments) const { return normalize_platform_download_args(arguments, *db_); }

  // Must stay declared before db_: members are destroyed in reverse order, so the database is
  // closed before its directory goes away.
  vlm::testing::TempDir dir_;
  std::unique_ptr<db::ManagerDb> db_;
};

struct ArgumentsCase {
  const char* name;
  const char* arguments;
  const char* stored;  // the normalised text; "{}" when refused
};

// Lets gtest name the case in a failure message; otherwise it would print the struct's raw bytes,
// which here are pointers.
void PrintTo(const ArgumentsCase& c, std::ostream* out) { *out << c.name; }

class PlatformDownloadArguments : public WithLibrary, public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(PlatformDownloadArguments, AreCheckedAndStoredInTheirCanonicalOrder) {
  const auto& c = GetParam();
  // The same arguments go through both entry points, which have to agree: what normalises to "{}"
  // must also be refused by the check, and what is stored must pass it. The check takes no
  // database, so it judges form alone.
  EXPECT_EQ(normalize(c.arguments), c.stored);
  auto checked = validate_work_file_download_args(json::parse(c.arguments));
  // The string_view makes this a comparison of text. Comparing the const char* with a literal
  // would compare addresses.
  if (std::string_view(c.stored) == "{}") {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), AppError::invalid(std::string(kPlatformDownloadArgsText)));
  } else {
    ASSERT_TRUE(checked) << checked.error().display();
  }
}

// The canonical order is work_id, file_id, then the hints, so
// {"gameName":"X","file_id":2,"work_id":1} is stored with work_id first. 18446744073709551615 is
// 2^64-1 and must survive unchanged, which a signed integer or a double could not do. 1.0 is
// refused although it equals 1, because JSON parsing makes it a floating-point number. A null hint
// is dropped, while a hint of another type or an unknown key refuses the whole object.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformDownloadArguments,
    ::testing::Values(
        ArgumentsCase{"HintsFirstAreMovedBehindTheIds", R"({"gameName":"X","file_id":2,"work_id":1})",
                      R"({"work_id":1,"file_id":2,"gameName":"X"})"},
        ArgumentsCase{"NullHintsAreLeftOut", R"({"work_id":1,"file_id":2,"author":null})", R"({"work_id":1,"file_id":2})"},
        ArgumentsCase{"LargestId", R"({"work_id":18446744073709551615,"file_id":2})",
                      R"({"work_id":18446744073709551615,"file_id":2})"},
        ArgumentsCase{"ZeroWork", R"({"work_id":0,"file_id":5})", "{}"},
        ArgumentsCase{"FractionWrittenWork", R"({"work_id":1.0,"file_id":5})", "{}"},
        ArgumentsCase{"TextWork", R"({"work_id":"1","file_id":5})", "{}"},
        ArgumentsCase{"NegativeFile", R"({"work_id":1,"file_id":-5})", "{}"},
        ArgumentsCase{"MissingFile", R"({"work_id":1})", "{}"},
        ArgumentsCase{"ExtraUrlKey", R"({"work_id":1,"file_id":5,"url":"https://files.example/a.zip"})", "{}"},
        ArgumentsCase{"GameNameWithScheme", R"({"work_id":1,"file_id":5,"gameName":"https://x"})", "{}"},
        ArgumentsCase{
            "GameIdOf129Bytes",
            R"({"work_id":1,"file_id":5,"gameId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
            "{}"},
        ArgumentsCase{"NumericHint", R"({"work_id":1,"file_id":5,"author":3})", "{}"},
        ArgumentsCase{"NotAnObject", R"([1,5])", "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

class PlatformDownloadArgumentsText : public WithLibrary, public ::testing::Test {};

TEST_F(PlatformDownloadArgumentsText, UnreadableTextIsStoredAsAnEmptyObject) {
  // The text breaks off after a comma, so parsing fails, and the failure is turned into "{}"
  // without an exception reaching the caller.
  EXPECT_EQ(normalize("{\"work_id\":1,"), "{}");
}

TEST_F(PlatformDownloadArgumentsText, AGameThatCannotBeResolvedIsStoredAsAnEmptyObject) {
  EXPECT_EQ(normalize(R"({"work_id":1,"file_id":2,"gameId":"g1"})"), R"({"work_id":1,"file_id":2,"gameId":"g1"})");
  // g2 has the right form but no row in games, so the lookup and not the form check refuses it.
  EXPECT_EQ(normalize(R"({"work_id":1,"file_id":2,"gameId":"g2"})"), "{}");
  // An id and a name together are refused even though both point to the one registered game.
  EXPECT_EQ(normalize(R"({"work_id":1,"file_id":2,"gameId":"g1","gameName":"Skyrim"})"), "{}");
  // Only the conversation knows a game left out; the preview settles it.
  EXPECT_EQ(normalize(R"({"work_id":1,"file_id":2})"), R"({"work_id":1,"file_id":2})");
}

struct ReplyCase {
  const char* name;
  const char* reply;
  std::optional<AppError> error;  // none: signed
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class SignedReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(SignedReplies, GiveTheLinkOrTheRefusal) {
  const auto& c = GetParam();
  // Despite its name, the function returns the attachment on success and an error otherwise; the
  // url is read from its value below.
  auto signed_attachment = platform_attachment_error(json::parse(c.reply));
  if (c.error) {
    ASSERT_FALSE(signed_attachment);
    EXPECT_EQ(signed_attachment.error(), *c.error);
    // Leaves before the success checks, which would dereference a result that holds an error.
    return;
  }
  ASSERT_TRUE(signed_attachment) << signed_attachment.error().display();
  EXPECT_EQ(signed_attachment->url, "https://f.example/a.zip");
}

// The two refusals differ in kind as well as text: a platform that reports failure gives Other, a
// reply without a usable link gives Invalid.
const AppError kNotSigned = AppError::other(std::string(kAttachmentNotSignedText));
const AppError kNoAttachment = AppError::invalid(std::string(kAttachmentReplyText));

// The error flag is looked at first and counts just as a boolean: true beats a complete link,
// while the string "true" is ignored. After that both url and name must be strings. The url may
// not be empty but the name may, so "name":"" is signed and a missing name is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignedReplies,
    ::testing::Values(
        ReplyCase{"Signed", R"({"structuredContent":{"url":"https://f.example/a.zip","name":"a.zip"}})", std::nullopt},
        ReplyCase{"EmptyNameIsKept", R"({"structuredContent":{"url":"https://f.example/a.zip","name":""}})", std::nullopt},
        ReplyCase{"ErrorFlagWinsOverALink",
                  R"({"isError":true,"structuredContent":{"url":"https://f.example/a.zip","name":"a.zip"}})", kNotSigned},
        ReplyCase{"TextErrorFlagIsNoRefusal",
                  R"({"isError":"true","structuredContent":{"url":"https://f.example/a.zip","name":"a.zip"}})",
                  std::nullopt},
        ReplyCase{"NumericName", R"({"structuredContent":{"url":"https://f.example/a.zip","name":7}})", kNoAttachment},
        ReplyCase{"MissingName", R"({"structuredContent":{"url":"https://f.example/a.zip"}})", kNoAttachment},
        ReplyCase{"EmptyUrl", R"({"structuredContent":{"url":"","name":"a.zip"}})", kNoAttachment},
        ReplyCase{"NumericUrl", R"({"structuredContent":{"url":5,"name":"a.zip"}})", kNoAttachment},
        ReplyCase{"NoStructuredContent", R"({"content":[]})", kNoAttachment}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole dump is compared as one string. nlohmann's json keeps object keys sorted, so the text
// is stable, and an extra member such as a signed link would break the match.
TEST(PlatformDownloadPreview, ShowsTheNineMembersWithoutALink) {
  records::ServerConfig server;
  server.id = "marrowick_http";
  server.url = "https://www.marrowick.com/api/v1/mcp";
  WorkFileDownloadRequest request;
  request.attachment.work_id.value = 7;
  request.attachment.file_id.value = 12;
  request.classification.game_name = "Skyrim";
  request.classification.game_id = "g1";
  const json preview = platform_download_preview_json(server, request);
  EXPECT_EQ(preview.dump(),
            R"({"classification":{"gameId":"g1","gameName":"Skyrim"},"destination":"Mods/",)"
            R"("endpoint":"https://www.marrowick.com/api/v1/mcp","file_id":12,"serverId":"marrowick_http",)"
            R"("sizePolicy":"按实际可用磁盘空间执行，未声明大小的响应使用较小预算","tool":"get_work_file_download",)"
            R"("warning":"由 Marrowick 签发选定附件的下载地址，并将归档保存到本机。成功签发会计一次下载；安装需另行审核。",)"
            R"("work_id":7})");
  // A server configuration need not have an address; the preview is still built and its endpoint
  // is null.
  server.url.reset();
  EXPECT_TRUE(platform_download_preview_json(server, request)["endpoint"].is_null());
}

TEST(PlatformDownloadSchema, OffersTheTwoIdsAndTheHintsOnly) {
  const json schema = build_platform_download_schema();
  EXPECT_EQ(schema["type"], "object");
  // Two plain strings in the braces make a JSON array, so the order of the required names is
  // compared too. The braces further down hold name and value pairs and make an object.
  EXPECT_EQ(schema["required"], json({"work_id", "file_id"}));
  // Matches the argument check, which refuses an unknown key such as url.
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"]["work_id"], json({{"type", "integer"}, {"minimum", 1}}));
  EXPECT_EQ(schema["properties"]["file_id"], json({{"type", "integer"}, {"minimum", 1}}));
  EXPECT_EQ(schema["properties"]["gameId"]["description"], "本地登记游戏 ID；已关联游戏的聊天可省略");
  EXPECT_EQ(schema["properties"]["gameName"]["description"],
            "未关联登记游戏时可填写明确的游戏名称；也可使用未登记的游戏名称");
  EXPECT_EQ(schema["properties"]["author"]["description"], "公开作者名");
  EXPECT_EQ(schema["properties"]["projectPage"]["description"],
            "公开 HTTPS 项目页，不是下载链接；不含签名、参数、凭据或片段");
  // Closes the list: the two ids and the four hints checked above make six, so a property added to
  // the schema fails here.
  EXPECT_EQ(schema["properties"].size(), 6u);
}

// The tool's progress sink, fed as the download engine feeds it; what reaches the call's sink.
class DownloadProgressRelay : public ::testing::Test {
 protected:
  // Builds a new filter and a new relay for each update, while seen_ keeps growing across calls. A
  // test therefore sees a dropped update as a count that did not change.
  void report(const download::DownloadProgress& update, std::vector<std::string> secrets = {}) {
    auto filter = credential_filter::build_mcp_credential_filter(std::move(secrets));
    ASSERT_TRUE(filter) << filter.error().display();
    const auto relay = platform_download_progress_sink([this](const json& progress) { seen_.push_back(progress); }, *filter);
    ASSERT_NE(relay, nullptr);
    (*relay)(update);
  }
  // An update whose {"download": ...} object is exactly `bytes` bytes of compact JSON.
  static download::DownloadProgress of_size(std::size_t bytes) {
    // The id starts empty, so that the compact text measured below is everything except the
    // padding.
    download::DownloadProgress update{"", download::DownloadPhase::Downloading, 4096, 8192, 1};
    // Measured with the "download" wrapper around it, since the limit applies to the object that
    // is passed on and not to the bare progress.
    const json bare = {{"download", json::parse(download::download_progress_json(update))}};
    // Each 'f' is one byte and needs no JSON escape, so padding adds exactly its own length: a
    // bare text of 100 bytes would get 65436 of them to reach 65536. The requested size must not
    // be below the bare size, or the unsigned subtraction wraps.
    update.id.assign(bytes - vlm::json::compact_text(bare).size(), 'f');
    return update;
  }
  std::vector<json> seen_;
};

TEST_F(DownloadProgressRelay, AnUpdateOfExactly64KiBIsReportedAndOneByteMoreIsDropped) {
  constexpr std::size_t kLimit = 65536;
  report(of_size(kLimit));
  ASSERT_EQ(seen_.size(), 1u);
  // Confirms that the helper hit the limit exactly; otherwise the test would not be probing the
  // boundary.
  EXPECT_EQ(vlm::json::compact_text(seen_[0]).size(), kLimit);
  EXPECT_EQ(seen_[0]["download"]["phase"], "downloading");
  EXPECT_EQ(seen_[0]["download"]["downloaded"], 4096);
  report(of_size(kLimit + 1));
  // 65537 bytes are dropped whole. The update is neither shortened nor reported as an error, so
  // the count stays at one.
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(DownloadProgressRelay, TheConnectionsCredentialsAreReplacedAndAnUpdateTheyBreakIsDropped) {
  // The credential is just a part of the id, so dl-tok-123 becomes dl-[REDACTED] and the text is
  // still valid JSON. The absent total arrives as null.
  report({"dl-tok-123", download::DownloadPhase::Connecting, 0, std::nullopt, 2}, {"tok-123"});
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], json::parse(R"({"download":{"id":"dl-[REDACTED]","phase":"connecting","downloaded":0,
                                      "total":null,"attempt":2}})"));
  // A credential that is the transfer's size leaves no JSON behind once replaced: nothing is sent.
  report({"a", download::DownloadPhase::Completed, 734921, 734921, 1}, {"734921"});
  // With 734921 replaced, "downloaded":734921 turns into "downloaded":[REDACTED], which no longer
  // parses. The count stays at one because the update is dropped.
  EXPECT_EQ(seen_.size(), 1u);
  // Without a sink there is no relay.
  EXPECT_EQ(platform_download_progress_sink({}, credential_filter::McpCredentialFilter{}), nullptr);
}

}  // namespace
}  // namespace vlm::mcp
