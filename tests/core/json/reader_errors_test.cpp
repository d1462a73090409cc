// The reader's error texts and positions, case by case. Positions count lines from 1 and bytes
// within the line from 0; most errors name the place just after the offending token.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "test_records.hpp"

namespace vlm::json::testing {
namespace {

using ErrorOf = std::optional<ReadError> (*)(std::string_view);

// Turns a read into just its error, with nullopt for text that was accepted. Each instantiation
// has the plain signature of ErrorOf, so a table row can choose the record type by naming a
// function.
template <class T>
std::optional<ReadError> error_of(std::string_view text) {
  auto result = read<T>(text);
  if (result) return std::nullopt;
  return result.error();
}

// The same for a read into a free JSON tree. With no record type involved, the errors it yields
// are about grammar, encoding, number range and depth rather than fields.
std::optional<ReadError> value_error_of(std::string_view text) {
  auto result = read_json_value(text);
  if (result) return std::nullopt;
  return result.error();
}

// One refused text with the error it must give. The label ends up in the test name, so it must be
// unique within its table. The text is an owning string because some rows join pieces at start-up
// and a view of such a temporary would dangle; the label and message are views of literals.
struct ErrorCase {
  std::string_view label;
  ErrorOf read;
  std::string text;
  std::string_view message;
  std::size_t line;
  // Works out as the number of bytes of the line already taken in. For {"path":"p","colour":1} it
  // is 20, the position just after the closing quote of "colour".
  std::size_t column;
};

// Googletest finds this overload through the argument's namespace and prints the label for a
// failing case, in place of a dump of the object's bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.label; }

// Shared by the three tables; it carries no state.
class ReaderErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReaderErrors, ReportsTextAndPosition) {
  const ErrorCase& c = GetParam();
  const auto error = c.read(c.text);
  // Stops the test when the text was accepted, since the lines below dereference the optional.
  ASSERT_TRUE(error.has_value()) << "accepted: " << c.text;
  EXPECT_EQ(error->message, c.message);
  EXPECT_EQ(error->line, c.line);
  EXPECT_EQ(error->column, c.column);
}

// 128 lists inside each other, one more than the reader accepts. It must stay above the tables:
// objects at this level are initialised from top to bottom, and the syntax table copies this
// string.
const std::string kDeep128 = std::string(128, '[') + std::string(128, ']');

// clang-format off
const ErrorCase kRecordCases[] = {
    {"MissingFieldAfterClosingBrace", error_of<Marker>, R"({"path":"p","kind":"file","platforms":[]})", "missing field `required`", 1, 41},
    {"MissingFieldFirstInDeclarationOrder", error_of<Manifest>, R"({"markers":[]})", "missing field `schemaVersion`", 1, 14},
    {"UnknownFieldListsAllKeys", error_of<Marker>, R"({"path":"p","colour":1})", "unknown field `colour`, expected one of `path`, `kind`, `required`, `platforms`", 1, 20},
    {"UnknownFieldWithOneKey", error_of<Label>, R"({"text":"a","x":1})", "unknown field `x`, expected `text`", 1, 15},
    {"UnknownFieldWithTwoKeys", error_of<Bag>, R"({"count":{}})", "unknown field `count`, expected `counts` or `extra`", 1, 8},
    {"UnknownFieldWithNoKeys", error_of<Nothing>, R"({"a":1})", "unknown field `a`, there are no fields", 1, 4},
    {"UnknownFieldPlacedAfterFollowingBlanks", error_of<Marker>, "{\"colour\" \n  :1}", "unknown field `colour`, expected one of `path`, `kind`, `required`, `platforms`", 2, 2},
    {"UnknownFieldIsCaseSensitive", error_of<Label>, R"({"Text":"a"})", "unknown field `Text`, expected `text`", 1, 7},
    {"DuplicateFieldEvenWithEqualValues", error_of<Marker>, R"({"path":"p","path":"p"})", "duplicate field `path`", 1, 18},
    {"DuplicateOptionalField", error_of<Server>, R"({"id":"a","command":null,"command":null})", "duplicate field `command`", 1, 34},
    {"StringWhereBooleanBelongs", error_of<Marker>, R"({"path":"p","kind":"file","required":"yes"})", "invalid type: string \"yes\", expected a boolean", 1, 42},
    {"IntegerWhereTextBelongs", error_of<Marker>, R"({"path":5})", "invalid type: integer `5`, expected a string", 1, 9},
    {"NegativeIntegerWhereTextBelongs", error_of<Marker>, R"({"path":-5})", "invalid type: integer `-5`, expected a string", 1, 10},
    {"FloatWhereTextBelongs", error_of<Marker>, R"({"path":1.5})", "invalid type: floating point `1.5`, expected a string", 1, 11},
    {"BooleanWhereTextBelongs", error_of<Marker>, R"({"path":true})", "invalid type: boolean `true`, expected a string", 1, 12},
    {"NullForRequiredText", error_of<Marker>, R"({"path":null})", "invalid type: null, expected a string", 1, 12},
    {"NullForRequiredList", error_of<Marker>, R"({"path":"p","kind":"file","required":true,"platforms":null})", "invalid type: null, expected a sequence", 1, 58},
    {"ObjectWhereListBelongsIsNotConsumed", error_of<Marker>, R"({"path":"p","kind":"file","required":true,"platforms":{}})", "invalid type: map, expected a sequence", 1, 54},
    {"ListWhereTextBelongsIsNotConsumed", error_of<Marker>, R"({"path":[1]})", "invalid type: sequence, expected a string", 1, 8},
    {"ScalarWhereRecordBelongs", error_of<Marker>, "true", "invalid type: boolean `true`, expected struct Marker", 1, 4},
    {"TextShownInDebugForm", error_of<Marker>, R"({"path":"p","kind":"file","required":"a\"b\\c\n\u0001\u007f\u0301é"})", "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\\u{7f}\\u{301}é\", expected a boolean", 1, 68},
    {"ArrayFormTooShort", error_of<Marker>, R"(["p","file"])", "invalid length 2, expected struct Marker with 4 elements", 1, 12},
    {"ArrayFormTooLong", error_of<Marker>, R"(["p","file",true,[],1])", "trailing characters", 1, 21},
    {"ArrayFormOfOneFieldRecord", error_of<Label>, "[]", "invalid length 0, expected struct Label with 1 element", 1, 2},
    {"UnknownEnumText", error_of<Marker>, R"({"path":"p","kind":"file","required":true,"platforms":["Windows"]})", "unknown variant `Windows`, expected one of `windows`, `macos`, `linux`", 1, 64},
    {"UnknownEnumTextOfTwo", error_of<Marker>, R"({"path":"p","kind":"File"})", "unknown variant `File`, expected `file` or `directory`", 1, 25},
    {"UnknownEnumTextInObjectForm", error_of<Marker>, R"({"path":"p","kind":{"dir":null}})", "unknown variant `dir`, expected `file` or `directory`", 1, 25},
    {"EnumObjectFormNeedsNull", error_of<Marker>, R"({"path":"p","kind":{"file":1}})", "invalid type: integer `1`, expected unit", 1, 28},
    {"EnumObjectFormWithSecondKey", error_of<Marker>, R"({"path":"p","kind":{"file":null,"x":1}})", "expected value", 1, 31},
    {"NumberWhereEnumBelongs", error_of<Marker>, R"({"path":"p","kind":5})", "expected value", 1, 20},
    {"NullWhereEnumBelongs", error_of<Marker>, R"({"path":"p","kind":null})", "expected value", 1, 20},
    {"MultiLinePosition", error_of<Marker>, "{\n  \"path\": \"p\",\n  \"kind\": \"File\"\n}", "unknown variant `File`, expected `file` or `directory`", 3, 16},
    {"PositionCountsBytesNotCharacters", error_of<Marker>, "{\"path\":\"\xC3\xA9\xC3\xA9\",\"x\":1}", "unknown field `x`, expected one of `path`, `kind`, `required`, `platforms`", 1, 18},
    {"TrailingCharacters", error_of<Label>, "{\"text\":\"a\"} x", "trailing characters", 1, 14},
    {"TrailingCharactersAfterNewline", error_of<Label>, "{\"text\":\"a\"}\n\n}", "trailing characters", 3, 1},
};

// In these rows {"u32": takes 7 bytes, so 4294967296 with its 10 digits is reported at column 17.
// An integer outside the range is an "invalid value", while a number of the wrong sort is an
// "invalid type". A point, an exponent or -0 makes a number a float, as does an integer past 64
// bits, so 1e2 is refused for u32 although it equals 100. For a malformed number the place is
// after the byte that broke it: -x gives 7 + 2 = 9.
const ErrorCase kNumberCases[] = {
    {"U32AboveRange", error_of<Numbers>, R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32", 1, 17},
    {"U32Negative", error_of<Numbers>, R"({"u32":-1})", "invalid value: integer `-1`, expected u32", 1, 9},
    {"U32Fraction", error_of<Numbers>, R"({"u32":1.0})", "invalid type: floating point `1.0`, expected u32", 1, 10},
    {"U32Exponent", error_of<Numbers>, R"({"u32":1e2})", "invalid type: floating point `100.0`, expected u32", 1, 10},
    {"U32MinusZero", error_of<Numbers>, R"({"u32":-0})", "invalid type: floating point `-0.0`, expected u32", 1, 9},
    {"U32LargeFloatUsesExponent", error_of<Numbers>, R"({"u32":1e16})", "invalid type: floating point `1e16`, expected u32", 1, 11},
    {"U32SmallFloat", error_of<Numbers>, R"({"u32":0.00015})", "invalid type: floating point `0.00015`, expected u32", 1, 14},
    {"U32TinyFloatUsesExponent", error_of<Numbers>, R"({"u32":1.5e-7})", "invalid type: floating point `1.5e-7`, expected u32", 1, 13},
    {"U32IntegerBeyond64BitsIsAFloat", error_of<Numbers>, R"({"u32":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u32", 1, 27},
    {"U32GivenText", error_of<Numbers>, R"({"u32":"1"})", "invalid type: string \"1\", expected u32", 1, 10},
    {"U32GivenNull", error_of<Numbers>, R"({"u32":null})", "invalid type: null, expected u32", 1, 11},
    {"U8AboveRange", error_of<Numbers>, R"({"u8":256})", "invalid value: integer `256`, expected u8", 1, 9},
    {"I32BelowRange", error_of<Numbers>, R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32", 1, 18},
    {"I32AboveRange", error_of<Numbers>, R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32", 1, 17},
    {"I64AboveRange", error_of<Numbers>, R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64", 1, 26},
    {"U64Negative", error_of<Numbers>, R"({"u64":-3})", "invalid value: integer `-3`, expected u64", 1, 9},
    {"F64GivenBoolean", error_of<Numbers>, R"({"f64":false})", "invalid type: boolean `false`, expected f64", 1, 12},
    {"F64OutOfRange", error_of<Numbers>, R"({"f64":1e400})", "number out of range", 1, 12},
    {"LeadingZero", error_of<Numbers>, R"({"u32":01})", "invalid number", 1, 9},
    {"MinusWithoutDigits", error_of<Numbers>, R"({"i32":-x})", "invalid number", 1, 9},
    {"PointWithoutDigits", error_of<Numbers>, R"({"f64":1.x})", "invalid number", 1, 10},
    {"ExponentWithoutDigits", error_of<Numbers>, R"({"f64":1ex})", "invalid number", 1, 10},
};

const ErrorCase kSyntaxCases[] = {
    {"EmptyText", value_error_of, "", "EOF while parsing a value", 1, 0},
    {"OnlyBlanks", value_error_of, " \n ", "EOF while parsing a value", 2, 1},
    {"EofAfterColon", error_of<Marker>, R"({"path":)", "EOF while parsing a value", 1, 8},
    {"EofInObject", error_of<Marker>, R"({"path":"p")", "EOF while parsing an object", 1, 11},
    {"EofInList", value_error_of, R"(["a")", "EOF while parsing a list", 1, 4},
    {"EofAfterListComma", value_error_of, R"(["a",)", "EOF while parsing a value", 1, 5},
    {"EofInString", value_error_of, R"("abc)", "EOF while parsing a string", 1, 4},
    {"EofInEscape", value_error_of, R"("\u12)", "EOF while parsing a string", 1, 5},
    {"EofInLiteral", value_error_of, "nul", "EOF while parsing a value", 1, 3},
    {"EofAfterMinus", value_error_of, "-", "EOF while parsing a value", 1, 1},
    {"EofAfterPoint", value_error_of, "1.", "EOF while parsing a value", 1, 2},
    {"ExpectedValue", value_error_of, "[1,x]", "expected value", 1, 4},
    {"ExpectedColon", value_error_of, R"({"a" 1})", "expected `:`", 1, 6},
    {"ExpectedObjectCommaOrEnd", value_error_of, R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
    {"ExpectedListCommaOrEnd", value_error_of, "[1 2]", "expected `,` or `]`", 1, 4},
    {"KeyMustBeAString", value_error_of, "{1:2}", "key must be a string", 1, 2},
    {"KeyMustBeAStringAfterComma", value_error_of, R"({"a":1,2:3})", "key must be a string", 1, 8},
    {"TrailingCommaInList", value_error_of, "[1,]", "trailing comma", 1, 4},
    {"TrailingCommaInObject", value_error_of, R"({"a":1,})", "trailing comma", 1, 8},
    {"ExpectedIdent", value_error_of, "nulx", "expected ident", 1, 4},
    {"InvalidEscape", value_error_of, R"("\x")", "invalid escape", 1, 3},
    {"InvalidHexEscapeAfterAllFourDigits", value_error_of, R"("\u12x4")", "invalid escape", 1, 7},
    {"ControlCharacter", value_error_of, "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
    {"InvalidUtf8", value_error_of, "\"a\xFF\"", "invalid unicode code point", 1, 4},
    {"EncodedSurrogateIsInvalidUtf8", value_error_of, "\"\xED\xA0\x80\"", "invalid unicode code point", 1, 5},
    {"LoneTrailingSurrogate", value_error_of, R"("\udc00")", "lone leading surrogate in hex escape", 1, 7},
    {"LeadingSurrogateThenOtherEscape", value_error_of, R"("\ud800\u0041")", "lone leading surrogate in hex escape", 1, 13},
    {"LeadingSurrogateAlone", value_error_of, R"("\ud800")", "unexpected end of hex escape", 1, 8},
    {"LeadingSurrogateThenText", value_error_of, R"("\ud800x")", "unexpected end of hex escape", 1, 8},
    {"NumberOutOfRange", value_error_of, "-1e309", "number out of range", 1, 6},
    {"OnlyStandardBlanks", value_error_of, "\v1", "expected value", 1, 1},
    {"DepthLimit128Refused", value_error_of, kDeep128, "recursion limit exceeded", 1, 128},
    {"DepthLimitAppliesToRecords", error_of<Bag>, R"({"counts":{},"extra":)" + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded", 1, 148},
};
// clang-format on

std::string case_name(const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.label); }

// A missing field is known only once the object closes, so its place is after the brace; an
// unknown or repeated one is reported right at its key. Scalars of the wrong type are taken in
// before the error, objects and lists are not: in "platforms":null the column is 58, after the
// null, but in "platforms":{} it is 54, before the brace.
INSTANTIATE_TEST_SUITE_P(Records, ReaderErrors, ::testing::ValuesIn(kRecordCases), case_name);
// Each table gets a prefix of its own, so the same label may appear in two tables without a clash
// of test names.
INSTANTIATE_TEST_SUITE_P(Numbers, ReaderErrors, ::testing::ValuesIn(kNumberCases), case_name);
// These rows mostly go through the tree reader. The few that name a record type show that the same
// grammar errors come out of a typed read.
INSTANTIATE_TEST_SUITE_P(Syntax, ReaderErrors, ::testing::ValuesIn(kSyntaxCases), case_name);

// An error made without line and column shows the message alone. That is the form for values that
// were read from a tree and so have no place in a text.
TEST(ReadError, DisplaysPositionOnlyWhenItHasOne) {
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro's argument at the commas inside them.
  EXPECT_EQ((ReadError{"missing field `x`", 2, 7}.display()), "missing field `x` at line 2 column 7");
  EXPECT_EQ((ReadError{"missing field `x`"}.display()), "missing field `x`");
}

// The counterpart to the range errors: the outermost value of each integer type still reads.
// 18446744073709551615 lies past the signed 64-bit range, so it must be kept as unsigned on the
// way, and -2 shows that an f64 takes a number written without a point.
TEST(ReadNumbers, AcceptsEachTypeAtItsLimits) {
  const auto n = read<Numbers>(
      R"({"u8":255,"i32":-2147483648,"u32":4294967295,"i64":-9223372036854775808,"u64":18446744073709551615,"f64":-2})");
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(n->u8, 255);
  // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
  // would not be an int expression.
  EXPECT_EQ(n->i32, -2147483647 - 1);
  EXPECT_EQ(n->u32, 4294967295u);
  EXPECT_EQ(n->i64, INT64_MIN);
  EXPECT_EQ(n->u64, UINT64_MAX);
  EXPECT_EQ(n->f64, -2.0);
}

// The comparison is exact, with no tolerance, so each text must give the same double as the
// compiler's literal. Limits behave differently at the two ends: 1e-400 is too small and quietly
// becomes 0.0, whereas a number too large, such as 1e400, is an error. The 30-digit integer fits
// no integer type and reads as the nearest double.
TEST(ReadNumbers, ReadsFloatsAsWritten) {
  struct Case {
    std::string_view text;
    double value;
  };
  for (const Case c : {Case{"0.1", 0.1}, Case{"1e2", 100.0}, Case{"-2.5E-3", -0.0025},
                       Case{"1.7976931348623157e308", 1.7976931348623157e308}, Case{"5e-324", 5e-324}, Case{"1e-400", 0.0},
                       Case{"123456789012345678901234567890", 1.2345678901234568e29}}) {
    const auto v = read<double>(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().display();
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

// 127 levels is the deepest nesting accepted; one more gives "recursion limit exceeded".
TEST(ReadDepth, AcceptsNesting127Deep) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(read_json_value(deep));
  // A skipped value is only checked for well-formedness; depth is not limited there.
  const std::string skipped = R"({"src":"a","dst":"b","x":)" + std::string(300, '[') + std::string(300, ']') + "}";
  // CopyOp passes over keys it does not know, so the 300 levels under "x" are walked without
  // building a value. A record that keeps the value, as Bag does with "extra", is held to the
  // limit.
  EXPECT_TRUE(read<CopyOp>(skipped));
}

// Space, tab, line feed and carriage return may stand before, between and after tokens, the end of
// the text included. Other white space, such as a vertical tab, is refused.
TEST(ReadBlanks, AcceptsTheFourBlanksAroundTokens) {
  const auto label = read<Label>(" \t\r\n{ \"text\" :\n\"a\" \r}\n\t ");
  ASSERT_TRUE(label) << label.error().display();
  EXPECT_EQ(label->text, "a");
}

TEST(ReadStrings, DecodesEscapesAndSurrogatePairs) {
  const auto text = read<std::string>(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace vlm::json::testing
