// The chat-attachment commands through the dispatcher over a real start-up: raw requests with
// the file's bytes and headers as the page sends them, the conversions table as managed state,
// and the MarkItDown record written from the built-in preset definitions. MarkItDown itself is
// reached through the connection seam; the session used here stands where the MCP connection
// will, and the tests check what the conversion did with it (the temporary file, the answers).
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "agent/attachments/attachment_conversion.hpp"
#include "app/app_state.hpp"
#include "app/markitdown_connector.hpp"
#include "dispatcher_fixture.hpp"
#include "mcp/budget/memory.hpp"
#include "mcp/client/interop_peer.hpp"
#include "mcp/connections/connect.hpp"
#include "records/mcp_server.hpp"
#include "storage/mcp_presets/definitions.hpp"
#include "storage/mcp_servers/registry.hpp"

namespace vlm::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Default id of begin, convert and convert_request, so a plain begin() followed by convert() meets
// in the same slot.
constexpr const char* kId = "6f1c2a9e-3b4d-4c5e-8f60-718293a4b5c6";

// A MarkItDown connection that offers (or not) convert_to_markdown and, when asked to convert,
// reports the file URL it was given and waits until the conversion is cancelled.
class WaitingSession final : public attachments::MarkitdownSession {
 public:
  // Passing false lets a test reach the answer for a missing tool without any conversion being
  // started.
  explicit WaitingSession(bool offers) : offers_(offers) {}
  bool offers_convert_to_markdown() const override { return offers_; }
  // Blocks the calling thread until the token is stopped, so it must not be used where nobody
  // cancels. It serves one call per session, because setting the promise "called" a second time
  // throws.
  Result<json> call_convert_to_markdown(const json& arguments, std::stop_token cancel) override {
    std::promise<void> cancelled;
    // Declared after the promise it sets, so it is unregistered before the promise is destroyed.
    // If the stop was requested earlier, the callback runs right here and the wait below returns
    // at once.
    std::stop_callback on_cancel(cancel, [&] { cancelled.set_value(); });
    // Wakes the test that waits on the future; from then on it knows the temporary file's URL and
    // can cancel.
    called.set_value(arguments.at("uri").get<std::string>());
    cancelled.get_future().wait();
    return fail(AppError::cancelled());
  }
  bool is_closed() const override { return false; }
  Status shut_down() override { return {}; }

  std::promise<std::string> called;

 private:
  bool offers_;
};

// A MarkItDown connection that answers every conversion with two text items and notes the file
// it was given and what that file held at the time.
class ReplyingSession final : public attachments::MarkitdownSession {
 public:
  bool offers_convert_to_markdown() const override { return true; }
  Result<json> call_convert_to_markdown(const json& arguments, std::stop_token) override {
    uri = arguments.at("uri").get<std::string>();
    content = vlm::testing::read_file(uri.substr(std::string("file://").size()));
    return json{{"content", {{{"type", "text"}, {"text", "# Report"}}, {{"type", "text"}, {"text", "body"}}}},
                {"isError", false}};
  }
  bool is_closed() const override { return false; }
  Status shut_down() override { return {}; }

  // Both fields are overwritten by each call, so a test reads them after one answer and before the
  // next conversion.
  std::string uri;
  std::string content;
};

// Shared base of the attachment tests: it adds the conversions table to the started app and offers
// helpers that send requests as the page would.
class AttachmentCommands : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    // The tests count and claim slots through conversions_, so it must share its slots with the
    // managed value the commands use. The base SetUp has to run first because it provides app_.
    ASSERT_TRUE(app_->state().manage(conversions_));
    // The start-up seeded the MarkItDown preset; each test adds it back when it needs it, so a
    // missing preset (one the user removed) is where every test starts.
    auto locked = state().db.lock();
    ASSERT_TRUE(locked->execute("DELETE FROM mcp_servers WHERE id='markitdown'"));
  }

  const AppState& state() { return *app_->try_state<AppState>(); }

  // Copies the built-in definition into a fresh row. A failed ASSERT leaves only this helper, not
  // the test that called it.
  void add_markitdown_preset() {
    for (const auto& preset : mcp_presets::builtin_mcp_server_definitions("")) {
      if (preset.id != "markitdown") continue;
      records::ServerConfig config;
      config.id = preset.id;
      config.name = preset.name;
      config.description = preset.description;
      config.transport = preset.transport;
      config.command = preset.command;
      config.args = preset.args;
      auto locked = state().db.lock();
      ASSERT_TRUE(mcp_servers::insert_mcp_server_row(locked.conn(), config, true));
    }
  }
  // Every connection attempt gets the same session object, so a test can keep its own pointer and
  // look at what the conversion did. Call it before the conversion is dispatched.
  void use_session(std::shared_ptr<attachments::MarkitdownSession> session) {
    ASSERT_TRUE(app_->state().manage(MarkitdownConnectorState{
        [session](std::stop_token) -> Result<std::shared_ptr<attachments::MarkitdownSession>> { return session; }}));
  }

  // The name goes into the header unchanged, so callers pass it already percent-encoded. Without
  // an id the header is left out entirely, which is different from sending an empty one.
  static shell::CommandRequest convert_request(const std::string& name, std::string body,
                                               const std::optional<std::string>& id = kId) {
    shell::CommandRequest r = request("convert_agent_attachment", "{}");
    r.raw = true;
    r.body = std::move(body);
    r.headers["x-attachment-name"] = name;
    if (id) r.headers["x-attachment-conversion-id"] = *id;
    return r;
  }
  // Waits for the answer, so it suits conversions that end by themselves. A test that must act
  // while one is running dispatches convert_request on its own.
  Answer convert(const std::string& name, std::string body, const std::optional<std::string>& id = kId) {
    Answers answers;
    EXPECT_TRUE(dispatch_command(*app_, convert_request(name, std::move(body), id), answers.sink()));
    return answers.wait_first();
  }
  Answer begin(const std::string& id = kId) { return call("begin_agent_attachment", json{{"conversionId", id}}.dump()); }
  // Parses the error payload even if the answer was unexpectedly ok; the EXPECT then marks the
  // test as failed without stopping it.
  static json failure(const Answer& answer) {
    EXPECT_FALSE(answer.ok) << answer.json;
    return json::parse(answer.json);
  }

  attachments::AttachmentConversions conversions_;
};

TEST_F(AttachmentCommands, ATextFileComesBackWithoutItsByteOrderMark) {
  ASSERT_TRUE(begin().ok);
  // The name covers two things at once: %20 must be decoded and the upper-case extension still
  // taken as text. Only the three mark bytes EF BB BF are dropped; the leading spaces and the last
  // newline stay.
  const Answer converted = convert("notes%20v2.TXT", "\xEF\xBB\xBF  第一行\n第二行\n");
  ASSERT_TRUE(converted.ok) << converted.json;
  EXPECT_EQ(json::parse(converted.json), "  第一行\n第二行\n");
  EXPECT_EQ(conversions_.count(), 0u) << "the slot ends with its conversion";
}

TEST_F(AttachmentCommands, AConversionWithoutIdRegistersItselfAndLeavesNothing) {
  // nullopt leaves out the id header, and there was no begin before it, so the command has to make
  // and remove a slot by itself.
  const Answer converted = convert("readme.md", "# Title", std::nullopt);
  ASSERT_TRUE(converted.ok) << converted.json;
  EXPECT_EQ(json::parse(converted.json), "# Title");
  EXPECT_EQ(conversions_.count(), 0u);
}

// A slot is keyed by window label and id together, so the same id is refused twice in one window
// but accepted in another.
TEST_F(AttachmentCommands, AnIdIsRegisteredOncePerWindow) {
  ASSERT_TRUE(begin().ok);
  EXPECT_EQ(failure(begin()), json({{"code", "conversion_failed"}, {"message", "冲突: 附件转换标识已使用。"}}));
  shell::CommandRequest other = request("begin_agent_attachment", json{{"conversionId", kId}}.dump());
  other.window_label = "second";
  Answers answers;
  ASSERT_TRUE(dispatch_command(*app_, other, answers.sink()));
  EXPECT_TRUE(answers.wait_first().ok) << "another window's slot";
  EXPECT_EQ(failure(begin("not-a-uuid")),
            json({{"code", "conversion_failed"}, {"message", "无效输入: 附件转换标识无效。"}}));
}

TEST_F(AttachmentCommands, AtMostSixtyFourSlotsWaitAndExpiredOnesMakeRoom) {
  // The time is shared with the clock callback and atomic, because commands may read it from
  // another thread while the test moves it forward.
  auto now = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::now());
  conversions_.set_clock_for_tests([now] { return now->load(); });
  // The fixed part has 24 characters and %012d adds 12, which makes 36 plus the terminator. For i
  // = 63 the id ends in 000000000063.
  char id[37];
  for (int i = 0; i < 64; ++i) {
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    ASSERT_TRUE(begin(id).ok) << i;
  }
  // This is the 65th slot, with an id not used before, so the refusal comes from the limit and not
  // from a duplicate.
  EXPECT_EQ(failure(begin()),
            json({{"code", "conversion_failed"}, {"message", "冲突: 等待转换的附件过多，请移除不需要的附件后重试。"}}));
  *now = now->load() + std::chrono::seconds(60);
  ASSERT_TRUE(begin().ok);
  // At exactly 60 seconds all 64 earlier slots have expired, and the begin above cleared them,
  // leaving its own.
  EXPECT_EQ(conversions_.count(), 1u);
  // A slot registered 60 seconds before its bytes arrive is gone.
  *now = now->load() + std::chrono::seconds(60);
  EXPECT_EQ(failure(convert("a.txt", "text")), json({{"code", "cancelled"}, {"message", "附件转换已取消。"}}));
}

TEST_F(AttachmentCommands, ACancelledSlotConvertsNothing) {
  ASSERT_TRUE(begin().ok);
  EXPECT_TRUE(call("cancel_agent_attachment", json{{"conversionId", kId}}.dump()).ok);
  // The bytes arrive after the cancel, as when the user removes an attachment during its upload;
  // the conversion must not register a new slot for them.
  EXPECT_EQ(failure(convert("a.txt", "text"))["code"], "cancelled");
  // Cancelling an id again is answered with null instead of an error, so the page need not know
  // whether there is still something to cancel.
  EXPECT_EQ(call("cancel_agent_attachment", json{{"conversionId", kId}}.dump()).json, "null");
}

TEST_F(AttachmentCommands, ASecondConversionOfTheSameIdIsRefusedWhileTheFirstRuns) {
  ASSERT_TRUE(begin().ok);
  // "main" has to equal the window label of the fixture's requests, or the claim and the commands
  // would speak of different slots.
  const attachments::ConversionKey key{"main", kId};
  // Claiming the slot directly puts it in the state of a running conversion without a session that
  // blocks. The claim is held to the end of the test, so the slot stays taken.
  auto running = conversions_.claim_conversion(key);
  ASSERT_TRUE(running);
  EXPECT_EQ(failure(convert("a.txt", "text")),
            json({{"code", "conversion_failed"}, {"message", "冲突: 此附件已提交转换。"}}));
  EXPECT_TRUE(call("cancel_agent_attachment", json{{"conversionId", kId}}.dump()).ok);
  EXPECT_TRUE(running->token().stop_requested()) << "cancelling a running conversion raises its token";
  EXPECT_EQ(conversions_.count(), 1u) << "the running conversion removes its own slot";
  // The id is checked for its form before any lookup, so a shortened one is an input error and not
  // an unknown slot.
  EXPECT_EQ(failure(call("cancel_agent_attachment", json{{"conversionId", "6F1C2A9E"}}.dump()))["message"],
            "无效输入: 附件转换标识无效。");
}

// One refused upload. The header is the encoded form as sent, and name becomes part of the test's
// name, so it must be unique and hold only letters, digits or underscores.
struct RefusedAttachment {
  const char* name;
  std::string header;
  std::string body;
  const char* message;
};

class AttachmentRefusals : public AttachmentCommands, public ::testing::WithParamInterface<RefusedAttachment> {};

// Compares code and message together, so a file refused for another reason than the expected one
// fails the case.
TEST_P(AttachmentRefusals, RefusesTheFile) {
  ASSERT_TRUE(begin().ok);
  EXPECT_EQ(failure(convert(GetParam().header, GetParam().body)),
            json({{"code", "conversion_failed"}, {"message", GetParam().message}}));
}

// The cases also fix the order of the checks. %5C decodes to a backslash, which would make the
// name a path. TooLong has 252 + 4 = 256 characters, one over the limit. "a." with an empty body
// breaks two rules, and the name's message wins. Blank has bytes, so it passes the check for an
// empty file and fails only once its text is looked at.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttachmentRefusals,
    ::testing::Values(
        RefusedAttachment{"Backslash", "a%5Cb.txt", "x",
                          "无效输入: 附件名称无效。请选择单个普通文件，或重命名后重试（文件名最多 255 个字符）。"},
        RefusedAttachment{"DeviceName", "CON.txt", "x",
                          "无效输入: 附件名称无效。请选择单个普通文件，或重命名后重试（文件名最多 255 个字符）。"},
        RefusedAttachment{"TooLong", std::string(252, 'a') + ".txt", "x",
                          "无效输入: 附件名称无效。请选择单个普通文件，或重命名后重试（文件名最多 255 个字符）。"},
        RefusedAttachment{"UnusableNameBeforeEmpty", "a.", "",
                          "无效输入: 附件名称无效。请选择单个普通文件，或重命名后重试（文件名最多 255 个字符）。"},
        RefusedAttachment{"BadEncoding", "a%zz.txt", "x",
                          "无效输入: 附件文件名编码无效，请重新选择文件（文件名需使用 encodeURIComponent 编码）。"},
        RefusedAttachment{"Empty", "a.txt", "", "无效输入: 附件为空，请选择包含内容的文件。"},
        RefusedAttachment{"Blank", "a.md", " \n\t\n", "无效输入: 附件未提取到文本，请选择含可读取文字的文件后重试。"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AttachmentCommands, ANameOfExactly255CharactersIsAccepted) {
  ASSERT_TRUE(begin().ok);
  // 251 letters plus the 4 of ".txt" make 255, the largest accepted length; the TooLong case above
  // is one more.
  EXPECT_TRUE(convert(std::string(251, 'a') + ".txt", "x").ok);
}

TEST_F(AttachmentCommands, AJsonBodyIsRefusedBeforeTheName) {
  ASSERT_TRUE(begin().ok);
  // The name has a broken escape and the body is empty, so the request would fail those checks
  // too; the message shows that the kind of body is looked at first.
  shell::CommandRequest r = convert_request("bad%zz", "");
  r.raw = false;
  r.args_json = "{}";
  Answers answers;
  ASSERT_TRUE(dispatch_command(*app_, r, answers.sink()));
  EXPECT_EQ(failure(answers.wait_first())["message"], "无效输入: 请通过二进制附件上传接口传入文件内容（ArrayBuffer）。");
}

TEST_F(AttachmentCommands, AServerWithoutTheToolIsReported) {
  add_markitdown_preset();
  // The connection itself succeeds here, so the refusal comes only from the missing tool.
  use_session(std::make_shared<WaitingSession>(false));
  ASSERT_TRUE(begin().ok);
  EXPECT_EQ(failure(convert("report.docx", "PK\x03\x04 docx")),
            json({{"code", "conversion_failed"},
                  {"message",
                   "不支持: MarkItDown MCP 未提供 convert_to_markdown。请在「设置 → 工具」中检查内置预设并重新启动。"}}));
}

// Walks through the states of the preset row in turn: missing, present but unconfirmed, and
// changed to another transport. A refused conversion uses up its slot, so the same id can be
// registered again before each step.
TEST_F(AttachmentCommands, AnUnconfirmedServerAsksForConsentAndAMissingOneIsNamed) {
  ASSERT_TRUE(begin().ok);
  EXPECT_EQ(failure(convert("report.docx", "PK")),
            json({{"code", "conversion_failed"},
                  {"message", "未找到: 缺少内置 MarkItDown MCP，请重启应用恢复预设后，在「设置 → 工具」中启动它。"}}));
  add_markitdown_preset();
  ASSERT_TRUE(begin().ok);
  // A text file that is not UTF-8 goes to MarkItDown as well.
  EXPECT_EQ(
      failure(convert("legacy.txt", "caf\xE9")),
      json(
          {{"code", "consent_required"},
           {"message",
            "此 MarkItDown MCP 配置需要启动授权。请确认 stdio 进程使用当前用户的系统权限，或前往「设置 → 工具」启动它。"}}));
  ASSERT_TRUE(begin().ok);
  {
    // The scope releases the database before the conversion reads the changed row.
    auto locked = state().db.lock();
    ASSERT_TRUE(locked->execute("UPDATE mcp_servers SET transport='streamable_http' WHERE id='markitdown'"));
  }
  EXPECT_EQ(failure(convert("report.docx", "PK"))["message"],
            "无效输入: 聊天附件需要内置的 stdio MarkItDown MCP。请在「设置 → 工具」中恢复该预设并启动。");
}

TEST_F(AttachmentCommands, CancellingDuringTheConversionRemovesTheTemporaryFile) {
  add_markitdown_preset();
  auto session = std::make_shared<WaitingSession>(true);
  // Taken before the dispatch, so the test holds the future by the time the session reports the
  // URL.
  auto called = session->called.get_future();
  use_session(session);
  ASSERT_TRUE(begin().ok);
  Answers answers;
  // Dispatched without waiting: the answer comes only after the cancel below, so convert() would
  // block forever here.
  ASSERT_TRUE(dispatch_command(*app_, convert_request("report.docx", "PK\x03\x04 document"), answers.sink()));

  // Returns once the session has been called and is waiting, so the file is complete and stays in
  // place during the checks that follow.
  const std::string uri = called.get();
  ASSERT_TRUE(uri.starts_with("file:///")) << uri;
  const fs::path temp = uri.substr(std::string("file://").size());
  // 15 is the length of "vlm-attachment-"; what follows it in the name is not checked.
  EXPECT_EQ(temp.filename().string().substr(0, 15), "vlm-attachment-");
  EXPECT_EQ(temp.extension(), ".docx");
  EXPECT_EQ(vlm::testing::read_file(temp), "PK\x03\x04 document");

  EXPECT_TRUE(call("cancel_agent_attachment", json{{"conversionId", kId}}.dump()).ok);
  // The answer must come after the clean-up: as soon as it is here, the file and the slot are
  // expected to be gone.
  EXPECT_EQ(failure(answers.wait_first()), json({{"code", "cancelled"}, {"message", "附件转换已取消。"}}));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(conversions_.count(), 0u);
}

TEST_F(AttachmentCommands, AConvertedDocumentComesBackAndItsTemporaryFileIsGone) {
  add_markitdown_preset();
  auto session = std::make_shared<ReplyingSession>();
  use_session(session);
  // Three suffixes: "docx" is kept, "do-cx" is dropped for its hyphen, and the last is dropped for
  // its length of 17 letters. The document is converted in all three cases, so an odd extension
  // costs only the suffix.
  for (const char* text : {"report.docx", "report.do-cx", "report.abcdefghijklmnopq"}) {
    const std::string name = text;
    ASSERT_TRUE(begin().ok);
    const Answer converted = convert(name, "PK\x03\x04 " + name);
    ASSERT_TRUE(converted.ok) << name << ": " << converted.json;
    EXPECT_EQ(json::parse(converted.json), "# Report\n\nbody");
    // The session read this during the call, which proves that the bytes reached the temporary
    // file unchanged although it no longer exists now.
    EXPECT_EQ(session->content, "PK\x03\x04 " + name);
    const fs::path temp = session->uri.substr(std::string("file://").size());
    // Only a short extension of letters and digits is kept as the temporary file's suffix.
    EXPECT_EQ(temp.extension(), name == "report.docx" ? ".docx" : "") << name;
    EXPECT_FALSE(fs::exists(temp)) << name;
  }
}

// The MarkItDown road over the live MCP connections of the start-up: the "markitdown" row runs
// the SDK fixture over stdio, confirmed by the user as in the tools settings.
class MarkitdownOverMcp : public AttachmentCommands {
 protected:
  void SetUp() override {
    AttachmentCommands::SetUp();
    // Sets the limit to 1 GiB for these tests. It is set outside the app object, so TearDown has
    // to clear it or later tests would run with it.
    mcp::set_mcp_memory_limit_for_tests(1ULL << 30);
  }
  // Closes the connection while the app that holds the connections still exists; the base TearDown
  // therefore comes last.
  void TearDown() override {
    if (const auto* connections = app_->try_state<mcp::McpConnections>()) {
      EXPECT_TRUE(mcp::close_mcp_connection(*connections, "markitdown"));
    }
    mcp::set_mcp_memory_limit_for_tests(std::nullopt);
    AttachmentCommands::TearDown();
  }
  // The row takes the id that SetUp deleted, so the insert does not collide with the seeded
  // preset. The mode chooses how the fixture server behaves, and the spawn log lets spawned()
  // count its starts.
  records::ServerConfig add_fixture_server(const std::string& mode) {
    records::ServerConfig config = records::new_stdio_server_config(
        "markitdown", "MarkItDown", vlm::testing::node_program(),
        {vlm::testing::fixture_script(), "stdio", "--mode", mode, "--spawn-log", (dir_.path() / "spawned.txt").string()});
    config.enabled = true;
    config.builtin = true;
    auto locked = state().db.lock();
    EXPECT_TRUE(mcp_servers::insert_mcp_server_row(locked.conn(), config, true));
    return config;
  }
  // Connects as the user would from the settings and leaves two things behind: a live connection
  // and a stored confirmation. It needs the same config that was written to the row.
  void confirm(const records::ServerConfig& config) {
    const auto* connections = app_->try_state<mcp::McpConnections>();
    ASSERT_NE(connections, nullptr);
    auto ready = mcp::connect_mcp_server(*connections, config, mcp::StartMode::User, true);
    ASSERT_TRUE(ready) << ready.error().display();
  }
  // Counts the lines of the spawn log, one for each started server. If no server ever ran, the
  // file cannot be opened, the loop ends at once and the result is 0.
  std::size_t spawned() const {
    std::ifstream in(dir_.path() / "spawned.txt");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
};

TEST_F(MarkitdownOverMcp, ADocxIsConvertedByTheConfirmedServer) {
  confirm(add_fixture_server("markitdown"));
  const std::string docx = "PK\x03\x04 a small docx";
  // The second round shows that a finished conversion leaves the connection open for the next one.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(begin().ok);
    const Answer converted = convert("report.docx", docx);
    ASSERT_TRUE(converted.ok) << converted.json;
    // The server names the temporary file it read and its size.
    const std::string text = json::parse(converted.json).get<std::string>();
    EXPECT_TRUE(text.starts_with("# vlm-attachment-")) << text;
    // The content is 17 bytes long, so the text has to end in "17 bytes"; a cut or altered
    // temporary file would give another number.
    EXPECT_TRUE(text.ends_with(".docx\n\n" + std::to_string(docx.size()) + " bytes")) << text;
  }
  // Both conversions used the user's connection.
  EXPECT_EQ(spawned(), 1U);

  // Without a live connection the stored confirmation starts the server again.
  ASSERT_TRUE(mcp::close_mcp_connection(*app_->try_state<mcp::McpConnections>(), "markitdown"));
  ASSERT_TRUE(begin().ok);
  const Answer restarted = convert("report.docx", docx);
  ASSERT_TRUE(restarted.ok) << restarted.json;
  // One start from the confirmation and one from the conversion after the close; no new consent
  // was asked for in between.
  EXPECT_EQ(spawned(), 2U);
}

TEST_F(MarkitdownOverMcp, AServerWithoutConvertToMarkdownIsReported) {
  confirm(add_fixture_server("plain"));
  ASSERT_TRUE(begin().ok);
  EXPECT_EQ(failure(convert("report.docx", "PK\x03\x04 docx")),
            json({{"code", "conversion_failed"},
                  {"message",
                   "不支持: MarkItDown MCP 未提供 convert_to_markdown。请在「设置 → 工具」中检查内置预设并重新启动。"}}));
}

TEST_F(MarkitdownOverMcp, AnUnconfirmedServerAsksForConsentAndStartsNothing) {
  // The row is written but confirm is left out, so there is neither a connection nor a stored
  // confirmation.
  add_fixture_server("markitdown");
  ASSERT_TRUE(begin().ok);
  EXPECT_EQ(failure(convert("report.docx", "PK"))["code"], "consent_required");
  // The refusal has to come before the process is started, not after it; an empty log proves that.
  EXPECT_EQ(spawned(), 0U);
}

// Tests the text extraction alone, without an app or a server.
TEST(ExtractMarkitdownText, JoinsTheTextItemsWithABlankLine) {
  const json result = {
      {"content",
       {{{"type", "text"}, {"text", "# One"}}, {{"type", "image"}, {"data", "AAAA"}}, {{"type", "text"}, {"text", "Two"}}}},
      {"isError", false}};
  // The image between the two texts is skipped and leaves no extra gap.
  EXPECT_EQ(attachments::extract_markitdown_text(result).value(), "# One\n\nTwo");
  // A result marked as an error gets the message about the file itself, even though its content is
  // empty as well.
  auto refused = attachments::extract_markitdown_text({{"content", json::array()}, {"isError", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "MarkItDown 未能转换此文件。请检查文件格式、是否损坏或加密，再重新选择附件。");
  // Text of spaces only counts as no text, so this result is refused although it is not marked as
  // an error.
  EXPECT_FALSE(attachments::extract_markitdown_text({{"content", {{{"type", "text"}, {"text", "  "}}}}}));
}

}  // namespace
}  // namespace vlm::app::testing
