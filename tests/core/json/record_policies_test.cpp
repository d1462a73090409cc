// Field read and write policies, the array form, the unknown-key policies, keyed tables and raw
// JSON members.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "test_records.hpp"

namespace vlm::json::testing {
namespace {

// A manifest with just the keys that must be there. Tests read it to see what the left-out ones
// become.
constexpr std::string_view kRequiredOnly = R"({"schemaVersion":1,"slug":"demo","platforms":["windows"],"markers":[]})";

// A manifest for the round trip, with values that a careless write or read would lose: a false
// flag and an empty list in the second marker, a server with no command, and a true flag where the
// default is false.
Manifest sample_manifest() {
  Manifest m;
  m.schema_version = 3;
  m.slug = "demo";
  m.platforms = {Platform::Windows, Platform::Linux};
  m.markers = {Marker{"Game.exe", EntryKind::File, true, {Platform::Windows}},
               Marker{"Data", EntryKind::Directory, false, {}}};
  m.steam_app_id = "489830";
  m.cover_url = "https://example.invalid/c.png";
  m.servers = {Server{"srv", "desc", std::nullopt, {"-v"}, true}};
  return m;
}

// For an optional field a null and a missing key give equal records, so a caller cannot tell them
// apart afterwards. Report's dependencies field, tested further down, follows a different rule.
TEST(ReadOptional, AbsentAndNullBothMeanNone) {
  const auto absent = read<Manifest>(kRequiredOnly);
  const auto null = read<Manifest>(
      R"({"schemaVersion":1,"slug":"demo","platforms":["windows"],"markers":[],"steamAppId":null,"coverUrl":null})");
  ASSERT_TRUE(absent) << absent.error().display();
  ASSERT_TRUE(null) << null.error().display();
  EXPECT_FALSE(absent->steam_app_id);
  EXPECT_FALSE(absent->cover_url);
  EXPECT_TRUE(absent->servers.empty());
  EXPECT_EQ(*absent, *null);
}

// A field with a default is not an optional one: it may be left out, but a null is a value of the
// wrong type. The column lies after the null, so {"id":"x","args":null gives 21.
TEST(ReadDefaulted, AbsentTakesDefaultButNullIsRefused) {
  const auto defaults = read<Server>(R"({"id":"x"})");
  ASSERT_TRUE(defaults) << defaults.error().display();
  EXPECT_TRUE(defaults->args.empty());
  EXPECT_FALSE(defaults->bearer_token);

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  for (const Case c :
       {Case{R"({"id":"x","args":null})", "invalid type: null, expected a sequence at line 1 column 21"},
        Case{R"({"id":"x","bearerToken":null})", "invalid type: null, expected a boolean at line 1 column 28"},
        Case{R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"}}) {
    const auto server = read<Server>(c.text);
    ASSERT_FALSE(server) << c.text;
    EXPECT_EQ(server.error().display(), c.message);
  }
}

// Whether an empty optional is written is settled field by field, not by its type. steamAppId and
// command appear as null, while coverUrl and description disappear.
TEST(WritePolicies, NullWhenAlwaysWrittenAndLeftOutOtherwise) {
  const auto manifest = read<Manifest>(kRequiredOnly);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(write(*manifest), R"({"schemaVersion":1,"slug":"demo","platforms":["windows"],"markers":[],"steamAppId":null})");

  // An empty list is also treated per field: args is written as [], while the manifest leaves out
  // an empty mcpServers.
  EXPECT_EQ(write(Server{"x"}), R"({"id":"x","command":null,"args":[],"bearerToken":false})");
  EXPECT_EQ(write(Server{"x", "d", "run", {"a"}, true}),
            R"({"id":"x","description":"d","command":"run","args":["a"],"bearerToken":true})");
}

// Because the empty server list is not written, both manifests have one text and hence one digest.
// Were it written as [], a manifest that spells the list out would get another digest than one
// that omits it. Its place at the front of the input does not matter either.
TEST(WritePolicies, EmptyAndAbsentDefaultedListGiveTheSameTextAndDigest) {
  const auto absent = read<Manifest>(kRequiredOnly);
  const auto empty = read<Manifest>(
      R"({"mcpServers":[],"schemaVersion":1,"slug":"demo","platforms":["windows"],"markers":[],"steamAppId":null})");
  ASSERT_TRUE(absent);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(write(*absent), write(*empty));
  EXPECT_EQ(sha256_digest(*absent), sha256_digest(*empty));
}

// The output order comes from the record and not from the input, which keeps the written text the
// same for equal records.
TEST(WriteOrder, KeysFollowDeclarationWhateverTheInputOrder) {
  const auto marker = read<Marker>(R"({"platforms":["linux","macos"],"required":false,"kind":"directory","path":"d"})");
  ASSERT_TRUE(marker) << marker.error().display();
  EXPECT_EQ(write(*marker), R"({"path":"d","kind":"directory","required":false,"platforms":["linux","macos"]})");
}

// Goes through both forms, text and tree, since the two readers differ in their handling of errors
// and positions and could drift apart.
TEST(RoundTrip, WriteThenReadGivesTheSameRecord) {
  const Manifest original = sample_manifest();
  const auto back = read<Manifest>(write(original));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, original);
  const auto from_tree = from_value<Manifest>(to_value(original));
  ASSERT_TRUE(from_tree) << from_tree.error().display();
  EXPECT_EQ(*from_tree, original);
}

// A record may also be given as a list without keys. The position then decides the field, so
// reordering a record's fields changes what such lists mean.
TEST(ArrayForm, ValuesInDeclarationOrder) {
  const auto marker = read<Marker>(R"(["Game.exe","file",true,["windows","linux"]])");
  ASSERT_TRUE(marker) << marker.error().display();
  EXPECT_EQ(*marker, (Marker{"Game.exe", EntryKind::File, true, {Platform::Windows, Platform::Linux}}));
}

// In the list ["x",null,"run"] the values go to id, description and command; args and bearerToken
// take their defaults. In list form an optional field must have its place filled, with null if
// need be, though in object form it may be absent. So ["x"] stops at the second field and is
// refused with length 1.
TEST(ArrayForm, DefaultedFieldsMayBeMissingAtTheEndButOptionalOnesMayNot) {
  const auto server = read<Server>(R"(["x",null,"run"])");
  ASSERT_TRUE(server) << server.error().display();
  EXPECT_EQ(*server, (Server{"x", std::nullopt, "run", {}, false}));

  const auto short_of_optional = read<Server>(R"(["x"])");
  ASSERT_FALSE(short_of_optional);
  EXPECT_EQ(short_of_optional.error().display(),
            "invalid length 1, expected struct Server with 5 elements at line 1 column 5");
}

// Unknown keys are passed over both between and after the known ones, whatever their values nest,
// and leave no trace in the record.
TEST(UnknownKeys, SkipPolicyPassesOverAnyWellFormedValue) {
  const auto op = read<CopyOp>(R"({"src":"a","extra":{"deep":[1,2.5e3,"\u00e9",{"x":null}]},"dst":"b","more":true})");
  ASSERT_TRUE(op) << op.error().display();
  EXPECT_EQ(*op, (CopyOp{"a", "b"}));
}

// Skipping does not mean searching for the next comma. For {"src":"a","x":[1,}} the error is at
// column 19, after the brace found where a list element should be, the same place a kept value
// would report.
TEST(UnknownKeys, SkippedValuesAreStillCheckedForSyntax) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Passing over a value checks its grammar, with the texts of the value checks.
  for (const Case c : {Case{R"({"src":"a","x":[1,}})", "expected value at line 1 column 19"},
                       Case{R"({"src":"a","x":"\q"})", "invalid escape at line 1 column 18"},
                       Case{R"({"src":"a","x":01})", "invalid number at line 1 column 17"},
                       Case{R"({"src":"a","x":{"k" 1}})", "expected `:` at line 1 column 21"},
                       Case{R"({"src":"a","x":[1 2]})", "expected `,` or `]` at line 1 column 19"},
                       Case{R"({"src":"a","x":)", "EOF while parsing a value at line 1 column 15"}}) {
    const auto op = read<CopyOp>(c.text);
    ASSERT_FALSE(op) << c.text;
    EXPECT_EQ(op.error().display(), c.message) << c.text;
  }
}

// The policy belongs to the record that holds the key. Here the stray key sits in a marker inside
// a list, so the message names the marker's keys, but the column still counts from the start of
// the whole line.
TEST(UnknownKeys, RefusedAtAnyDepth) {
  const auto manifest = read<Manifest>(
      R"({"schemaVersion":1,"slug":"s","platforms":[],"markers":[{"path":"p","kind":"file","required":true,"platforms":[],"note":""}]})");
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().display(),
            "unknown field `note`, expected one of `path`, `kind`, `required`, `platforms` at line 1 column 119");
}

// A table with free keys is strict about repeats even when the values are equal: the second "a" is
// refused right after its closing quote, at column 20. The sorted order of the output comes from
// std::map.
TEST(KeyedTable, ReadsAndWritesInKeyOrderAndRefusesRepeatedKeys) {
  const auto bag = read<Bag>(R"({"counts":{"b":-2,"a":1},"extra":null})");
  ASSERT_TRUE(bag) << bag.error().display();
  EXPECT_EQ(bag->counts, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", -2}}));
  EXPECT_EQ(write(*bag), R"({"counts":{"a":1,"b":-2},"extra":null})");

  const auto repeated = read<Bag>(R"({"counts":{"a":1,"a":1},"extra":null})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().display(), "duplicate field `a` at line 1 column 20");
}

// Inside a free JSON value a repeated key is no error and the later one wins, unlike in records
// and keyed tables. Here "a" ends as {"k":1}, and the keys are written sorted, with "a" before
// "z".
TEST(RawJsonMember, HoldsAnyValueAndKeepsTheLastOfRepeatedKeys) {
  const auto bag = read<Bag>(R"({"counts":{},"extra":{"z":[1,-2,2.5,"s",true,null],"a":{},"a":{"k":1}}})");
  ASSERT_TRUE(bag) << bag.error().display();
  EXPECT_EQ(bag->extra, nlohmann::json::parse(R"({"a":{"k":1},"z":[1,-2,2.5,"s",true,null]})"));
  EXPECT_EQ(write(*bag), R"({"counts":{},"extra":{"a":{"k":1},"z":[1,-2,2.5,"s",true,null]}})");

  // A null is a value that such a member can hold, so leaving the key out is not read as null but
  // reported as missing.
  const auto missing = read<Bag>(R"({"counts":{}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "missing field `extra` at line 1 column 13");
}

// This field has three outcomes: null reads as no list, [] as a list with nothing in it, and
// absence is an error. A change that treated absence as null would hide a report that lacks the
// key. preview is looser, since it may be left out and is then written as null.
TEST(MustBePresent, NullIsNoneButAbsenceIsMissing) {
  const auto unknown = read<Report>(R"({"dependencies":null})");
  ASSERT_TRUE(unknown) << unknown.error().display();
  EXPECT_FALSE(unknown->dependencies);
  const auto empty = read<Report>(R"({"dependencies":[]})");
  ASSERT_TRUE(empty) << empty.error().display();
  ASSERT_TRUE(empty->dependencies);
  EXPECT_TRUE(empty->dependencies->empty());
  EXPECT_EQ(write(*unknown), R"({"dependencies":null,"preview":null})");

  const auto absent = read<Report>(R"({"preview":null})");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display(), "missing field `dependencies` at line 1 column 16");
  // The same rule holds for a tree, but the message has no position to give.
  EXPECT_EQ(from_value<Report>(nlohmann::json::object()).error().display(), "missing field `dependencies`");
}

TEST(RawJsonText, KeepsAnyValueAsCompactTextAndWritesItAsItStands) {
  const auto report = read<Report>(R"({"dependencies":null,"preview":{ "b" : [1, -2, 2.5e0, "\u00e9"], "a":{}}})");
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_TRUE(report->preview);
  // The kept text is written anew and is not a copy of the input. Blanks go, keys are sorted,
  // 2.5e0 becomes 2.5 and the escape becomes the character itself, so two spellings of one value
  // end up as equal text.
  EXPECT_EQ(report->preview->text, R"({"a":{},"b":[1,-2,2.5,"é"]})");
  // The text goes in as JSON and not as a quoted string, so the object appears unescaped inside
  // the report.
  EXPECT_EQ(write(*report), R"({"dependencies":null,"preview":{"a":{},"b":[1,-2,2.5,"é"]}})");
  EXPECT_EQ(from_value<Report>(to_value(*report)).value(), *report);
  // Still checked for syntax.
  EXPECT_EQ(read<Report>(R"({"dependencies":null,"preview":[1,]})").error().display(), "trailing comma at line 1 column 35");
}

// The form of each value picks the alternative: text, or a list of texts, with null for no answer.
// An empty list counts as a list and stays apart from null. The number 7 is stored as text, so the
// id comes back as "7" in the output.
TEST(Untagged, TakesTheFirstAlternativeThatReads) {
  const auto ids = read<Ids>(R"({"id":7,"answers":["one",null,["a","b"],[]]})");
  ASSERT_TRUE(ids) << ids.error().display();
  ASSERT_EQ(ids->answers.size(), 4u);
  EXPECT_EQ(ids->answers[0], Answer{"one"});
  EXPECT_FALSE(ids->answers[1]);
  EXPECT_EQ(ids->answers[2], (Answer{std::vector<std::string>{"a", "b"}}));
  EXPECT_EQ(ids->answers[3], Answer{std::vector<std::string>{}});
  EXPECT_EQ(write(*ids), R"({"id":"7","answers":["one",null,["a","b"],[]]})");
  EXPECT_EQ(from_value<Ids>(to_value(*ids)).value(), *ids);
}

// A text that no alternative or conversion accepts, with the full message including its position.
struct Refused {
  std::string name;
  std::string text;
  std::string message;
};

// Keeps failure output to the case's name, as googletest would otherwise print the bytes of the
// struct.
void PrintTo(const Refused& c, std::ostream* out) { *out << c.name; }

class UntaggedAndConvertedRefusal : public ::testing::TestWithParam<Refused> {};

// The refusal has no place of its own: it takes the place where reading stopped, after the
// enclosing array or object when that closes, else just after the value.
TEST_P(UntaggedAndConvertedRefusal, IsPlacedWhereReadingStopped) {
  const auto ids = read<Ids>(GetParam().text);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().display(), GetParam().message);
}

// There are two stages of refusal. 42.0 and 9223372036854775808 fit no alternative of the id, so
// the message names the untagged type; "042" and -3 do fit one and fail the conversion after it.
// The places follow from what comes next: "id":42.0 is followed by a comma, so the column is 10,
// just after the value, but "id":-3 stands last in its object, so the column is 22, after the
// brace.
INSTANTIATE_TEST_SUITE_P(
    Cases, UntaggedAndConvertedRefusal,
    ::testing::Values(
        Refused{"NumberAnswer", R"({"id":1,"answers":["a",5]})",
                "data did not match any variant of untagged enum Answer at line 1 column 25"},
        Refused{"ListWithANumber", R"({"id":1,"answers":[["a",1]] })",
                "data did not match any variant of untagged enum Answer at line 1 column 27"},
        Refused{"FloatId", R"({"id":42.0,"answers":[]})",
                "data did not match any variant of untagged enum Id at line 1 column 10"},
        Refused{"IdPastI64", R"({"id":9223372036854775808,"answers":[]})",
                "data did not match any variant of untagged enum Id at line 1 column 25"},
        Refused{"LeadingZero", R"({"id":"042","answers":[]})", "id must be a positive integer at line 1 column 11"},
        Refused{"NegativeInteger", R"({"answers":[],"id":-3})", "id must be a positive integer at line 1 column 22"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return info.param.name; });

// The largest signed 64-bit value gives the same text whether it is written as a string or as a
// number. "0" consists of digits but is not positive, so it is refused, and a tree gives no
// position.
TEST(Converted, KeepsTheCheckedFormAndTheLargestValue) {
  EXPECT_EQ(read<Ids>(R"({"id":"9223372036854775807","answers":[]})").value().id.text, "9223372036854775807");
  EXPECT_EQ(read<Ids>(R"({"id":9223372036854775807,"answers":[]})").value().id.text, "9223372036854775807");
  EXPECT_EQ(from_value<Ids>(nlohmann::json::parse(R"({"id":"0","answers":[]})")).error().display(),
            "id must be a positive integer");
}

// "id" and "ident" fill one field, so giving both is a repeat even with equal values. The message
// uses the main name, although the key at column 25 is "ident".
TEST(OtherName, ReadsEitherKeyAndRefusesBoth) {
  const auto whole = read<Whole>(R"({"ident":"x","a":"A"})");
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->id, "x");
  EXPECT_EQ(read<Whole>(R"({"id":"x","a":"A","ident":"x"})").error().display(), "duplicate field `id` at line 1 column 25");
}

// Keys are handed out in steps: id goes to the record, a and b to the part, and what nobody
// claims, y and z, to the rest. Since the rest takes any key, a misspelt one is kept there and not
// refused.
TEST(Flatten, SplitsTheMembersBetweenTheRecordItsPartsAndTheRest) {
  const auto whole = read<Whole>(R"({"z":[1,{"q":null}],"a":"A","id":"1","b":null,"y":true})");
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->part, (Part{"A", std::nullopt}));
  EXPECT_EQ(whole->rest,
            (std::map<std::string, nlohmann::json>{{"y", true}, {"z", nlohmann::json::parse(R"([1,{"q":null}])")}}));
  // Written order is the record's own members, then those of the part, then the rest sorted by
  // key. The null of b belongs to the part and is kept.
  EXPECT_EQ(write(*whole), R"({"id":"1","a":"A","b":null,"y":true,"z":[1,{"q":null}]})");
  EXPECT_EQ(from_value<Whole>(to_value(*whole)).value(), *whole);

  // The record's own keys are missed first, then those of its parts; only an object will do.
  EXPECT_EQ(read<Whole>(R"({"b":"B"})").error().display(), "missing field `id` at line 1 column 9");
  EXPECT_EQ(read<Whole>(R"({"id":"1","b":"B"})").error().display(), "missing field `a` at line 1 column 18");
  // The list form cannot work here because the leftover members have no fixed positions. The
  // refusal comes before anything is taken in, hence column 0.
  EXPECT_EQ(read<Whole>(R"(["1","A",null])").error().display(),
            "invalid type: sequence, expected struct Whole at line 1 column 0");
}

// The request takes "game" and passes the remaining keys to the union, where "op" selects the
// alternative. Writing puts the tag first among the union's members.
TEST(Flatten, ReadsATaggedUnionFromTheKeysLeftOver) {
  const auto request = read<Request>(R"({"op":"mkdir","game":"g","dst":"d"})");
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_EQ(request->mode, FileOp{MkdirOp{"d"}});
  EXPECT_EQ(write(*request), R"({"game":"g","op":"mkdir","dst":"d"})");

  // The alternative picked by the tag is strict about its keys: "src" is refused for mkdir, and
  // only the keys of that alternative are listed.
  EXPECT_EQ(from_value<Request>(nlohmann::json::parse(R"({"game":"g","op":"mkdir","dst":"d","src":"s"})")).error().display(),
            "unknown field `src`, expected `dst`");
  EXPECT_EQ(from_value<Request>(nlohmann::json::parse(R"({"game":"g","dst":"d"})")).error().display(), "missing field `op`");
  // The keys left over form a complete mkdir, so the error is about the request's own key and
  // nothing else.
  EXPECT_EQ(from_value<Request>(nlohmann::json::parse(R"({"dst":"d","op":"mkdir"})")).error().display(),
            "missing field `game`");
  EXPECT_EQ(from_value<Request>(nlohmann::json::parse(R"({"game":"g","op":"rmdir"})")).error().display(),
            "unknown variant `rmdir`, expected `copy` or `mkdir`");
}

// Names must match in full and in case. The empty string matches no name, so it is an error and
// not a default value.
TEST(EnumFromText, MatchesTheNamesExactly) {
  EXPECT_EQ(enum_from_text<Platform>("linux").value(), Platform::Linux);
  EXPECT_EQ(enum_from_text<Platform>("Linux").error().display(),
            "unknown variant `Linux`, expected one of `windows`, `macos`, `linux`");
  EXPECT_FALSE(enum_from_text<Platform>(""));
}

// read_record turns the reader's error into an application error for callers that deal in those.
// The position is folded into the text, as the application error takes over only the displayed
// form: {"text":1 is 9 bytes, hence column 9.
TEST(ReadRecord, FailureBecomesAJsonApplicationError) {
  const auto result = read_record<Label>(R"({"text":1})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Json);
  EXPECT_EQ(result.error().text(), "invalid type: integer `1`, expected a string at line 1 column 9");

  const auto ok = read_record<Label>(R"({"text":"t"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "t");
}

// The rules match those of the text reader, but some wordings differ because the whole value is
// already known. A number for an enum is named with its type here, where text gives "expected
// value". A list that is too long is reported with its full length, 5, where text stops at the
// first surplus element with "trailing characters".
TEST(FromValue, SameRulesWithoutPositions) {
  struct Case {
    std::string_view value;
    std::string_view message;
  };
  for (const Case c :
       {Case{R"({"path":"p"})", "missing field `kind`"},
        Case{R"({"path":"p","kind":"File"})", "unknown variant `File`, expected `file` or `directory`"},
        Case{R"({"path":"p","kind":5})", "invalid type: integer `5`, expected string or map"},
        Case{R"({"path":"p","kind":{"file":null,"directory":null}})", "invalid value: map, expected map with a single key"},
        Case{R"({"path":"p","zz":1})", "unknown field `zz`, expected one of `path`, `kind`, `required`, `platforms`"},
        Case{R"(["p","file",true,[],1])", "invalid length 5, expected fewer elements in array"},
        Case{R"(["p"])", "invalid length 1, expected struct Marker with 4 elements"}}) {
    const auto marker = from_value<Marker>(nlohmann::json::parse(c.value));
    ASSERT_FALSE(marker) << c.value;
    EXPECT_EQ(marker.error().display(), c.message) << c.value;
    // Guards against a place of zero being shown as if it were a real one.
    EXPECT_FALSE(marker.error().has_position());
  }
}

}  // namespace
}  // namespace vlm::json::testing

namespace vlm::json {
namespace {

// Builds the nesting from the inside out in a loop: 1 gives [], 2 gives [[]], and anything below 1
// also gives []. Moving the value into the next list avoids copying the whole chain at each level,
// which would make 200000 levels very slow.
nlohmann::json nested_arrays(int levels) {
  nlohmann::json value = nlohmann::json::array();
  for (int i = 1; i < levels; ++i) value = nlohmann::json::array({std::move(value)});
  return value;
}

// A tree built in memory has not passed through the text reader's depth check, so from_value must
// enforce the limit itself. It is the same one: 127 levels pass and 128 are refused.
TEST(FromValue, RefusesValuesNestedPastTheLimitWithoutRecursing) {
  EXPECT_TRUE(from_value<nlohmann::json>(nested_arrays(127)));
  const auto refused = from_value<nlohmann::json>(nested_arrays(128));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "recursion limit exceeded");
  // Deep enough to overflow the stack of a recursive reader.
  EXPECT_FALSE(from_value<nlohmann::json>(nested_arrays(200000)));
}

}  // namespace
}  // namespace vlm::json
