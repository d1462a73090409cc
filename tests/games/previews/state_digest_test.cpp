// The state digest's text: its escapes, identities, stored values in key order and the element
// lists of the registration and removal digests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/util/digest.hpp"
#include "games/previews/state_digest.hpp"

namespace vlm::game_previews {
namespace {

using nlohmann::json;

struct EscapeCase {
  std::string name;
  std::string text;
  std::string written;
};

class StateTextEscapes : public ::testing::TestWithParam<EscapeCase> {};

// The expected text includes the surrounding quotes, because `state_text` returns a complete JSON
// string and not just its escaped content.
TEST_P(StateTextEscapes, WriteTheTextAsTheDigestExpects) { EXPECT_EQ(state_text(GetParam().text), GetParam().written); }

INSTANTIATE_TEST_SUITE_P(GameStateDigest, StateTextEscapes,
                         ::testing::Values(EscapeCase{"Tab", "a\tb", R"("a\tb")"},
                                           EscapeCase{"Quote", "say \"hi\"", R"("say \"hi\"")"},
                                           EscapeCase{"ChineseAsItself", "游戏", "\"游戏\""},
                                           EscapeCase{"UnitSeparator", std::string("a\x1f"), R"("a\u001f")"},
                                           EscapeCase{"BackslashAndSlash", "C:\\a/b", R"("C:\\a/b")"},
                                           EscapeCase{"DeleteAsItself", std::string("\x7f"), "\"\x7f\""},
                                           EscapeCase{"NamedControls", "\b\f\n\r", R"("\b\f\n\r")"}),
                         [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

TEST(GameStateDigest, IdentitiesWriteTheirSixteenBytesAndBirth) {
  // The object number 258 is 0x0102, so its bytes are written lowest first as 2, 1 and then
  // fourteen zeros to fill the sixteen. The device number stays a plain number, and an unknown
  // birth is null instead of being left out.
  platform::FileIdentity identity = platform::FileIdentity::from_device_inode(2049, 258);
  EXPECT_EQ(state_identity(identity), R"({"volume":2049,"object":[2,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"birth":null})");
  // The first number of the birth is signed and may be negative.
  identity.birth = platform::FileBirth{-5, 7};
  EXPECT_EQ(state_identity(identity), R"({"volume":2049,"object":[2,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"birth":[-5,7]})");
}

TEST(GameStateDigest, StoredValuesAreWrittenWithSortedKeys) {
  // Sorting reaches the nested object as well, while the array keeps its order. Without this,
  // equal stored values could give different digests.
  EXPECT_EQ(state_value(json::parse(R"({"b":1,"a":{"d":2.5,"c":[true,null]}})")),
            state_value(json::parse(R"({"a":{"c":[true,null],"d":2.5},"b":1})")));
  EXPECT_EQ(state_value(json::parse(R"({"b":1,"a":"x"})")), R"({"a":"x","b":1})");
}

TEST(GameStateDigest, TheDigestIsTheSha256OfTheArrayText) {
  // The elements are already JSON text, so `game_state_text` just joins them with commas inside
  // brackets. A raw text passed without `state_text` would be neither quoted nor escaped.
  const std::string elements[] = {state_text("g"), std::string(kStateNull), state_unsigned(3)};
  EXPECT_EQ(game_state_text(elements), R"(["g",null,3])");
  EXPECT_EQ(game_state_digest(elements), util::hex_encode(util::sha256(R"(["g",null,3])")));
}

TEST(GameStateDigest, ARemovalWithoutUserRootsDigestsAnEmptyArray) {
  // The digest covers nine elements: the game's id, the seven values of this row and the list of
  // roots. The two absent values still take their places as null.
  const RemovalState row{"A", "/g", "t", "unknown", "unknown", std::nullopt, std::nullopt};
  const std::string expected = R"(["game_1","A","/g","t","unknown","unknown",null,null,[]])";
  EXPECT_EQ(removal_state_digest("game_1", row, {}), util::hex_encode(util::sha256(expected)));
  const RemovalUserRoot roots[] = {{"a", "/1"}, {"b", "/2"}};
  // A root becomes a pair of id and path inside one nested array, in the order given, so the same
  // roots in another order would digest differently.
  const std::string with_roots = R"(["game_1","A","/g","t","unknown","unknown",null,null,[["a","/1"],["b","/2"]]])";
  EXPECT_EQ(removal_state_digest("game_1", row, roots), util::hex_encode(util::sha256(with_roots)));
}

TEST(GameStateDigest, RegistrationChecksRefuseAnyDifference) {
  const RegistrationPreview approved{"g", "A", "/g", "linux", {}, {}, {}, "/g", std::string(64, 'a')};
  EXPECT_TRUE(check_registration_unchanged(approved, approved));
  RegistrationPreview moved = approved;
  // One changed character of the digest is enough; the other fields are still equal to the
  // approved ones.
  moved.state_sha256[0] = 'b';
  const auto refused = check_registration_unchanged(moved, approved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(refused.error().text(), kApprovalChangedText);

  platform::FileIdentity a = platform::FileIdentity::from_device_inode(1, 2);
  platform::FileIdentity b = a;
  EXPECT_TRUE(check_identity_unchanged(a, b));
  // A birth known on one side and unknown on the other counts as a difference, even with the same
  // device and object numbers.
  b.birth = platform::FileBirth{1, 0};
  EXPECT_FALSE(check_identity_unchanged(a, b));
}

}  // namespace
}  // namespace vlm::game_previews
