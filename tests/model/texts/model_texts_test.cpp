// Texts the model writes for people outside a conversation: the rules of public texts, the
// introduction's reply reading and its exchange with the chat-completions fake, and the
// organiser's reply.
#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "fakes/chat_completions_fake.hpp"
#include "model/texts/model_texts.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::agent {
namespace {

using vlm::testing::ChatCompletionsFake;

// Checks the texts a model writes, from single rules up to a full exchange. The first cases test
// the plain-text rule, the listing rules and the tag keys; the parser tests then feed whole
// replies to the introduction reader, which adds the adapter's game name and applies those listing
// rules. The exchange tests queue a reply in a local fake server, run the generator against it and
// inspect the recorded requests. The organiser's reply has its own parser and its own streaming
// limits, tested at the end.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---- the plain-text rule ----

struct PlainTextCase {
  std::string name;
  std::string text;
  // The expected verdict, not a property of the text that something else computes.
  bool plain;
};

class PlainPublicationText : public ::testing::TestWithParam<PlainTextCase> {};

TEST_P(PlainPublicationText, DecidesAsTheRuleSays) {
  EXPECT_EQ(is_plain_publication_text(GetParam().text), GetParam().plain) << GetParam().text;
}

// Several cases come in pairs around one rule. A dot makes a domain when a word of letters
// follows, so "example.com" is refused, while the digits in "1.25" and the single letter in "v1.x"
// pass. An ampersand is refused only as part of a character reference. The ideographic space
// counts as outer white space just like the ASCII one.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainPublicationText,
    ::testing::Values(
        PlainTextCase{"AsciiWords", "Better Inventory 2", true},
        PlainTextCase{"ChineseWithFullWidthPunctuation", "更好的背包：整理、搜索！（第二版）《说明》…", true},
        PlainTextCase{"SuperscriptTwoIsNumeric", "Area²", true}, PlainTextCase{"Empty", "", false},
        PlainTextCase{"LeadingSpace", " Title", false}, PlainTextCase{"TrailingIdeographicSpace", "标题\u3000", false},
        PlainTextCase{"Tab", "a\tb", false}, PlainTextCase{"LineBreak", "a\nb", false}, PlainTextCase{"Slash", "a/b", false},
        PlainTextCase{"Underscore", "a_b", false}, PlainTextCase{"DomainLikeWord", "see example.com now", false},
        PlainTextCase{"DomainInUpperCase", "EXAMPLE.COM", false}, PlainTextCase{"UrlScheme", "javascript:alert", false},
        PlainTextCase{"SchemeInMixedCase", "Mailto:me", false},
        PlainTextCase{"CharacterReference", "Tom &amp; Jerry", false}, PlainTextCase{"AmpersandAlone", "Tom & Jerry", true},
        PlainTextCase{"VersionNumberIsNoDomain", "Version 1.25", true},
        PlainTextCase{"OneLetterAfterDotIsNoDomain", "v1.x", true}),
    [](const auto& info) { return info.param.name; });

// ---- the listing rules ----

records::PublicationListing valid_listing() {
  // A listing that passes each rule. The cases change one field of it, so a refusal can be traced
  // to that field. The first tag is the full game name, which has its own length allowance.
  return records::PublicationListing{.title = "Better Inventory",
                                     .summary = "整理背包的界面改进",
                                     .description = "## 功能\n\n- 排序\n- 搜索",
                                     .tags = {"Stardew Valley", "界面", "物品管理"}};
}

struct ListingCase {
  std::string name;
  // Edits the copy that the test has just built, so no case sees another's change.
  std::function<void(records::PublicationListing&)> change;
  std::optional<std::string> error;  // none: accepted
};

class PublicationTexts : public ::testing::TestWithParam<ListingCase> {};

// Errors are compared whole, kind and text, so a listing refused by the wrong rule fails as well.
TEST_P(PublicationTexts, AreAcceptedOrRefusedWithTheFirstFailingRule) {
  auto listing = valid_listing();
  GetParam().change(listing);
  auto ok = validate_publication_texts(listing);
  if (!GetParam().error) {
    EXPECT_TRUE(ok) << ok.error().display();
  } else {
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(), AppError::invalid(*GetParam().error));
  }
}

// The units differ between the fields: the title is limited in UTF-8 bytes, the summary and the
// tags in characters. A summary of 1024 Chinese characters is 3072 bytes long and still passes.
const std::string kTitleText = "发布标题须为非空单行纯文本，最多 256 个 UTF-8 字节";
const std::string kSummaryText = "发布摘要须为非空单行纯文本，最多 1024 个字符";
const std::string kDescriptionText = "发布介绍不能为空，也不能包含保留的发布标记或不可见控制字符";
const std::string kTagsText = "发布标签最多 8 个且不能重复，除完整游戏名称外每个最多 32 个字符";

// Limits are tested on both sides: 256 and 257 bytes, 1024 and 1025 characters, 32 and 33
// characters. The 200-character value passes because it stands in tags[0], the game name's place;
// 33 characters in tags[1] are too many. A description may hold line breaks and tabs, but no
// escape character and no direction override.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublicationTexts,
    ::testing::Values(
        ListingCase{"Valid", [](auto&) {}, std::nullopt},
        ListingCase{"TitleOf256Bytes", [](auto& l) { l.title = repeat("a", 256); }, std::nullopt},
        ListingCase{"TitleOf257Bytes", [](auto& l) { l.title = repeat("a", 257); }, kTitleText},
        ListingCase{"TitleWithDomain", [](auto& l) { l.title = "mods.example"; }, kTitleText},
        ListingCase{"SummaryOf1024ChineseCharacters", [](auto& l) { l.summary = repeat("字", 1024); }, std::nullopt},
        ListingCase{"SummaryOf1025Characters", [](auto& l) { l.summary = repeat("字", 1025); }, kSummaryText},
        ListingCase{"DescriptionWithLineBreaks", [](auto& l) { l.description = "a\r\nb\tc"; }, std::nullopt},
        ListingCase{"BlankDescription", [](auto& l) { l.description = " \n "; }, kDescriptionText},
        ListingCase{"DescriptionWithRightToLeftOverride", [](auto& l) { l.description = "abc\u202Edef"; }, kDescriptionText},
        ListingCase{"DescriptionWithDisplayMarker",
                    [](auto& l) { l.description = "x <!-- vlm-publication-display:v2 --> y"; }, kDescriptionText},
        ListingCase{"DescriptionWithEscapeCharacter", [](auto& l) { l.description = "a\x1b[0m"; }, kDescriptionText},
        ListingCase{"GameNameOf200Characters", [](auto& l) { l.tags[0] = repeat("a", 200); }, std::nullopt},
        ListingCase{"TagOf32Characters", [](auto& l) { l.tags[1] = repeat("标", 32); }, std::nullopt},
        ListingCase{"TagOf33Characters", [](auto& l) { l.tags[1] = repeat("b", 33); }, kTagsText},
        ListingCase{"TagsWithTheSameKey",
                    [](auto& l) {
                      // The last two tags differ in capitals and spacing only. Both reduce to the
                      // key "quality-of-life", so they count as duplicates.
                      l.tags = {"Game", "Quality of Life", "quality  OF life"};
                    },
                    kTagsText},
        ListingCase{"NoTags", [](auto& l) { l.tags.clear(); }, kTagsText},
        ListingCase{"NineTags", [](auto& l) { l.tags = {"g", "a", "b", "c", "d", "e", "f", "h", "i"}; }, kTagsText}),
    [](const auto& info) { return info.param.name; });

TEST(TagKeys, JoinAsciiLowerCasedWordsAndKeepOtherCapitals) {
  // Only ASCII letters are lowered: "ÄBC" becomes "Äbc" and keeps its first letter. The no-break
  // space separates words like an ordinary space, and outer spaces leave no empty words behind.
  EXPECT_EQ(lowercase_words("  ÄBC\u00A0ABC "), (std::vector<std::string>{"Äbc", "abc"}));
  // Six tags give three keys. Words are joined with a hyphen, so a tag typed with hyphens meets
  // the one typed with spaces; "UI" and "ui " fall together; a lone no-break space has no words
  // and gives the empty key.
  const std::vector<std::string> tags{"Quality of Life", "quality  of life", "QUALITY-of-life", "UI", "ui ", "\u00A0"};
  EXPECT_EQ(tag_key_set(tags), (std::set<std::string>{"quality-of-life", "ui", ""}));
}

TEST(GameNameLabel, MustBeAmongTheListingTags) {
  auto listing = valid_listing();
  // The given name is trimmed before it is looked up, and the trimmed form is returned.
  EXPECT_EQ(*game_name_label_for_publication(listing, "  Stardew Valley "), "Stardew Valley");
  auto missing = game_name_label_for_publication(listing, "Terraria");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::conflict("此预览缺少游戏名称标签，请重新预览后发布"));
  // This name is missing from the tags too. The Invalid kind, where "Terraria" got a conflict,
  // shows that the text rule is applied before the tags are searched.
  auto unusable = game_name_label_for_publication(listing, "game.example");
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().kind(), ErrorKind::Invalid);
}

// ---- reading the introduction ----

// An adapter with one of each fact the model is told about.
records::GameAdapter intro_adapter() {
  // The adjacent raw strings join into one JSON document. The adapter's name and its gameName
  // differ on purpose of the checks below: tags and facts must carry "Stardew Valley", without
  // "adapter".
  auto adapter = records::read_game_adapter(
      R"({"schemaVersion":1,"slug":"stardew-valley","name":"Stardew Valley adapter","version":"1.0.0",)"
      R"("platforms":["windows"],"markers":[],"installRoots":[{"id":"game","kind":"game","relativePath":".",)"
      R"("platforms":["windows"],"discoveryHints":[],"notes":""}],)"
      R"("modTypes":[{"id":"smapi","name":"SMAPI","root":"game","extensions":[],"notes":""}],)"
      R"("archiveRules":[{"modType":"smapi","layout":"mod_directory","sourcePrefix":null,"requiredFiles":[],"notes":""}],)"
      R"("mcpServers":[],"loadOrder":{"kind":"none","paths":[],"notes":""},)"
      R"("savePaths":[{"root":"game","path":"Saves","platforms":["windows"]}],"logPaths":[],"uninstallNotes":[],)"
      R"("sources":[],"gameName":"Stardew Valley"})");
  return vlm::testing::checked_value(std::move(adapter), "the adapter");
}

// The object is dumped with its keys in alphabetical order, so the description comes first and the
// title last, whatever order is written here.
std::string intro_reply(const std::vector<std::string>& tags) {
  return nlohmann::json{
      {"title", "星露谷适配"}, {"summary", "安装 SMAPI 模组"}, {"description", "## 说明\n适配包"}, {"tags", tags}}
      .dump();
}

TEST(ParsePublicationIntro, PutsTheGameNameFirstAndDropsItsDuplicateAndTagsPastSeven) {
  // Nine tags are refused by their number before anything is merged. The message is not the one
  // the listing rules give, so the count is checked on the raw reply.
  const std::vector<std::string> tags{"a", "  stardew   VALLEY ", "b", "c", "d", "e", "f", "g", "h"};
  auto nine = parse_publication_intro(intro_reply(tags), intro_adapter());
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error(), AppError::invalid("发布标签最多 8 个"));

  // Eight tags are the most a reply may bring. The second one matches the game name once case and
  // spacing are ignored and is dropped, which leaves seven; with the game name put in front the
  // listing has exactly eight.
  const std::vector<std::string> eight{"a", "stardew   VALLEY", "b", "c", "d", "e", "f", "g"};
  // White space around the object is accepted, unlike the code fence refused further down.
  auto listing = parse_publication_intro("  " + intro_reply(eight) + "\n", intro_adapter());
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_EQ(listing->tags, (std::vector<std::string>{"Stardew Valley", "a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(listing->title, "星露谷适配");
  EXPECT_FALSE(listing->cover_url);
}

struct IntroReplyCase {
  std::string name;
  std::string reply;
  std::string error;
};

class ParsePublicationIntroRefuses : public ::testing::TestWithParam<IntroReplyCase> {};

TEST_P(ParsePublicationIntroRefuses, WithItsText) {
  auto listing = parse_publication_intro(GetParam().reply, intro_adapter());
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), AppError::invalid(GetParam().error));
}

// Two messages for two stages: this one for a reply that is too large or does not begin as an
// object, the next one for a reply that gets further but fails as JSON or has the wrong members.
const std::string kBoundedText = "模型须返回一个有界的发布介绍 JSON 对象";
const std::string kReplyJsonText = "模型返回的发布介绍 JSON 无效，请检查文案字段";

// The oversized reply is 1048576 spaces and two braces, so 1048578 bytes. Text after the object
// passes the first stage and fails in the JSON reading. The last case is well-formed, and is
// refused by the listing rules with their own title message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParsePublicationIntroRefuses,
    ::testing::Values(IntroReplyCase{"CodeFence", "```json\n" + intro_reply({"a"}) + "\n```", kBoundedText},
                      IntroReplyCase{"OverOneMebibyte", "{" + repeat(" ", 1048576) + "}", kBoundedText},
                      IntroReplyCase{"FifthMember", R"({"title":"t","summary":"s","description":"d","tags":[],"cover":"x"})",
                                     kReplyJsonText},
                      IntroReplyCase{"MissingMember", R"({"title":"t","summary":"s","description":"d"})", kReplyJsonText},
                      IntroReplyCase{"TextAfterTheObject", intro_reply({"a"}) + " thanks", kReplyJsonText},
                      IntroReplyCase{"TitleFailsTheRule",
                                     R"({"title":"see x.io","summary":"s","description":"d","tags":[]})",
                                     "发布标题须为非空单行纯文本，最多 256 个 UTF-8 字节"}),
    [](const auto& info) { return info.param.name; });

TEST(ParsePublicationIntro, CarriesAPublicCoverAddressAndRefusesAnotherOne) {
  auto input = intro_adapter();
  input.cover_url = "https://images.example.org/cover.png";
  auto listing = parse_publication_intro(intro_reply({}), input);
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_EQ(listing->cover_url, input.cover_url);
  // Fails on two counts, the plain http scheme and the loopback host.
  input.cover_url = "http://127.0.0.1/cover.png";
  auto refused = parse_publication_intro(intro_reply({}), input);
  ASSERT_FALSE(refused);
  // The message names the manifest's field because the address comes from the adapter; a reply
  // that brings a cover member of its own is refused.
  EXPECT_EQ(refused.error(), AppError::invalid("适配清单的 coverUrl 不是有效的公网 HTTPS 图片地址"));
}

// ---- the introduction exchange ----

class GeneratePublicationIntro : public ::testing::Test {
 protected:
  // Runs one exchange against the fake with model "m". The endpoint goes in as a callback, which
  // lets other tests replace it with one that fails or throws. Capturing key by reference is
  // enough, as the result is returned from the same call.
  Result<records::PublicationListing> generate(const records::GameAdapter& input, std::optional<std::string> key = {}) {
    return generate_publication_intro(input,
                                      [&]() -> Result<ModelEndpoint> {
                                        return ModelEndpoint{fake_.base_url(), "m", key, std::nullopt};
                                      },
                                      {});
  }
  // Built anew for each test, so no queued reply or recorded request carries over to the next one.
  ChatCompletionsFake fake_;
};

TEST_F(GeneratePublicationIntro, SendsTheInstructionsAndTheFactsAndReadsTheStreamedReply) {
  const std::string reply = intro_reply({"SMAPI", "界面"});
  // Splits the reply in the middle of the object. Neither part is valid JSON alone, so the test
  // passes only if the streamed parts are joined before they are read.
  const auto cut = reply.find("\"summary\"");
  fake_.push(ChatCompletionsFake::text_reply({reply.substr(0, cut), reply.substr(cut)}));
  auto listing = generate(intro_adapter());
  ASSERT_TRUE(listing) << listing.error().display();
  // The reply did not name the game; the reader put it in front.
  EXPECT_EQ(listing->tags, (std::vector<std::string>{"Stardew Valley", "SMAPI", "界面"}));

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["stream"], true);
  // No tools are offered, and a reply that asks for one is refused in a later test.
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_TRUE(
      body["messages"][0]["content"].get<std::string>().starts_with("你为游戏模组管理器的公开目录撰写简体中文适配包介绍。"));
  EXPECT_EQ(body["messages"][1]["role"], "user");
  // Compared as text, so key order and spacing count. The content holds identifiers and flags
  // only: the adapter's notes, version and display names are not sent, and the save path is
  // reduced to declaresSavePaths being true.
  EXPECT_EQ(body["messages"][1]["content"],
            R"({"archiveLayouts":[{"layout":"mod_directory","type":"smapi"}],"declaresLogPaths":false,)"
            R"("declaresSavePaths":true,"gameName":"Stardew Valley","loadOrder":"none","modTypes":["smapi"],)"
            R"("platforms":["windows"],"slug":"stardew-valley"})");
}

TEST_F(GeneratePublicationIntro, RefusesWhatItMustNotSendBeforeAnyRequest) {
  auto input = intro_adapter();
  // One declared server is enough for a refusal. The introduction is not written with the servers
  // silently left out.
  input.mcp_servers.push_back(records::PluginMcpServer{});
  auto mcp = generate(input);
  ASSERT_FALSE(mcp);
  EXPECT_EQ(mcp.error(), AppError::invalid("当前网站适配包格式不支持 mcpServers，不能在发布副本中丢弃工具声明"));

  input = intro_adapter();
  // The slug is one of the facts sent to the model, and it now contains the key passed on the next
  // line as part of a longer word.
  input.slug = "stardew-sk-live-1";
  auto leaked = generate(input, "sk-live-1");
  ASSERT_FALSE(leaked);
  EXPECT_EQ(leaked.error(), AppError::denied("发布事实包含模型凭据，已取消生成"));

  // The settings' own refusals reach the caller unchanged.
  auto unchosen = generate_publication_intro(
      intro_adapter(),
      []() -> Result<ModelEndpoint> { return fail(AppError::invalid("请先在设置中选择用于生成发布介绍的模型")); }, {});
  ASSERT_FALSE(unchosen);
  EXPECT_EQ(unchosen.error(), AppError::invalid("请先在设置中选择用于生成发布介绍的模型"));

  // A settings read that ends abnormally is the one error the user can act on.
  auto unreadable = generate_publication_intro(
      intro_adapter(), []() -> Result<ModelEndpoint> { throw std::runtime_error("database is locked"); }, {});
  // The exception does not leave the generator, and its own text is replaced by a fixed message.
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), AppError::invalid("无法读取发布模型配置"));

  auto no_model = generate_publication_intro(intro_adapter(),
                                             [&]() -> Result<ModelEndpoint> {
                                               // A model name of one space counts as no model
                                               // chosen.
                                               return ModelEndpoint{fake_.base_url(), " ", {}, {}};
                                             },
                                             {});
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), AppError::invalid("请先在设置中选择模型"));
  // Covers the five refusals above together: none of them may have reached the server, not even
  // those that had a usable endpoint.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(GeneratePublicationIntro, NeedsAFinishedTextReply) {
  // The text is a complete, valid introduction. The finish reason "length" alone makes it
  // unusable, so the reason must be looked at as well as the text.
  fake_.push(ChatCompletionsFake::text_reply({intro_reply({})}, "length"));
  auto cut = generate(intro_adapter());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), AppError::invalid("生成发布介绍需要完整的文本回复，模型请求了工具或提前结束"));

  // A tool request ends in the same message as a cut-off reply.
  fake_.push(ChatCompletionsFake::tool_calls_reply({{.index = 0, .id = "a", .name = "read_file", .arguments = "{}"}}));
  auto tools = generate(intro_adapter());
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error(), AppError::invalid("生成发布介绍需要完整的文本回复，模型请求了工具或提前结束"));
}

TEST_F(GeneratePublicationIntro, StopsAReplyThatGrowsPastOneMebibyte) {
  // Each part stays below 1048576 bytes, but together they make 1200000, so the limit must hold
  // for the running total. The message is the stream's own, not the one the parser gives for an
  // oversized reply.
  fake_.push(ChatCompletionsFake::text_reply({repeat("x", 600000), repeat("y", 600000)}));
  auto long_reply = generate(intro_adapter());
  ASSERT_FALSE(long_reply);
  EXPECT_EQ(long_reply.error(), AppError::invalid("生成发布介绍的模型回复过长"));
}

TEST_F(GeneratePublicationIntro, KeepsTextsThatCarryTheKeyOutOfTheListing) {
  // The key stands inside a longer word, so the search cannot stop at word boundaries. The facts
  // do not contain it: the request is sent and the refusal comes from the reply.
  const auto reply = nlohmann::json{{"title", "t"}, {"summary", "s"}, {"description", "usexkey9here"}, {"tags", {"a"}}};
  fake_.push(ChatCompletionsFake::text_reply({reply.dump()}));
  auto leaked = generate(intro_adapter(), "xkey9");
  ASSERT_FALSE(leaked);
  EXPECT_EQ(leaked.error(), AppError::denied("生成的文案包含模型凭据，不用于发布"));
}

// ---- the organiser's reply ----

struct OrganizerCase {
  std::string name;
  std::string text;
  // A case sets either this or error. The test reads error without a check when this one is empty,
  // so a case with neither would dereference an empty optional.
  std::optional<OrganizerReply> reply;
  std::optional<AppError> error;
};

class OrganizerReplies : public ::testing::TestWithParam<OrganizerCase> {};

TEST_P(OrganizerReplies, AreReadInEitherForm) {
  auto reply = parse_organizer_reply(GetParam().text);
  if (GetParam().reply) {
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(*reply, *GetParam().reply);
  } else {
    ASSERT_FALSE(reply);
    // Unlike the introduction tests, this compares the kind and the beginning of the text, so the
    // actual message may go on with details after the expected words.
    EXPECT_EQ(reply.error().kind(), GetParam().error->kind());
    EXPECT_TRUE(reply.error().text().starts_with(GetParam().error->text())) << reply.error().text();
  }
}

// Expected when an object fits neither form exactly, through an extra member or through a mixture
// of both.
const AppError kNoVariant = AppError::json("data did not match any variant of untagged enum Reply");

// A closed fence is removed, with or without the "json" word. An unclosed one stays, and the JSON
// reader then fails on the backticks. A false insufficientEvidence has the right shape but says
// nothing usable, so its error is of the Invalid kind rather than a JSON one.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrganizerReplies,
    ::testing::Values(
        OrganizerCase{"Organized", R"({"displayName":"更好的背包","tags":["界面"]})", OrganizedMod{"更好的背包", {"界面"}},
                      std::nullopt},
        OrganizerCase{"InAJsonFence", "  ```json\n{\"displayName\":\"A\",\"tags\":[\"b\",\"c\"]}\n```  ",
                      OrganizedMod{"A", {"b", "c"}}, std::nullopt},
        OrganizerCase{"InAPlainFence", "```\n{\"insufficientEvidence\":true}\n```", InsufficientEvidence{}, std::nullopt},
        OrganizerCase{"InsufficientEvidence", R"({"insufficientEvidence":true})", InsufficientEvidence{}, std::nullopt},
        OrganizerCase{"InsufficientEvidenceFalse", R"({"insufficientEvidence":false})", std::nullopt,
                      AppError::invalid("Mod 整理模型未返回有效结果")},
        OrganizerCase{"ExtraMember", R"({"insufficientEvidence":true,"reason":"x"})", std::nullopt, kNoVariant},
        OrganizerCase{"BothForms", R"({"displayName":"A","tags":[],"insufficientEvidence":true})", std::nullopt, kNoVariant},
        OrganizerCase{"UnclosedFenceIsParsedWhole", "```json\n{\"insufficientEvidence\":true}", std::nullopt,
                      AppError::json("")},
        OrganizerCase{"ExplanationAfterTheObject", R"({"insufficientEvidence":true} 因为资料太少)", std::nullopt,
                      AppError::json("")}),
    [](const auto& info) { return info.param.name; });

TEST(OrganizerReplyHooks, StopTheExchangePastFourKibibytesAndStartAgainAfterAReset) {
  // The returned hooks keep running totals between calls, so the order of the next calls matters.
  auto hooks = organizer_reply_hooks();
  // Exactly 4096 bytes are still accepted.
  EXPECT_TRUE(hooks.on_delta(repeat("a", 4096), ""));
  // Clears the totals. Without it the 4000 bytes that follow would bring the reply to 8096 and be
  // refused.
  EXPECT_TRUE(hooks.on_reset());
  // Reply and reasoning are counted apart: 262144 bytes of reasoning sit exactly on their own
  // limit and use up nothing of the reply's.
  EXPECT_TRUE(hooks.on_delta(repeat("a", 4000), repeat("r", 262144)));
  // The reply has 96 bytes left, 4096 less 4000, and this piece is longer than that.
  auto over = hooks.on_delta(
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901", "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AppError::invalid("Mod 整理回复过长"));
  // New hooks start from zero, so one byte of reasoning over its limit is enough to stop the
  // exchange.
  EXPECT_FALSE(organizer_reply_hooks().on_delta("", repeat("r", 262145)));
}

}  // namespace
}  // namespace vlm::agent
