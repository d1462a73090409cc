// The stored forms of journal entries, renames, the active count and trash requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/journal.hpp"
#include "records/trash_request.hpp"

namespace vlm::records {
namespace {

// The first eight object bytes count up from 1 and the rest are zero, so the expected inode shows
// the byte order as well as the value. The birth key is present with null, the form an identity
// takes when no birth time is known to it.
constexpr std::string_view kIdentity = R"({"volume":7,"object":[1,2,3,4,5,6,7,8,0,0,0,0,0,0,0,0],"birth":null})";

// Builds a done mkdir entry and pastes the argument in unchanged after the state. The argument
// must therefore be empty or start with its own comma, as in `,"renames":[]`; anything else gives
// text that is not JSON. The two park keys are left out on purpose, so that reading them as absent
// is covered too.
std::string entry_text(std::string_view renames) {
  return std::string(R"({"entry":{"operation":{"op":"mkdir","dst":"/g/d"},"before":null,"source":null,"impact":"add"},)") +
         R"("backup":"/b/0.original","undo":"/g/.vlm-retained/t/0-undone","created_dirs":[],"state":"done")" +
         std::string(renames) + "}";
}

// An absent list and an empty list are different states of the entry, and the reader must keep
// them apart.
TEST(JournalEntry, WritesAllEightKeysAndTellsNoRenamesFromAnEmptyList) {
  auto without = read_journal_entry(entry_text(""));
  ASSERT_TRUE(without) << without.error().display();
  EXPECT_FALSE(without->renames.has_value());
  // The written text is longer than the text read: source_park, overwrite_park and renames were
  // absent and come out as null. The comparison is on the exact text, so the key order and the
  // compact form are fixed here as well.
  EXPECT_EQ(write_journal_entry(*without),
            R"({"entry":{"operation":{"op":"mkdir","dst":"/g/d"},"before":null,"source":null,"impact":"add"},)"
            R"("backup":"/b/0.original","undo":"/g/.vlm-retained/t/0-undone","source_park":null,"overwrite_park":null,)"
            R"("created_dirs":[],"state":"done","renames":null})");
  auto empty = read_journal_entry(entry_text(R"(,"renames":[])"));
  ASSERT_TRUE(empty);
  // This must stop the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(empty->renames.has_value());
  EXPECT_TRUE(empty->renames->empty());
}

TEST(JournalEntry, ARenameReadsBackWithItsIdentity) {
  // The rename carries an unknown key, note, which is skipped, and leaves out retain_at and
  // expected_content, which then read as none.
  const std::string rename = std::string(R"({"from":"/a","to":"/b","identity":)") + std::string(kIdentity) +
                             R"(,"empty_dir_only":false,"note":"skipped"})";
  auto entry = read_journal_entry(entry_text(R"(,"renames":[)" + rename + "]"));
  ASSERT_TRUE(entry) << entry.error().display();
  const auto& read = (*entry->renames)[0];
  EXPECT_FALSE(read.retain_at.has_value());
  EXPECT_FALSE(read.expected_content.has_value());
  // The record holds the identity as stored; the conversion checks it and can fail, so its result
  // is tested before use.
  auto identity = from_identity_record(read.identity);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->volume, 7u);
  // The low eight bytes are taken little-endian: byte 0 is 0x01 and lands lowest, byte 7 is 0x08
  // and lands highest.
  EXPECT_EQ(identity->inode(), 0x0807060504030201u);
  // Comparing the two whole results also fails the test if the second read is refused. Equality is
  // on the entry, not on its text, since the unknown note is not written back.
  EXPECT_EQ(read_journal_entry(write_journal_entry(*entry)), entry);
}

// The name becomes part of the test's name, so it must be unique in the list and made of letters
// and digits.
struct BadJournal {
  std::string name;
  std::string text;
  std::string message;  // a part of the reader's message
};

class JournalEntryRefuses : public ::testing::TestWithParam<BadJournal> {};

// One bad part, even deep inside a rename, refuses the entry as a whole; no entry with the bad
// rename dropped is returned.
TEST_P(JournalEntryRefuses, TheWholeEntry) {
  auto entry = read_journal_entry(GetParam().text);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind(), ErrorKind::Json);
  EXPECT_NE(entry.error().text().find(GetParam().message), std::string::npos) << entry.error().text();
}

// The first case has one object byte too few, 15 for 16. The second shows that empty_dir_only has
// no default, unlike retain_at. The third stops after created_dirs, its sixth value, so the state
// is absent; the message names all 8 fields although 7 values are enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, JournalEntryRefuses,
    ::testing::Values(
        BadJournal{
            "FifteenObjectBytes",
            entry_text(
                R"(,"renames":[{"from":"/a","to":"/b","identity":{"volume":1,"object":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"birth":null},"empty_dir_only":false}])"),
            "16 bytes"},
        BadJournal{
            "RenameWithoutEmptyDirOnly",
            entry_text(std::string(R"(,"renames":[{"from":"/a","to":"/b","identity":)") + std::string(kIdentity) + "}]"),
            "missing field `empty_dir_only`"},
        BadJournal{
            "SixValuesInArrayForm",
            R"([{"operation":{"op":"mkdir","dst":"/d"},"before":null,"source":null,"impact":"add"},"/b","/u",null,null,[]])",
            "struct JournalEntry with 8 elements"}),
    [](const auto& info) { return info.param.name; });

// The seventh value is the state. Only the eighth, the renames, may be left off the end, and it
// then reads as none, just as an absent key does.
TEST(JournalEntry, SevenValuesInArrayFormReadWithoutRenames) {
  auto entry = read_journal_entry(
      R"([{"operation":{"op":"mkdir","dst":"/d"},"before":null,"source":null,"impact":"add"},"/b","/u",null,null,[],"pending"])");
  ASSERT_TRUE(entry) << entry.error().display();
  EXPECT_FALSE(entry->renames.has_value());
}

TEST(ActiveJournal, IsTheSingleCount) {
  EXPECT_EQ(write_active_journal(3), R"({"entry_count":3})");
  // A one-element array is read by position, so 2 becomes the entry count.
  EXPECT_EQ(read_active_journal("[2]")->entry_count, 2u);
}

TEST(TrashRequest, ReadsItsDefaultsAndRefusesANullReason) {
  // The unknown label is skipped. An absent game reads as none and an absent reason as the empty
  // string.
  auto only_paths = trash_request_from_value(nlohmann::json::parse(R"({"paths":["/g/a"],"label":"ignored"})"));
  ASSERT_TRUE(only_paths);
  EXPECT_EQ(*only_paths, (TrashRequest{{"/g/a"}, std::nullopt, ""}));
  auto array_form = trash_request_from_value(nlohmann::json::parse(R"([["/g/a"],null])"));
  ASSERT_TRUE(array_form);
  EXPECT_FALSE(array_form->game_id.has_value());
  // The reason is a plain string with a default, so it may be absent but not null, while the game
  // in the array above may be null.
  EXPECT_FALSE(trash_request_from_value(nlohmann::json::parse(R"({"paths":["/g/a"],"reason":null})")));
  EXPECT_FALSE(trash_request_from_value(nlohmann::json::parse(R"({"paths":null})")));
  // An empty array lacks even the paths, the one field without a default.
  auto empty_array = trash_request_from_value(nlohmann::json::parse("[]"));
  ASSERT_FALSE(empty_array);
  EXPECT_NE(empty_array.error().text().find("struct TrashRequest with 3 elements"), std::string::npos);
}

// The array form gives the fields by position: [paths, game_id, reason].
struct TrashArrayCase {
  std::string label;
  std::string input;
  std::optional<TrashRequest> expected;  // none: refused
  // The empty default is found in any text, so a refused case that leaves it out would check only
  // that the read fails.
  std::string error_part = "";
};

class TrashRequestArray : public ::testing::TestWithParam<TrashArrayCase> {};

// Reads one array and goes by the expected value: with one, the whole request must be equal;
// without one, the error must contain the given part.
TEST_P(TrashRequestArray, ReadsByPosition) {
  const auto& c = GetParam();
  auto read = trash_request_from_value(nlohmann::json::parse(c.input));
  if (c.expected) {
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, *c.expected);
  } else {
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().text().find(c.error_part), std::string::npos) << read.error().text();
  }
}

// Trailing fields may be left off, but not added: one to three values are read and four are
// refused. A null is taken for the game in second place and refused for the reason in third. In
// TextInsteadOfPaths the outer array is the request itself, so its string stands where the list of
// paths belongs.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrashRequestArray,
    ::testing::Values(
        TrashArrayCase{"OnlyPaths", R"([["/g/a"]])", TrashRequest{{"/g/a"}, std::nullopt, ""}},
        TrashArrayCase{"NullGameAndReason", R"([["/g/a"],null,"old"])", TrashRequest{{"/g/a"}, std::nullopt, "old"}},
        TrashArrayCase{"GameAndReason", R"([["/g/a","/g/b"],"g1","x"])", TrashRequest{{"/g/a", "/g/b"}, "g1", "x"}},
        TrashArrayCase{"NullReason", R"([["/g/a"],"g1",null])", std::nullopt, "invalid type: null"},
        TrashArrayCase{"NumberGame", R"([["/g/a"],3])", std::nullopt, "invalid type: integer"},
        TrashArrayCase{"TextInsteadOfPaths", R"(["/g/a"])", std::nullopt, "invalid type: string"},
        TrashArrayCase{"Empty", "[]", std::nullopt, "invalid length 0, expected struct TrashRequest with 3 elements"},
        TrashArrayCase{"FourElements", R"([["/g/a"],"g1","x","y"])", std::nullopt,
                       "invalid length 4, expected fewer elements in array"}),
    [](const ::testing::TestParamInfo<TrashArrayCase>& info) { return info.param.label; });

}  // namespace
}  // namespace vlm::records
