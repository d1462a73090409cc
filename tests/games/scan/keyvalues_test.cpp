// The KeyValues reader over a table of texts: what each reads as, or the exact error with its
// byte position. The bounds are checked at the byte on both sides.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "games/scan/keyvalues.hpp"

namespace vlm::games_scan {
namespace {

// Runs each text of a table through parse_keyvalues_text and compares either the object, turned
// into JSON, or the complete error. Generated texts reach the limits on nesting, tokens and string
// length, with helpers that make the byte offsets computable. Separate tests then look inside the
// results that are too large to write out as JSON. JSON objects compare without regard to key
// order, so the order of entries is not checked here.
nlohmann::json as_json(const KeyValuesObject& object) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : object) {
    // A null text() means the value is an object, so object() can be dereferenced. The recursion
    // goes as deep as the parsed nesting, which the parser caps at 32 levels.
    out[key] = value.text() ? nlohmann::json(*value.text()) : as_json(*value.object());
  }
  return out;
}

struct KeyValuesCase {
  std::string name;
  std::string text;
  // The object as JSON, or the error's text.
  std::string expected;
  // Decides how expected is read: as the full error text when true, as JSON when false. An empty
  // expected on a passing row means that success alone is checked.
  bool fails = false;
};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Each level opens with the two bytes "k{", so the brace of level 33 ends at byte 66, the position
// the refusal reports.
std::string nested(std::size_t levels) { return repeat("k{", levels) + repeat("}", levels); }

// `pairs` unquoted key/value pairs: two tokens each.
std::string pairs(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "k" + std::to_string(i) + " v\n";
  return out;
}

// Must match the parser's message character for character, since the whole error is compared.
// Positions count bytes from 0.
std::string error_at(std::size_t position, std::string_view reason) {
  return "KeyValues 在字节 " + std::to_string(position) + ": " + std::string(reason);
}

// 32768 pairs of two tokens make 65536, exactly the limit, so one more token of any kind must
// fail.
const std::string kAllTokens = pairs(32768);

// Offsets follow from the text before the failure. In BracesCountAsTokens, 32767 pairs give 65534
// tokens, "o" and "{" fill the limit, and "}" is refused two bytes after the pairs. In the string
// rows the prefix k, space, quote takes 3 bytes, and the error stands after the byte that exceeds
// 65536. Leading byte order marks are removed before counting, so a "}" after two of them fails at
// 1, not 7. The NUL row passes its length of 7 explicitly, because a plain C string would end at
// the NUL.
std::vector<KeyValuesCase> cases() {
  return {
      {"Empty", "", "{}"},
      {"WhitespaceOnly", " \t\r\n\f ", "{}"},
      {"CommentsOnly", "// line\n/* block\n */ // end", "{}"},
      {"ManifestWithMixedCaseKeys",
       "\"AppState\"\n{\n\t\"appid\"\t\t\"440\"\n\t\"StateFlags\"\t\"4\"\n\t\"installdir\"\t\"Team Fortress 2\"\n}\n",
       R"({"appstate":{"appid":"440","installdir":"Team Fortress 2","stateflags":"4"}})"},
      {"EscapesResolvedAndUnknownOnesKept", R"(k "a\"b\\c\nd\te\qf")", R"({"k":"a\"b\\c\nd\te\\qf"})"},
      {"UnquotedKeyDirectlyBeforeQuotedValue", R"(key"value")", R"({"key":"value"})"},
      {"UnquotedKeyDirectlyBeforeObject", "key{a b}", R"({"key":{"a":"b"}})"},
      {"SlashesInsideAnUnquotedToken", "a//b c", R"({"a//b":"c"})"},
      {"LoneSlashBeginsAString", "/ x", R"({"/":"x"})"},
      {"VerticalTabIsNoSeparator", "a\vb c", "{\"a\\u000bb\":\"c\"}"},
      {"NumberSignInsideAValue", "k a#b", R"({"k":"a#b"})"},
      {"EmptyStringsAccepted", R"("" "")", R"({"":""})"},
      {"TwoByteOrderMarksIgnored", "\xEF\xBB\xBF\xEF\xBB\xBFk v", R"({"k":"v"})"},
      {"ThirtyTwoLevelsNested", nested(32), ""},
      {"ThirtyThirdLevelRefused", nested(33), error_at(66, "嵌套深度超限"), true},
      {"ExactlyTheTokenLimit", kAllTokens, ""},
      {"OneTokenBeyondTheLimit", kAllTokens + "x", error_at(kAllTokens.size(), "超出 token 数量限制"), true},
      {"BracesCountAsTokens", pairs(32767) + "o{}", error_at(pairs(32767).size() + 2, "超出 token 数量限制"), true},
      {"QuotedStringAtTheLimit", "k \"" + repeat("a", 65536) + "\"", ""},
      {"QuotedStringBeyondTheLimit", "k \"" + repeat("a", 65537) + "\"", error_at(3 + 65537, "字符串超出大小限制"), true},
      {"UnknownEscapeCountsTwoBytes", "k \"" + repeat("a", 65535) + "\\q\"", error_at(3 + 65535 + 2, "字符串超出大小限制"),
       true},
      {"UnquotedStringBeyondTheLimit", "k " + repeat("a", 65537), error_at(2 + 65537, "字符串超出大小限制"), true},
      {"ByteOrderMarksNotCounted", "\xEF\xBB\xBF\xEF\xBB\xBF}", error_at(1, "缺少键或对象未闭合"), true},
      {"StrayCloseAtTopLevel", "a b }", error_at(5, "缺少键或对象未闭合"), true},
      {"OpenWhereAKeyBelongs", "a { { } }", error_at(5, "缺少键或对象未闭合"), true},
      {"TextEndsInsideBraces", "a { b c", error_at(7, "缺少键或对象未闭合"), true},
      {"KeyFollowedByClose", "a { b }", error_at(7, "键后缺少值"), true},
      {"KeyAtTheEnd", "a", error_at(1, "键后缺少值"), true},
      {"RepeatedKeyInOtherCase", "Game { } GAME x", error_at(15, "重复的键"), true},
      {"IncludeDirectiveKey", "#include \"x.vdf\"", error_at(8, "不支持 includes 或平台条件"), true},
      {"QuotedValueWithBracket", "k \"[$WIN32]\"", error_at(12, "不支持 includes 或平台条件"), true},
      {"KeyBeginningWithClosingBracket", "]k v", error_at(2, "不支持 includes 或平台条件"), true},
      {"UnclosedBlockComment", "k v /*/", error_at(7, "未闭合注释"), true},
      {"UnclosedString", "k \"abc", error_at(6, "未闭合字符串"), true},
      {"TruncatedEscape", "k \"abc\\", error_at(7, "截断的转义序列"), true},
      {"InvalidUtf8", "k \"a\xFF\"", error_at(6, "无效 UTF-8"), true},
      {"NulByteAnywhere", std::string("k \"a\0b\"", 7), "KeyValues 超出大小限制或包含空字节", true},
  };
}

class KeyValuesText : public ::testing::TestWithParam<KeyValuesCase> {};

TEST_P(KeyValuesText, ReadsAsExpected) {
  const KeyValuesCase& c = GetParam();
  auto read = parse_keyvalues_text(c.text);
  if (c.fails) {
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), AppError::invalid(c.expected));
    return;
  }
  ASSERT_TRUE(read) << read.error().text();
  if (!c.expected.empty()) {
    EXPECT_EQ(as_json(*read), nlohmann::json::parse(c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyValuesText, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(KeyValuesText, ReadsTheDeepestLevelAndCountsEveryToken) {
  auto deep = parse_keyvalues_text(nested(32));
  ASSERT_TRUE(deep);
  // Points into deep, which must therefore outlive the walk. Each of the 32 steps enters one "k",
  // and the object reached last is the empty innermost one.
  const KeyValuesObject* level = &*deep;
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(level->size(), 1u);
    level = level->at("k").object();
    ASSERT_NE(level, nullptr);
  }
  EXPECT_TRUE(level->empty());

  auto all = parse_keyvalues_text(kAllTokens);
  ASSERT_TRUE(all);
  // The keys k0 to k32767 are all different, so the size shows that no pair was lost at the token
  // limit.
  EXPECT_EQ(all->size(), 32768u);
  EXPECT_EQ(*all->at("k32767").text(), "v");
}

TEST(KeyValuesText, SizeBoundHoldsToTheByte) {
  // A line comment fills the text up to the bound exactly.
  std::string text = "// " + repeat("x", kKeyValuesMaxBytes - 3);
  ASSERT_EQ(text.size(), kKeyValuesMaxBytes);
  auto at_limit = parse_keyvalues_text(text);
  ASSERT_TRUE(at_limit);
  EXPECT_TRUE(at_limit->empty());
  text += "x";
  auto over = parse_keyvalues_text(text);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AppError::invalid("KeyValues 超出大小限制或包含空字节"));
}

TEST(KeyValuesText, QuotedValueAtTheBoundKeepsEveryByte) {
  // An unknown escape keeps its backslash and counts as two bytes: 65534 + 2 = 65536 just fits,
  // whereas the table's 65535 + 2 does not.
  auto read = parse_keyvalues_text("k \"" + repeat("a", 65534) + "\\q\"");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("k").text()->size(), 65536u);
  EXPECT_TRUE(read->at("k").text()->ends_with("a\\q"));
}

}  // namespace
}  // namespace vlm::games_scan
