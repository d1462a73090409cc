// Token estimates: the counting rules per model family, the context pressure test and the
// shrinking of an oversized user message.
#include "model/client/token_estimate.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vlm::agent {
namespace {

using nlohmann::json;

// Matching ignores case and finds claude in the middle of an id. The letter o with a digit is not
// enough for the OpenAI-like family: O3-mini belongs to it, o2 does not. An empty id falls back to
// Other.
TEST(TokenFamilies, FollowTheModelId) {
  EXPECT_EQ(model_token_family("O3-mini"), TokenFamily::OpenAiLike);
  EXPECT_EQ(model_token_family("GPT4o"), TokenFamily::OpenAiLike);
  EXPECT_EQ(model_token_family("my-claude-proxy"), TokenFamily::ClaudeLike);
  EXPECT_EQ(model_token_family("o2"), TokenFamily::Other);
  EXPECT_EQ(model_token_family(""), TokenFamily::Other);
}

TEST(TextTokens, CountWordRunsAndOtherCharacters) {
  EXPECT_EQ(estimate_text_tokens(TokenFamily::OpenAiLike, "hello world"), 5u);
  EXPECT_EQ(estimate_text_tokens(TokenFamily::Other, "hello world"), 7u);
  // Ten characters but 30 bytes in UTF-8. The results of 10 and 20 show that characters are
  // counted and not bytes: one token each in the first two families, two each in Other.
  const std::string chinese = "这是一个十个字的句子";
  EXPECT_EQ(estimate_text_tokens(TokenFamily::OpenAiLike, chinese), 10u);
  EXPECT_EQ(estimate_text_tokens(TokenFamily::ClaudeLike, chinese), 10u);
  EXPECT_EQ(estimate_text_tokens(TokenFamily::Other, chinese), 20u);
}

// Two empty lists still cost a base amount, which differs by family because of the margin applied
// at the end. For the OpenAI-like family the margin is 5/4, and 8 * 5 / 4 gives the 10 expected
// here.
TEST(RequestTokens, EmptyListsAndImages) {
  EXPECT_EQ(estimate_tokens(TokenFamily::OpenAiLike, json::array(), json::array()), 10u);
  EXPECT_EQ(estimate_tokens(TokenFamily::ClaudeLike, json::array(), json::array()), 11u);
  EXPECT_EQ(estimate_tokens(TokenFamily::Other, json::array(), json::array()), 12u);
  // The explicit json::array calls are needed: nlohmann reads a braced list of pairs that start
  // with a string as an object, so braces alone would leave the list of parts ambiguous.
  auto with_image = [](std::size_t bytes) {
    return json::array(
        {{{"role", "user"},
          {"content", json::array({{{"type", "image_url"},
                                    {"image_url", {{"url", "data:image/png;base64," + std::string(bytes, 'A')}}}}})}}});
  };
  // An image has a flat cost, so 8 and 80000 characters of data give the same estimate. In the sum
  // below, 2075 * 5 / 4 is 2593 in integer arithmetic (2593.75 exactly), and the added 1 rounds it
  // up to 2594.
  EXPECT_EQ(estimate_tokens(TokenFamily::OpenAiLike, with_image(8), json::array()),
            estimate_tokens(TokenFamily::OpenAiLike, with_image(80000), json::array()));
  // 4 + 8, the role "\"user\"" (1 + 1 + 1 = 3), 12 and 2048 for the image.
  EXPECT_EQ(estimate_tokens(TokenFamily::OpenAiLike, with_image(8), json::array()), (12u + 3 + 12 + 2048) * 5 / 4 + 1);
}

// The messages are identical, so the estimate of a one-message list can stand for the third of
// three. Starting from json::array keeps a count of 0 an empty list and not null.
json text_messages(std::size_t count) {
  json messages = json::array();
  for (std::size_t i = 0; i < count; ++i) messages.push_back({{"role", "user"}, {"content", "x"}});
  return messages;
}

// The cache holds the number of leading messages it covers and their estimate. With all three
// covered, the estimate is compared as it stands: 80000 of 100000 is already pressure, 79999 is
// not. Without a budget even 999999 tokens do not press.
TEST(ContextPressure, StartsAtEightyPercentOfTheBudget) {
  const json messages = text_messages(3);
  EXPECT_TRUE(context_pressure_reached(TokenFamily::OpenAiLike, 100000, messages, json::array(), EstimateCache{3, 80000}));
  EXPECT_FALSE(context_pressure_reached(TokenFamily::OpenAiLike, 100000, messages, json::array(), EstimateCache{3, 79999}));
  EXPECT_FALSE(
      context_pressure_reached(TokenFamily::OpenAiLike, std::nullopt, messages, json::array(), EstimateCache{3, 999999}));
  // A cache of the first two messages adds the estimate of the third.
  const std::uint64_t third = estimate_tokens(TokenFamily::OpenAiLike, text_messages(1), json::array());
  EXPECT_TRUE(
      context_pressure_reached(TokenFamily::OpenAiLike, 100000, messages, json::array(), EstimateCache{2, 80000 - third}));
  // One token less in the cache brings the sum to 79999, just under the boundary.
  EXPECT_FALSE(context_pressure_reached(TokenFamily::OpenAiLike, 100000, messages, json::array(),
                                        EstimateCache{2, 80000 - third - 1}));
}

// Base64 writes four characters for three bytes, so 3 MiB become 4 MiB of text. The division drops
// a remainder and no padding is added, so the size is exact only for multiples of three, as the
// sizes used below are.
json image_message(std::uint64_t decoded_bytes) {
  return {{"role", "user"},
          {"content",
           json::array({{{"type", "image_url"},
                         {"image_url", {{"url", "data:image/png;base64," + std::string(decoded_bytes / 3 * 4, 'A')}}}}})}};
}

// The two lists differ only in the first image, 15 MiB against 12, which makes totals of 21 and 18
// MiB. The limit lies somewhere between them; its exact value is not fixed here. With neither a
// budget nor a cache, the images alone decide the result.
TEST(ContextPressure, EarlierImagesPressWithoutABudget) {
  constexpr std::uint64_t MiB = 1048576;
  EXPECT_EQ(image_part_bytes(image_message(3 * MiB)["content"][0]), 3 * MiB);
  const json heavy = json::array(
      {image_message(15 * MiB), {{"role", "assistant"}, {"content", "ok"}}, image_message(6 * MiB)});
  EXPECT_TRUE(context_pressure_reached(TokenFamily::OpenAiLike, std::nullopt, heavy, json::array(), std::nullopt));
  const json light = json::array(
      {image_message(12 * MiB), {{"role", "assistant"}, {"content", "ok"}}, image_message(6 * MiB)});
  EXPECT_FALSE(context_pressure_reached(TokenFamily::OpenAiLike, std::nullopt, light, json::array(), std::nullopt));
}

// An empty result means that the message already fits and can be used unchanged. When plain text
// is replaced, the message is rebuilt from its role and a note, so the extra name member is gone
// from the expected value.
TEST(ShrinkUserMessage, ReplacesOnlyWhatDoesNotFit) {
  const json small = {{"role", "user"}, {"content", "short"}, {"name", "n"}};
  EXPECT_FALSE(shrink_user_message(small, TokenFamily::OpenAiLike, 100));
  const json big = {{"role", "user"}, {"content", std::string(4000, '.')}, {"name", "n"}};
  EXPECT_EQ(shrink_user_message(big, TokenFamily::OpenAiLike, 100),
            json({{"role", "user"}, {"content", "[User text retained in the conversation summary above.]"}}));

  // The attachment's name is quoted right after the header, and the note that replaces the
  // document repeats it. A text part without this header would not carry a name to repeat.
  const std::string document = std::string(kDocumentPartHeader) + "\"notes.txt\"\n\n" + std::string(4000, '.');
  const json parts = {
      {"role", "user"},
      {"content", json::array({{{"type", "text"}, {"text", document}}, {{"type", "text"}, {"text", "fits"}}})}};
  // Parts are judged one by one: the document of more than 4000 characters becomes a note, while
  // the short part keeps its place and its text.
  const auto shrunk = shrink_user_message(parts, TokenFamily::OpenAiLike, 100);
  ASSERT_TRUE(shrunk);
  EXPECT_EQ((*shrunk)["content"][0]["text"], "[Document attachment \"notes.txt\" is covered by the summary above.]");
  EXPECT_EQ((*shrunk)["content"][1]["text"], "fits");
}

}  // namespace
}  // namespace vlm::agent
