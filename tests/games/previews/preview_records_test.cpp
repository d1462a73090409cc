// The game change previews read back exactly what their writers produce, refuse what they do not
// declare, and compare field for field; the launch target and the launcher edit read their
// tagged forms with the leniencies and refusals their users rely on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "games/previews/preview_records.hpp"

namespace vlm::game_previews {
namespace {

using game_actions::LaunchTarget;
using nlohmann::json;

// Parentheses matter here: `{64, 'a'}` would pick the initializer-list constructor and give the
// two characters `@a`. The result has the 64 characters of a SHA-256 in hex.
const std::string kDigest(64, 'a');

// The flag for a changed launch path is derived from the edit, so a sample cannot contradict
// itself: a default edit gives false, Clear and Set give true. Braced initialization evaluates
// left to right, so `edit.kind` is read before `edit` is moved from; keep that order if the fields
// change.
UpdatePreview sample_update(LaunchPathEdit edit, std::optional<std::string> current, std::optional<std::string> target) {
  return UpdatePreview{"game_1",
                       "Old",
                       "/games/a",
                       "New",
                       std::move(current),
                       std::move(target),
                       edit.kind != LaunchPathEdit::Kind::Keep,
                       std::move(edit),
                       kDigest};
}

// The reader's text of a refused value.
template <class T>
std::string refusal(const json& value) {
  // A value that is read after all yields `<read>`, which matches none of the expected messages,
  // so the case fails with a clear difference instead of asking a successful result for its error.
  // The check of the kind is not fatal, so the text is still returned and compared when the kind
  // is wrong.
  auto read = read_preview<T>(value);
  if (read) return "<read>";
  EXPECT_EQ(read.error().kind(), ErrorKind::Json);
  return read.error().text();
}

TEST(GamePreviewRecords, EveryRecordReadsBackEqualToWhatWasWritten) {
  // The two registrations swap which optional texts are present, so slug, version and App ID are
  // each read back once as null and once as text. The trailing slash of `/g/` must survive too:
  // reading back does not tidy paths.
  const RegistrationPreview registration{"game_1", "A", "/g", "windows", std::nullopt, std::nullopt, "440", "/g/", kDigest};
  EXPECT_EQ(read_preview<RegistrationPreview>(write_preview(registration)).value(), registration);
  const RegistrationPreview bound{"game_1", "A", "/g", "windows", "slug", "1.0", std::nullopt, "/g", kDigest};
  EXPECT_EQ(read_preview<RegistrationPreview>(write_preview(bound)).value(), bound);
  // The four updates cover the three kinds of edit, with Keep both without any launch path and
  // with the same path before and after.
  for (const auto& update : {sample_update({}, std::nullopt, std::nullopt), sample_update({}, "/g/a.sh", "/g/a.sh"),
                             sample_update({LaunchPathEdit::Kind::Clear, {}}, "/g/a.sh", std::nullopt),
                             sample_update({LaunchPathEdit::Kind::Set, "/g/b.sh"}, std::nullopt, "/g/b.sh")}) {
    EXPECT_EQ(read_preview<UpdatePreview>(write_preview(update)).value(), update);
  }
  const RemovalPreview removal{"game_1", "A", "/g", {{"mods", "/m"}, {"saves", "/s"}}, kDigest};
  EXPECT_EQ(read_preview<RemovalPreview>(write_preview(removal)).value(), removal);
  // The two targets fill opposite fields: the program has a path and an empty URL, the steam
  // target a URL and an empty path. The steam preview also has no launch path of its own.
  const LaunchPreview program{"game_1", "A", "/g", "/g/run", {LaunchTarget::Kind::Program, "/g/run", {}}, kDigest};
  const LaunchPreview steam{"game_1", "A", "/g", std::nullopt, {LaunchTarget::Kind::Steam, {}, "steam://rungameid/480"},
                            kDigest};
  EXPECT_EQ(read_preview<LaunchPreview>(write_preview(program)).value(), program);
  EXPECT_EQ(read_preview<LaunchPreview>(write_preview(steam)).value(), steam);
}

TEST(GamePreviewRecords, WritersKeepEveryKeyInByteOrderWithNullForAbsentTexts) {
  const RemovalPreview removal{"game_1", "A", "/g", {}, kDigest};
  // The JSON library's default object keeps its keys sorted, so `stateSha256` comes before
  // `userRoots` here although the refusal messages list it last. An empty list of roots is written
  // as `[]`, neither null nor left out. The raw string is closed and reopened around the digest to
  // splice it in.
  EXPECT_EQ(write_preview(removal).dump(),
            R"({"gameId":"game_1","gameName":"A","rootPath":"/g","stateSha256":")" + kDigest + R"(","userRoots":[]})");
  // The value is const on purpose: on a mutable JSON object, `[]` with an absent key inserts a
  // null, and the comparison with null below would then pass even if the writer had dropped the
  // key.
  const json update = write_preview(sample_update({LaunchPathEdit::Kind::Set, "/g/b.sh"}, std::nullopt, "/g/b.sh"));
  EXPECT_EQ(update["currentLaunchPath"], nullptr);
  EXPECT_EQ(update["launchPathEdit"], json({{"kind", "set"}, {"path", "/g/b.sh"}}));
  EXPECT_EQ(update["changesLaunchPath"], true);
  const json keep = write_preview(sample_update({}, std::nullopt, std::nullopt));
  // A keep edit is written without a `path` key at all, not with a null one, and comparing the
  // whole object proves it.
  EXPECT_EQ(keep["launchPathEdit"], json({{"kind", "keep"}}));
  const LaunchPreview steam{"g", "A", "/g", std::nullopt, {LaunchTarget::Kind::Steam, {}, "steam://rungameid/480"}, kDigest};
  // The target holds just the field that its kind uses, so the empty program path of a steam
  // target leaves no trace in the text.
  EXPECT_EQ(write_preview(steam)["target"], json({{"kind", "steam"}, {"url", "steam://rungameid/480"}}));
}

TEST(GamePreviewRecords, AbsentAndNullOptionalTextsReadAlike) {
  // The written value has both launch paths as null. It is read once like that and once with the
  // two keys erased, and the two records must be equal.
  json value = write_preview(sample_update({}, std::nullopt, std::nullopt));
  const auto with_nulls = read_preview<UpdatePreview>(value).value();
  value.erase("currentLaunchPath");
  value.erase("targetLaunchPath");
  EXPECT_EQ(read_preview<UpdatePreview>(value).value(), with_nulls);
}

// `read` is a function so that the value is built and read inside the running test, where the
// expectation in `refusal` is charged to the right case. `name` becomes part of the test's name,
// so it must be unique and made of letters and digits.
struct RefusedCase {
  std::string name;
  std::function<std::string()> read;
  std::string message;
};

class RefusedPreviews : public ::testing::TestWithParam<RefusedCase> {};

// The whole message is compared, so a change in wording, quoting or the order of the listed fields
// fails here.
TEST_P(RefusedPreviews, NameWhatWasWrong) { EXPECT_EQ(GetParam().read(), GetParam().message); }

// One root is present so that the cases can reach into `userRoots[0]`.
json removal_value() { return write_preview(RemovalPreview{"game_1", "A", "/g", {{"mods", "/m"}}, kDigest}); }
json launch_value() {
  return write_preview(
      LaunchPreview{"g", "A", "/g", std::nullopt, {LaunchTarget::Kind::Steam, {}, "steam://rungameid/1"}, kDigest});
}
json update_value() { return write_preview(sample_update({}, std::nullopt, std::nullopt)); }
// Builds the positional form of an update: nine values in the order the record declares them, the
// two nulls being the launch paths and `false` the change flag. It is then cut or padded at the
// end to `count`. With 8 the digest is lost, with 10 one null follows it, and 9 would leave the
// array as built.
json update_array(std::size_t count) {
  const json value = update_value();
  json array = json::array({value["gameId"], value["gameName"], value["rootPath"], value["targetGameName"], nullptr, nullptr,
                            false, value["launchPathEdit"], value["stateSha256"]});
  while (array.size() > count) array.erase(array.size() - 1);
  while (array.size() < count) array.push_back(nullptr);
  // The length is then the sole thing wrong with the array, since the values that remain are valid
  // in their places.
  return array;
}

INSTANTIATE_TEST_SUITE_P(
    GamePreviewRecords, RefusedPreviews,
    ::testing::Values(
        RefusedCase{"RemovalWithAnExtraKey",
                    [] {
                      json v = removal_value();
                      v["extra"] = 1;
                      return refusal<RemovalPreview>(v);
                    },
                    "unknown field `extra`, expected one of `gameId`, `gameName`, `rootPath`, `userRoots`, `stateSha256`"},
        RefusedCase{"UserRootWithAnExtraKey",
                    [] {
                      json v = removal_value();
                      // The refusal lists the fields of the nested root, not those of the removal
                      // around it, and two fields are joined by "or" instead of following "one
                      // of".
                      v["userRoots"][0]["x"] = 1;
                      return refusal<RemovalPreview>(v);
                    },
                    "unknown field `x`, expected `rootId` or `path`"},
        RefusedCase{"NullUserRoots",
                    [] {
                      json v = removal_value();
                      // Null stands for an absent text but not for an empty list.
                      v["userRoots"] = nullptr;
                      return refusal<RemovalPreview>(v);
                    },
                    "invalid type: null, expected a sequence"},
        RefusedCase{"LaunchWithoutTargetAndDigest",
                    [] {
                      json v = launch_value();
                      // Two fields are missing and one is named. `target` wins although
                      // `stateSha256` sorts first, so the report follows the declared order and
                      // not that of the keys.
                      v.erase("target");
                      v.erase("stateSha256");
                      return refusal<LaunchPreview>(v);
                    },
                    "missing field `target`"},
        RefusedCase{"RegistrationWithANumericAppId",
                    [] {
                      json v = write_preview(RegistrationPreview{"g", "A", "/g", "linux", {}, {}, {}, "/g", kDigest});
                      // An App ID looks like a number, but it is a text in the record and 480 is
                      // not converted to "480".
                      v["steamAppId"] = 480;
                      return refusal<RegistrationPreview>(v);
                    },
                    "invalid type: integer `480`, expected a string"},
        RefusedCase{"UpdateArrayOfEight", [] { return refusal<UpdatePreview>(update_array(8)); },
                    "invalid length 8, expected struct UpdatePreview with 9 elements"},
        RefusedCase{"UpdateArrayOfTen", [] { return refusal<UpdatePreview>(update_array(10)); },
                    "invalid length 10, expected fewer elements in array"},
        RefusedCase{"AStringForARecord", [] { return refusal<RemovalPreview>(json("x")); },
                    "invalid type: string \"x\", expected struct RemovalPreview"},
        RefusedCase{"SetEditWithoutPath",
                    [] {
                      return refusal<LaunchPathEdit>(json{{"kind", "set"}});
                    },
                    "missing field `path`"},
        RefusedCase{"EditWithoutKind",
                    [] {
                      return refusal<LaunchPathEdit>(json{{"path", "/g/a"}});
                    },
                    "missing field `kind`"},
        RefusedCase{"EditOfAnUnknownKind",
                    [] {
                      return refusal<LaunchPathEdit>(json{{"kind", "move"}});
                    },
                    "unknown variant `move`, expected one of `keep`, `clear`, `set`"},
        RefusedCase{"KeepEditWithAPath",
                    [] {
                      // A keep edit refuses a path that has a value; a null path is accepted, as
                      // the test of the lenient forms shows.
                      return refusal<LaunchPathEdit>(json{{"kind", "keep"}, {"path", "/g/a"}});
                    },
                    "invalid type: string \"/g/a\", expected unit variant LaunchPathEdit::keep"},
        RefusedCase{"TargetOfAnUnknownKind",
                    [] {
                      json v = launch_value();
                      v["target"] = {{"kind", "shell"}};
                      return refusal<LaunchPreview>(v);
                    },
                    "unknown variant `shell`, expected one of `program`, `steam`, `proton`, `launcher`"},
        RefusedCase{"TargetWithoutKind",
                    [] {
                      json v = launch_value();
                      // The kind is not inferred from the fields present: a program path alone
                      // does not make a program target.
                      v["target"] = {{"programPath", "/g/run"}};
                      return refusal<LaunchPreview>(v);
                    },
                    "missing field `kind`"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(GamePreviewRecords, EditsAndTargetsReadTheirLenientForms) {
  // An explicit null path reads the same as no path, and the result equals a default edit, which
  // is therefore Keep.
  EXPECT_EQ(read_preview<LaunchPathEdit>(json{{"kind", "keep"}, {"path", nullptr}}).value(), LaunchPathEdit{});
  // Unlike the preview records, an edit ignores a key it does not know.
  EXPECT_EQ(read_preview<LaunchPathEdit>(json{{"kind", "clear"}, {"other", 1}}).value().kind, LaunchPathEdit::Kind::Clear);
  // The array form holds the kind and then the path. The parentheses around the expected value
  // keep the macro from splitting it at the comma inside its braces.
  EXPECT_EQ(read_preview<LaunchPathEdit>(json::array({"set", "/g/a"})).value(),
            (LaunchPathEdit{LaunchPathEdit::Kind::Set, "/g/a"}));
  json v = launch_value();
  // The tolerance ends at the target: the same extra key one level up, on the preview itself,
  // would be refused.
  v["target"]["extra"] = true;
  EXPECT_EQ(read_preview<LaunchPreview>(v).value().target.url, "steam://rungameid/1");
  v["target"] = json::array({"program", "/g/run"});
  EXPECT_EQ(read_preview<LaunchPreview>(v).value().target, (LaunchTarget{LaunchTarget::Kind::Program, "/g/run", {}}));
}

TEST(GamePreviewRecords, EqualityLooksAtOrderAndPresence) {
  const RemovalPreview a{"g", "A", "/g", {{"a", "/1"}, {"b", "/2"}}, kDigest};
  RemovalPreview b = a;
  // Both records hold the same two roots, so this fails if equality ever treats them as a set.
  std::swap(b.user_roots[0], b.user_roots[1]);
  EXPECT_NE(a, b);
  const LaunchPreview with{"g", "A", "/g", "/g/run", {LaunchTarget::Kind::Steam, {}, "steam://rungameid/1"}, kDigest};
  LaunchPreview without = with;
  // An absent launch path differs from a present one even though the target and all other fields
  // agree.
  without.launch_path.reset();
  EXPECT_NE(with, without);
}

}  // namespace
}  // namespace vlm::game_previews
