/*
 * Pins down the exact texts that application errors and native messages produce. A table of errors
 * passes through the display string and the reply object, each compared character for character,
 * so a change in prefix, key, member order or escaping shows up as a failure. Further tests look
 * up catalogue messages directly, walk the embedded catalogue as JSON to check its languages and
 * placeholders, and check the debug form. The last group checks the error builders, which wrap
 * fixed texts or another error's display. The tests share no mutable state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "core/error/app_error.hpp"

namespace vlm {
namespace {

// One row of the table. The name becomes the last part of the test's name, so it must be unique
// among the rows and hold only characters googletest accepts there.
struct KindCase {
  std::string name;
  AppError error;
  std::string display;
  std::string object;  // the error object a failed command answers
};

// Holds no state of its own; it only ties the table of cases to the test body below.
class ErrorObject : public ::testing::TestWithParam<KindCase> {};

// Both functions get the same error, and the reply object is compared as text rather than parsed.
// Compact form and the order key, args, message are therefore part of what is checked.
TEST_P(ErrorObject, DisplayAndReplyObjectMatch) {
  const auto& c = GetParam();
  EXPECT_EQ(display_app_error(c.error), c.display);
  EXPECT_EQ(app_error_to_display_string(c.error), c.object);
}

// The usual row puts the detail in twice: io("boom") gives args {"detail":"boom"} and a message
// with the kind's prefix before it. Cancelled has no detail, so its args are empty. Other and
// ContextLength have no prefix and share the key error.raw, with the text in the message alone. An
// upgraded text changes its key and loses the detail argument, but the message keeps the prefix of
// the kind it was raised under.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, ErrorObject,
    ::testing::Values(
        KindCase{"Db", AppError::db("disk I/O error"), "数据库错误: disk I/O error",
                 R"({"key":"error.db","args":{"detail":"disk I/O error"},"message":"数据库错误: disk I/O error"})"},
        KindCase{"Io", AppError::io("boom"), "IO 错误: boom",
                 R"({"key":"error.io","args":{"detail":"boom"},"message":"IO 错误: boom"})"},
        KindCase{"Net", AppError::net("timed out"), "网络错误: timed out",
                 R"({"key":"error.net","args":{"detail":"timed out"},"message":"网络错误: timed out"})"},
        KindCase{"Json", AppError::json("x"), "序列化错误: x",
                 R"({"key":"error.json","args":{"detail":"x"},"message":"序列化错误: x"})"},
        KindCase{"DownloadDns", AppError::download_dns("x"), "下载 DNS 解析失败: x",
                 R"({"key":"error.download_dns","args":{"detail":"x"},"message":"下载 DNS 解析失败: x"})"},
        KindCase{"PathEscape", AppError::path_escape("x"), "路径越界: x",
                 R"({"key":"error.path_escape","args":{"detail":"x"},"message":"路径越界: x"})"},
        KindCase{"UnsafeArchive", AppError::unsafe_archive("x"), "不安全归档: x",
                 R"({"key":"error.unsafe_archive","args":{"detail":"x"},"message":"不安全归档: x"})"},
        KindCase{"NotFound", AppError::not_found("x"), "未找到: x",
                 R"({"key":"error.not_found","args":{"detail":"x"},"message":"未找到: x"})"},
        KindCase{"Invalid", AppError::invalid("bad"), "无效输入: bad",
                 R"({"key":"error.invalid","args":{"detail":"bad"},"message":"无效输入: bad"})"},
        KindCase{"Denied", AppError::denied("x"), "权限被拒绝: x",
                 R"({"key":"error.denied","args":{"detail":"x"},"message":"权限被拒绝: x"})"},
        KindCase{"Conflict", AppError::conflict("x"), "冲突: x",
                 R"({"key":"error.conflict","args":{"detail":"x"},"message":"冲突: x"})"},
        KindCase{"Unsupported", AppError::unsupported("x"), "不支持: x",
                 R"({"key":"error.unsupported","args":{"detail":"x"},"message":"不支持: x"})"},
        KindCase{"Cancelled", AppError::cancelled(), "已取消", R"({"key":"error.cancelled","args":{},"message":"已取消"})"},
        KindCase{"ContextLength", AppError::context_length("too long"), "too long",
                 R"({"key":"error.raw","args":{},"message":"too long"})"},
        KindCase{"Other", AppError::other("plain"), "plain", R"({"key":"error.raw","args":{},"message":"plain"})"},
        KindCase{
            "PresentedWithArgument",
            AppError::presented(localize_native_message("scan.foreign_layout", {{"platform", "linux"}})),
            "标记显示 linux 布局；尚未确认当前主机的运行环境",
            R"({"key":"scan.foreign_layout","args":{"platform":"linux"},"message":"标记显示 linux 布局；尚未确认当前主机的运行环境"})"},
        // Catalogue texts raised under their legacy kind come back under their own key.
        KindCase{
            "InvalidGameNameUpgradesToItsKey", AppError::invalid("游戏名称去除首尾空白后不能为空，且不能含有控制字符"),
            "无效输入: 游戏名称去除首尾空白后不能为空，且不能含有控制字符",
            R"({"key":"game.name_invalid","args":{},"message":"无效输入: 游戏名称去除首尾空白后不能为空，且不能含有控制字符"})"},
        KindCase{"InvalidLocaleUpgradesToItsKey", AppError::invalid("不支持此应用语言，请从语言列表中选择"),
                 "无效输入: 不支持此应用语言，请从语言列表中选择",
                 R"({"key":"locale.unsupported","args":{},"message":"无效输入: 不支持此应用语言，请从语言列表中选择"})"},
        KindCase{
            "OtherExecutableUnsetUpgradesToItsKey", AppError::other("尚未设置启动方式，请在“编辑”中选择游戏可执行文件"),
            "尚未设置启动方式，请在“编辑”中选择游戏可执行文件",
            R"({"key":"game.executable_unset","args":{},"message":"尚未设置启动方式，请在“编辑”中选择游戏可执行文件"})"},
        // The same text under another kind, or with a trailing blank, is not upgraded.
        KindCase{
            "CatalogueTextUnderOtherKindStays", AppError::denied("请先为游戏确认适配包"), "权限被拒绝: 请先为游戏确认适配包",
            R"({"key":"error.denied","args":{"detail":"请先为游戏确认适配包"},"message":"权限被拒绝: 请先为游戏确认适配包"})"},
        KindCase{
            "CatalogueTextWithTrailingBlankStays", AppError::invalid("游戏名称去除首尾空白后不能为空，且不能含有控制字符 "),
            "无效输入: 游戏名称去除首尾空白后不能为空，且不能含有控制字符 ",
            R"({"key":"error.invalid","args":{"detail":"游戏名称去除首尾空白后不能为空，且不能含有控制字符 "},"message":"无效输入: 游戏名称去除首尾空白后不能为空，且不能含有控制字符 "})"},
        // ContextLength never upgrades, even with a catalogue text.
        KindCase{"ContextLengthNeverUpgrades", AppError::context_length("尚未设置启动方式，请在“编辑”中选择游戏可执行文件"),
                 "尚未设置启动方式，请在“编辑”中选择游戏可执行文件",
                 R"({"key":"error.raw","args":{},"message":"尚未设置启动方式，请在“编辑”中选择游戏可执行文件"})"},
        // A detail holding a placeholder stays verbatim; quotes and control characters are escaped.
        KindCase{"PlaceholderQuotesAndNewlineInDetail", AppError::invalid("{detail} \"q\"\n"), "无效输入: {detail} \"q\"\n",
                 R"({"key":"error.invalid","args":{"detail":"{detail} \"q\"\n"},"message":"无效输入: {detail} \"q\"\n"})"}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return info.param.name; });

// Looking up by key alone fills nothing in: {platform} stays in the message for a caller to see or
// replace.
TEST(NativeMessage, KeyWithoutArgumentsKeepsPlaceholders) {
  const auto m = localize_native_message_key("scan.foreign_layout");
  EXPECT_EQ(m.key, "scan.foreign_layout");
  EXPECT_TRUE(m.args.empty());
  EXPECT_EQ(m.message, "标记显示 {platform} 布局；尚未确认当前主机的运行环境");
}

// Filling is a single pass. The second detail wins, and its value "{detail}}" goes in as it
// stands; scanning the result again would find {detail} inside the inserted text and replace it
// once more.
TEST(NativeMessage, LaterArgumentReplacesEarlierAndValuesAreNotRescanned) {
  const auto m = localize_native_message("error.invalid", {{"detail", "first"}, {"detail", "{detail}}"}});
  EXPECT_EQ(m.args.at("detail"), "{detail}}");
  EXPECT_EQ(m.message, "无效输入: {detail}}");
}

// The message "custom" and the additional argument must survive, which shows that a presented
// message is passed through and not rebuilt from its key.
TEST(NativeMessage, PresentedMessageIsReturnedUnchanged) {
  NativeMessage m{"game.launch_failed", {{"detail", "x"}, {"extra", "y"}}, "custom"};
  EXPECT_EQ(app_error_to_native_message(AppError::presented(m)), m);
}

// An unknown key ends the process instead of returning an error. The second argument is a pattern
// looked for in what the dying process writes to stderr.
TEST(NativeMessageDeathTest, UnknownKeyIsADefect) {
  EXPECT_DEATH(localize_native_message_key("no.such.key"), "known native message key");
}

TEST(MessageCatalog, HasTheSixtyFiveKeysInTenLanguagesWithMatchingPlaceholders) {
  // The ordered type keeps members as they stand in the text. The plain json type would sort them,
  // and the comparison with the language list below would then fail.
  const auto doc = nlohmann::ordered_json::parse(native_message_catalog_text());
  ASSERT_EQ(doc.size(), 65u);
  const std::vector<std::string> languages = {"zh-CN", "en", "ja", "ko", "de", "fr", "es", "pt-BR", "ru", "it"};
  int legacy = 0;
  // Collects the names with their braces, such as "{platform}". Being a set, it lets a translation
  // move or repeat a placeholder, but not drop, add or rename one.
  auto placeholders = [](const std::string& text) {
    std::set<std::string> names;
    for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
      names.insert(text.substr(open, text.find('}', open) - open + 1));
    }
    return names;
  };
  for (const auto& [key, entry] : doc.items()) {
    std::vector<std::string> members;
    for (const auto& [lang, _] : entry.items()) members.push_back(lang);
    if (entry.contains("legacy")) {
      ++legacy;
      // Removes the last member on the assumption that it is "legacy". If "legacy" stood anywhere
      // else, a language would be dropped instead and the comparison below would fail, so its
      // place at the end is checked too.
      members.pop_back();
    }
    EXPECT_EQ(members, languages) << key;
    // English serves as the reference for the placeholders of the other languages.
    const auto expected = placeholders(entry["en"].get<std::string>());
    for (const auto& lang : languages)
      EXPECT_EQ(placeholders(entry[lang].get<std::string>()), expected) << key << " " << lang;
  }
  EXPECT_EQ(legacy, 28);
  // Pins both ends of the key list, so putting an entry before the first or after the last one
  // needs a change here as well as in the counts.
  EXPECT_EQ(native_message_catalog_keys().front(), "error.db");
  EXPECT_EQ(native_message_catalog_keys().back(), "settings.duplicate_models");
}

// The payload is quoted and escaped, so a"b appears as "a\"b" in parentheses after the kind. A
// kind without a payload is the bare name, with no parentheses.
TEST(AppErrorDebug, NamesTheKindAndQuotesThePayload) {
  EXPECT_EQ(AppError::invalid("a\"b").debug(), "Invalid(\"a\\\"b\")");
  EXPECT_EQ(AppError::cancelled().debug(), "Cancelled");
}

}  // namespace
}  // namespace vlm

#include "core/error/builders.hpp"

namespace vlm {
namespace {

TEST(ErrorBuilders, CarryTheirFixedKindsAndTexts) {
  EXPECT_EQ(web_archive_name_error(), AppError::invalid("网页归档文件名必须是 UTF-8"));
  EXPECT_EQ(mcp_http_client_error(), AppError::other("Cannot initialize MCP HTTP client"));
  EXPECT_EQ(invalid_from_display(AppError::not_found("x")).kind(), ErrorKind::Invalid);
  // The whole display, prefix included, becomes the new error's text: not_found("x") displays as
  // "未找到: x", and that string is what the Invalid error carries.
  EXPECT_EQ(invalid_from_display(AppError::not_found("x")).text(), AppError::not_found("x").display());
  // The builder is handed over as a function and supplies the error when the optional is empty.
  // The int is spelt out because nullopt says nothing about the value type.
  auto busy = value_or_error<int>(std::nullopt, mcp_session_busy_error);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), AppError::conflict("This MCP session already has a running tool"));
  // With a value present, the 3 comes back and the builder's error plays no part in the result.
  EXPECT_EQ(value_or_error<int>(3, desktop_mcp_call_limit_error).value(), 3);
  EXPECT_EQ(desktop_mcp_call_limit_error(), AppError::conflict("Desktop MCP call limit reached"));
}

}  // namespace
}  // namespace vlm
