// The received-download tools in real turns: archives placed in the data root's receipt folders
// by hand (as a browser or an outside MCP server would save them), the Playwright preset row
// written from the built-in preset definitions, and the Mods library checked by its rows and files.
#include "core/util/digest.hpp"
#include "game_tools_fixture.hpp"
#include "records/mcp_server.hpp"
#include "storage/mcp_presets/definitions.hpp"
#include "storage/mcp_presets/playwright.hpp"
#include "storage/mcp_presets/seeding.hpp"
#include "storage/mcp_servers/registry.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

// Drives the file_received_mod and list_mod_receipt_folders tools through whole conversation turns
// and checks what reaches the preview, the approval and the library. A test puts bytes into a
// receipt folder, starts a call, and then either answers the approval request or expects an error
// with no request raised. The fixture holds the archive bytes and the canonical data root, from
// which both the files on disk and the expected values are built. Two later tests call preview and
// normalize_arguments directly, to see rules that a turn hides or that depend on the caller. Error
// texts are compared in full, so rewording a message in the tool breaks these tests.
constexpr const char* kChangedText = "冲突: 接收文件已移动、替换或修改，请重新确认下载";

class ReceivedDownloadTurns : public GameToolTurns {
 protected:
  // The base set-up runs first because state() and root_ are used right after it. The data root is
  // made canonical since later checks compare paths as strings, and a symlink in the temporary
  // directory would make equal folders look different. The game name is registered with two blanks
  // on purpose, so that a lookup with one blank can be tested.
  void SetUp() override {
    GameToolTurns::SetUp();
    archive_ = vlm::testing::read_file(fs::path(VLM_FIXTURES_DIR) / "sources" / "modrinth" / "sodium-small.zip");
    data_root_ = fs::canonical(state().roots.data_root);
    insert_game("g1", "Skyrim  Special", root_ / "Skyrim");
    // The start-up seeded the Playwright preset; the tests that need it add it back themselves.
    execute_sql("DELETE FROM mcp_servers WHERE id='playwright'");
  }

  fs::path incoming() const { return data_root_ / "downloads" / "incoming"; }
  // The directory on disk has a capital P, while the receipt identity uses the lower-case key
  // "playwright"; the two spellings are not interchangeable.
  fs::path playwright() const { return data_root_ / "downloads" / "Playwright"; }

  // The built-in Playwright row as the presets define it for this data root.
  void add_playwright_preset() {
    const auto folder = mcp_presets::downloads_dir_path(data_root_);
    ASSERT_TRUE(folder);
    for (const auto& preset : mcp_presets::builtin_mcp_server_definitions(*folder)) {
      // Only the Playwright definition is inserted; the other built-in presets are passed over.
      if (preset.id != mcp_presets::kPlaywrightId) continue;
      const records::ServerConfig config = mcp_presets::preset_server_config(preset);
      // The lock lives until the end of this loop pass, so the database is free again before a
      // tool call needs it.
      auto locked = state().db.lock();
      ASSERT_TRUE(mcp_servers::insert_mcp_server_row(locked.conn(), config, true));
    }
  }

  // The receipt identity, written out as the identity's definition says.
  std::string expected_identity(const std::string& key_value, const std::string& folder, const std::string& filename,
                                const std::string& mod_name, const std::string& page_json) {
    // Builds compact JSON by hand, so a change in the tool's serialisation or field order shows up
    // as a different hash. For a plain call the text is
    // [["gameId","g1"],"incoming","pack.zip","pack.zip",null,"<hex sha256>"]. key_value and
    // page_json must arrive already quoted, or as null for no page. The other values are not
    // escaped, so a test must not pass names with quotes or backslashes.
    const std::string material = "[[" + key_value + "],\"" + folder + "\",\"" + filename + "\",\"" + mod_name + "\"," +
                                 page_json + ",\"" + util::hex_encode(util::sha256(archive_)) + "\"]";
    return "received-" + util::hex_encode(util::sha256(material));
  }

  // Counts rows over all games, so 0 means that nothing was filed anywhere.
  std::int64_t library_entries() { return count("SELECT COUNT(*) FROM mod_library_entries"); }

  std::string archive_;
  fs::path data_root_;
};

TEST_F(ReceivedDownloadTurns, AFileInIncomingIsFiledAfterApprovalAndStaysWhereItIs) {
  vlm::testing::write_file(incoming() / "pack.zip", archive_);
  const json arguments = {{"gameName", "Skyrim Special"}, {"filename", "pack.zip"}};
  // Even in the auto_approve mode this call has to raise an approval request, which the next line
  // waits for.
  start_call("file_received_mod", arguments, "auto_approve");
  const json request = approval();
  const json& details = request["preview"];
  EXPECT_EQ(details["receiptFolder"], "incoming");
  EXPECT_EQ(details["gameId"], "g1") << "two blanks in the name match the registered one";
  EXPECT_EQ(details["sourcePath"], (incoming() / "pack.zip").string());
  EXPECT_EQ(details["sourceFingerprint"]["sha256"], util::hex_encode(util::sha256(archive_)));
  EXPECT_EQ(details["sourceFingerprint"]["size"], archive_.size());
  EXPECT_EQ(details["warnings"], json({"本地哈希不证明下载来源或真实性", "只归档到管理器 Mods，不安装，不移除原文件"}));
  // The preview alone must not write to the library; the row may appear only after the answer
  // below.
  EXPECT_EQ(library_entries(), 0);
  answer(request, true);
  const json done = result();
  ASSERT_EQ(done["status"], "done") << done.dump();

  const json& entry = done["result"];
  // The call gave a game name, yet the identity is keyed by the id it resolved to. With no modName
  // the file name takes its place, hence "pack.zip" twice.
  const std::string identity = expected_identity(R"("gameId","g1")", "incoming", "pack.zip", "pack.zip", "null");
  // The prefix "received-" has 9 characters and a hex SHA-256 has 64, which makes 73.
  EXPECT_EQ(identity.size(), 73u);
  EXPECT_EQ(entry["artifactId"], identity);
  EXPECT_EQ(entry["gameId"], "g1");
  EXPECT_EQ(entry["name"], "pack.zip");
  EXPECT_EQ(entry["sha256"], util::hex_encode(util::sha256(archive_)));
  EXPECT_EQ(vlm::testing::read_file(data_root_ / entry["archiveRelativePath"].get<std::string>()), archive_);
  EXPECT_EQ(vlm::testing::read_file(incoming() / "pack.zip"), archive_) << "the received file stays";
  // Filing is not installing, so the installs table stays empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM installs"), 0);
}

TEST_F(ReceivedDownloadTurns, TheSameInputsGiveTheSameIdentityAndAnotherPageAnother) {
  vlm::testing::write_file(incoming() / "pack.zip", archive_);
  const json arguments = {{"gameId", "g1"}, {"filename", "pack.zip"}, {"modName", "Lush"}};
  const json first = run_approved("file_received_mod", arguments);
  const json again = run_approved("file_received_mod", arguments);
  ASSERT_EQ(first["status"], "done") << first.dump();
  ASSERT_EQ(again["status"], "done") << again.dump();
  EXPECT_EQ(first["result"]["artifactId"], again["result"]["artifactId"]);
  // The second approved call succeeds but reuses the existing entry instead of adding a row.
  EXPECT_EQ(library_entries(), 1);

  json paged = arguments;
  paged["projectPage"] = "https://example.com/mods/lush";
  const json other = run_approved("file_received_mod", paged);
  ASSERT_EQ(other["status"], "done") << other.dump();
  EXPECT_EQ(other["result"]["artifactId"],
            expected_identity(R"("gameId","g1")", "incoming", "pack.zip", "Lush", R"("https://example.com/mods/lush")"));
  EXPECT_NE(other["result"]["artifactId"], first["result"]["artifactId"]);
  EXPECT_EQ(other["result"]["projectPage"], "https://example.com/mods/lush");
}

TEST_F(ReceivedDownloadTurns, AFileReplacedAfterThePreviewIsNotFiled) {
  vlm::testing::write_file(incoming() / "pack.zip", archive_);
  start_call("file_received_mod", {{"gameId", "g1"}, {"filename", "pack.zip"}});
  const json request = approval();
  // Another download of the same name replaces the file the user saw.
  vlm::testing::write_file(incoming() / "pack.zip.part", archive_);
  // The replacement has the same bytes, size and hash as the previewed file, so the refusal cannot
  // come from comparing content. Writing beside the target and renaming over it puts a different
  // file under the old name, which the tool has to notice once the user has approved.
  fs::rename(incoming() / "pack.zip.part", incoming() / "pack.zip");
  answer(request, true);
  const json done = result();
  EXPECT_EQ(error_of(done), kChangedText);
  EXPECT_EQ(library_entries(), 0);
}

TEST_F(ReceivedDownloadTurns, TheSameNameInBothFoldersIsRefused) {
  // Without the preset row the tool reports no Playwright folder, and the same name in both places
  // would not clash.
  add_playwright_preset();
  vlm::testing::write_file(incoming() / "pack.zip", archive_);
  vlm::testing::write_file(playwright() / "pack.zip", archive_);
  const json done = run("file_received_mod", {{"gameId", "g1"}, {"filename", "pack.zip"}});
  EXPECT_EQ(error_of(done), "冲突: 两个接收目录存在同名文件，无法判定来源；请通过桌面文件选择器明确选择");
  // No request was raised, so the clash is found during the preview, before the user is asked.
  EXPECT_EQ(events_named("approval-request"), 0u);
  EXPECT_EQ(library_entries(), 0);
}

TEST_F(ReceivedDownloadTurns, APlaywrightDownloadIsFiledFromItsFolder) {
  add_playwright_preset();
  vlm::testing::write_file(playwright() / "pack.zip", archive_);
  // No registered game has this name, and the file is still accepted: gameId comes back null and
  // the identity is keyed by the gameName pair instead.
  const json done = run_approved("file_received_mod", {{"gameName", "Unlisted Game"}, {"filename", "pack.zip"}});
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_TRUE(done["result"]["gameId"].is_null());
  EXPECT_EQ(done["result"]["artifactId"],
            expected_identity(R"("gameName","Unlisted Game")", "playwright", "pack.zip", "pack.zip", "null"));
}

TEST_F(ReceivedDownloadTurns, TheFoldersAreListedWithPlaywrightOnlyForTheUntouchedPreset) {
  json listed = run("list_mod_receipt_folders", json::object());
  ASSERT_EQ(listed["status"], "done") << listed.dump();
  EXPECT_EQ(listed["result"]["incoming"], incoming().string());
  EXPECT_TRUE(listed["result"]["playwright"].is_null());

  add_playwright_preset();
  listed = run("list_mod_receipt_folders", json::object());
  EXPECT_EQ(listed["result"]["playwright"], playwright().string());
  // The row keeps its id and only its arguments change, which shows that the id alone does not
  // make the folder count as built in.
  execute_sql("UPDATE mcp_servers SET args_json='[]' WHERE id='playwright'");
  listed = run("list_mod_receipt_folders", json::object());
  EXPECT_TRUE(listed["result"]["playwright"].is_null()) << "a changed configuration is not the built-in folder";

  EXPECT_EQ(error_of(run("list_mod_receipt_folders", {{"a", 1}})), "无效输入: 接收目录查看不接受参数");
}

// One refused call: name becomes the test's suffix, so it must be unique and made of letters,
// digits or underscores, and error is the full expected text.
struct RefusedReceipt {
  const char* name;
  json arguments;
  const char* error;
};

class ReceiptRefusals : public ReceivedDownloadTurns, public ::testing::WithParamInterface<RefusedReceipt> {};

TEST_P(ReceiptRefusals, RefusesThePreview) {
  // Every case gets the same three files, so the arguments alone decide which refusal appears.
  // "NotThere" asks for other.zip, which is never written.
  vlm::testing::write_file(incoming() / "pack.zip", archive_);
  vlm::testing::write_file(incoming() / "fake.zip", "not a zip at all");
  vlm::testing::write_file(incoming() / "empty.zip", "");
  const json done = run("file_received_mod", GetParam().arguments);
  EXPECT_EQ(error_of(done), GetParam().error);
  EXPECT_EQ(events_named("approval-request"), 0u);
  EXPECT_EQ(library_entries(), 0);
}

// Cases with malformed arguments come first and share one text. The later ones have well-formed
// arguments and fail on the file or the game; "UnknownGame" names the good pack.zip, so only the
// lookup of g9 can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiptRefusals,
    ::testing::Values(
        RefusedReceipt{"SourcePath",
                       {{"gameId", "g1"}, {"filename", "pack.zip"}, {"path", "/tmp/pack.zip"}},
                       "无效输入: 接收下载参数无效，不允许指定源路径"},
        RefusedReceipt{"BothGames",
                       {{"gameId", "g1"}, {"gameName", "Skyrim"}, {"filename", "pack.zip"}},
                       "无效输入: 接收下载参数无效，不允许指定源路径"},
        RefusedReceipt{"NotAnArchiveName",
                       {{"gameId", "g1"}, {"filename", "pack.tar"}},
                       "无效输入: 接收下载参数无效，不允许指定源路径"},
        RefusedReceipt{
            "TrailingSpace", {{"gameId", "g1"}, {"filename", "pack.zip "}}, "无效输入: 接收下载参数无效，不允许指定源路径"},
        RefusedReceipt{"QueryPage",
                       {{"gameId", "g1"}, {"filename", "pack.zip"}, {"projectPage", "https://example.com/p?x=1"}},
                       "无效输入: 接收下载参数无效，不允许指定源路径"},
        RefusedReceipt{"NotThere",
                       {{"gameId", "g1"}, {"filename", "other.zip"}},
                       "未找到: 接收目录没有找到归档；请先确认下载已完成，其他目录中的文件请用桌面选择器"},
        RefusedReceipt{"WrongMagic", {{"gameId", "g1"}, {"filename", "fake.zip"}}, "不安全归档: 接收文件不是声明格式的归档"},
        RefusedReceipt{"Empty", {{"gameId", "g1"}, {"filename", "empty.zip"}}, "无效输入: 接收归档必须非空且不超过 4 GiB"},
        RefusedReceipt{"UnknownGame", {{"gameId", "g9"}, {"filename", "pack.zip"}}, "未找到: 游戏: g9"}),
    [](const auto& info) { return std::string(info.param.name); });

// The turn stores "{}" for arguments that fail their normalisation; the tool's own texts show
// where the arguments reach the preview unnormalised.
TEST_F(ReceivedDownloadTurns, EachArgumentRuleHasItsOwnText) {
  // Runs before the context is built, because the context takes conversation_ as its caller id.
  conversation();
  const agent::ToolContext context{.caller = agent::ToolCaller::Agent, .caller_id = conversation_};
  // Each entry breaks a single rule. The trailing blank in "pack.zip " is refused and not trimmed,
  // unlike blanks around a game name. Of the two pages, one fails for plain HTTP and the other
  // uses HTTPS but has an IP address as its host.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"gameId", "g1"}, {"filename", "pack.tar"}}, "不支持: 只接收 ZIP、JAR、MRPACK、7z、RAR 和 gzip 压缩的 TAR 归档"},
      {{{"gameId", "g1"}, {"filename", "pack.zip "}}, "无效输入: 文件名必须是安全的单个普通归档文件名"},
      {{{"gameId", "g1"}, {"gameName", "Skyrim"}, {"filename", "pack.zip"}}, "无效输入: 必须且只能指定 gameId 或 gameName"},
      {{{"gameId", "g1"}, {"filename", "pack.zip"}, {"modName", "\t"}}, "无效输入: 游戏或模组名称不合法"},
      {{{"gameId", "g1"}, {"filename", "pack.zip"}, {"projectPage", "http://example.com/p"}},
       "无效输入: 项目页必须是不含凭据或参数的公开 HTTPS 网页"},
      {{{"gameId", "g1"}, {"filename", "pack.zip"}, {"projectPage", "https://93.184.216.34/p"}},
       "无效输入: 项目页必须是不含凭据或参数的公开 HTTPS 网页"},
  };
  for (const auto& [arguments, error] : cases) {
    auto refused = tool("file_received_mod")->preview(context, arguments);
    ASSERT_FALSE(refused) << arguments.dump();
    EXPECT_EQ(refused.error().display(), error) << arguments.dump();
  }
  // The normalised argument text keeps the present keys in field order with trimmed names.
  EXPECT_EQ(tool("file_received_mod")->normalize_arguments(R"({"filename":"a.zip","gameName":"  Skyrim "})"),
            std::optional<std::string>(R"({"gameName":"Skyrim","filename":"a.zip"})"));
  // With neither gameId nor gameName the arguments are incomplete, and normalising gives "{}"
  // instead of the partial input.
  EXPECT_EQ(tool("file_received_mod")->normalize_arguments(R"({"filename":"a.zip"})"), std::optional<std::string>("{}"));
}

// The arguments are well formed but pack.zip is never written here. Getting the permission text
// and not the "not found" one shows that the caller is checked before the folders are searched.
TEST_F(ReceivedDownloadTurns, OnlyDesktopConversationsReachTheFolders) {
  auto refused = tool("file_received_mod")->preview(mcp_context(), {{"gameId", "g1"}, {"filename", "pack.zip"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "权限被拒绝: 下载收件只在桌面 Agent 对话中可用");
}

}  // namespace
}  // namespace vlm::app::testing
