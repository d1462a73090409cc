// Scoring a folder against adapters by their disk markers, with launcher evidence, and the
// verdict over the scores. The folders are small trees made in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "fakes/temp_dir.hpp"
#include "games/registry/adapter_match.hpp"
#include "games/registry/game_root.hpp"

namespace vlm::games {
namespace {

namespace fs = std::filesystem;
using records::DiscoveryKind;
using records::DiscoverySource;
using records::GameAdapter;
using records::Marker;
using records::MarkerKind;
using records::Platform;

// Markers are for Windows unless a case says otherwise, which matches the default platform of
// `score`.
Marker file_marker(std::string path, bool required, std::vector<Platform> platforms = {Platform::Windows}) {
  return Marker{std::move(path), MarkerKind::File, required, std::move(platforms)};
}
Marker dir_marker(std::string path, bool required, std::vector<Platform> platforms = {Platform::Windows}) {
  return Marker{std::move(path), MarkerKind::Directory, required, std::move(platforms)};
}

GameAdapter adapter_of(std::string slug, std::vector<Marker> markers,
                       std::vector<Platform> platforms = {Platform::Windows}) {
  GameAdapter adapter;
  adapter.slug = std::move(slug);
  // The name is built from the member because the parameter `slug` has just been moved from. The
  // App ID is not set here; tests of launcher evidence add it themselves.
  adapter.name = adapter.slug + " adapter";
  adapter.version = "1.0.0";
  adapter.platforms = std::move(platforms);
  adapter.markers = std::move(markers);
  return adapter;
}

// Game.exe (file) and Data (folder), both required.
GameAdapter layout_adapter(std::vector<Marker> extra = {}) {
  std::vector<Marker> markers = {file_marker("Game.exe", true), dir_marker("Data", true)};
  // Extra markers go after the two required ones, and the tests compare matched markers as ordered
  // lists.
  markers.insert(markers.end(), extra.begin(), extra.end());
  return adapter_of("sample-game", std::move(markers));
}

// Copies as `std::string`, so that the lists of expected reasons can be written directly.
const std::string kMissingRequired(kMissingRequiredReason);
const std::string kGeneric(kGenericOnlyReason);

// Holds one game folder per test. Google Test makes a new fixture for each test, so `game_` starts
// empty and the folder is built at the first `score`, unless the test has set `game_` to another
// layout before that.
class AdapterScoring : public ::testing::Test {
 protected:
  // The scored paths start from the canonical form, so a link above the temporary folder cannot
  // affect the checks on links.
  void SetUp() override { root_ = *canonicalize(dir_.path().string()); }
  std::string make_game(bool with_exe = true, bool with_data = true) {
    const fs::path game = fs::path(root_) / "game";
    fs::create_directories(game);
    if (with_exe) vlm::testing::write_file(game / "Game.exe", "MZ");
    if (with_data) fs::create_directories(game / "Data");
    return game.string();
  }
  // Scores the test's one folder and expects a match. The failure is not fatal: a missing match is
  // replaced by an empty one, so the caller's own checks still run. Cases that expect no match
  // must call `score_adapter_markers` directly.
  AdapterMatch score(const GameAdapter& adapter, std::vector<DiscoverySource> sources = {},
                     Platform platform = Platform::Windows) {
    auto match = score_adapter_markers(make_game_once(), adapter, sources, platform);
    EXPECT_TRUE(match.has_value());
    return match.value_or(AdapterMatch{});
  }
  std::string make_game_once() {
    // Later calls return the same folder without rebuilding it, so files a test adds between two
    // scores are still there for the second.
    if (game_.empty()) game_ = make_game();
    return game_;
  }

  vlm::testing::TempDir dir_;
  std::string root_;
  std::string game_;
};

TEST_F(AdapterScoring, TheFullLayoutScoresOneAndAnAbsentOptionalMarkerTakesATenth) {
  const AdapterMatch full = score(layout_adapter());
  EXPECT_DOUBLE_EQ(full.confidence, 1.0);
  EXPECT_EQ(full.matched_markers, (std::vector<std::string>{"Game.exe", "Data"}));
  EXPECT_TRUE(full.distinctive_file_matched);
  EXPECT_TRUE(full.reasons.empty());

  // The optional markers share one tenth: with the single one absent, 1.0 falls to 0.9.
  EXPECT_DOUBLE_EQ(score(layout_adapter({dir_marker("Mods", false)})).confidence, 0.9);
  // With one of two optional markers now present, half of that tenth comes back and the score is
  // 0.95.
  fs::create_directories(fs::path(game_) / "Saves");
  EXPECT_DOUBLE_EQ(score(layout_adapter({dir_marker("Mods", false), dir_marker("Saves", false)})).confidence, 0.95);
}

TEST_F(AdapterScoring, AMissingRequiredFolderGivesThePartialScoreAndItsReason) {
  // Set before the first `score`, which would otherwise build the full layout.
  game_ = make_game(true, false);
  const AdapterMatch partial = score(layout_adapter());
  // This is 0.56, written as a product so that the expected value goes through the same kind of
  // floating-point arithmetic instead of being a rounded literal. It is above zero, so a partial
  // layout is still a match, though far from the 0.8 a confident verdict needs.
  EXPECT_DOUBLE_EQ(partial.confidence, 0.7 * 4 / 5);
  EXPECT_EQ(partial.missing_required_markers, std::vector<std::string>{"Data"});
  EXPECT_EQ(partial.reasons, std::vector<std::string>{kMissingRequired});
}

TEST_F(AdapterScoring, FoldersAndConfigurationFilesAloneStayBelowSixTenths) {
  // The folder also contains Game.exe, but this adapter does not list it, so it adds nothing.
  vlm::testing::write_file(fs::path(make_game_once()) / "config.ini", "x");
  const AdapterMatch generic = score(adapter_of("generic", {dir_marker("Data", true), file_marker("config.ini", true)}));
  // Both required markers match and the score still stops at exactly 0.6, because neither of them
  // is distinctive.
  EXPECT_DOUBLE_EQ(generic.confidence, 0.6);
  EXPECT_FALSE(generic.distinctive_file_matched);
  EXPECT_EQ(generic.reasons, std::vector<std::string>{kGeneric});
}

TEST_F(AdapterScoring, LinksCountOnlyAsTheirTargetInsideTheFolder) {
  game_ = make_game(false, false);
  vlm::testing::write_file(fs::path(root_) / "outside.exe", "MZ");
  // The link has the right name, but its target lies outside the game folder, so the required file
  // counts as missing.
  fs::create_symlink(fs::path(root_) / "outside.exe", fs::path(game_) / "Game.exe");
  fs::create_directories(fs::path(game_) / "RealData");
  // A relative target is resolved from the folder of the link, so this one leads to RealData
  // inside the game and counts as the folder Data.
  fs::create_directory_symlink("RealData", fs::path(game_) / "Data");
  // The marker with `..` names a file that really exists, which shows that it is refused for
  // leaving the folder and not for being absent. Being optional, it does not appear among the
  // missing required markers either.
  const AdapterMatch linked = score(layout_adapter({file_marker("../outside.exe", false)}));
  EXPECT_EQ(linked.matched_markers, std::vector<std::string>{"Data"});
  EXPECT_EQ(linked.missing_required_markers, std::vector<std::string>{"Game.exe"});
  EXPECT_FALSE(linked.distinctive_file_matched);
}

TEST_F(AdapterScoring, LauncherEvidenceAgreesLimitsOrAloneGivesAWeakMatch) {
  const DiscoverySource steam440{.kind = DiscoveryKind::Steam, .steam_app_id = "440"};
  const DiscoverySource steam999{.kind = DiscoveryKind::Steam, .steam_app_id = "999"};
  const DiscoverySource incomplete{.kind = DiscoveryKind::Epic, .complete_install = false};
  GameAdapter adapter = layout_adapter();
  adapter.steam_app_id = "440";

  const AdapterMatch agreeing = score(adapter, {steam440});
  // The disk layout alone already gives 1.0, so agreement leaves the number as it is and just adds
  // its reason.
  EXPECT_DOUBLE_EQ(agreeing.confidence, 1.0);
  EXPECT_EQ(agreeing.reasons, std::vector<std::string>{std::string(kAppIdAgreesReason)});
  const AdapterMatch foreign = score(adapter, {steam999});
  // A different App ID pulls a complete disk match from 1.0 down to 0.5, and an unfinished install
  // pulls it to 0.6. Both fall below the 0.8 threshold, so neither folder can be identified with
  // confidence.
  EXPECT_DOUBLE_EQ(foreign.confidence, 0.5);
  EXPECT_EQ(foreign.reasons, std::vector<std::string>{std::string(kAppIdDiffersReason)});
  const AdapterMatch unfinished = score(adapter, {incomplete});
  EXPECT_DOUBLE_EQ(unfinished.confidence, 0.6);
  EXPECT_EQ(unfinished.reasons, std::vector<std::string>{std::string(kIncompleteInstallReason)});

  // Nothing on disk: only an agreeing App ID makes a (weak) match.
  const std::string empty = (fs::path(root_) / "empty").string();
  fs::create_directories(empty);
  // Called directly because `score` would use the folder with the full layout.
  auto weak = score_adapter_markers(empty, adapter, std::vector{steam440}, Platform::Windows);
  ASSERT_TRUE(weak);
  EXPECT_DOUBLE_EQ(weak->confidence, 0.15);
  // The reasons have a fixed order: those about the disk come first and the launcher's last.
  EXPECT_EQ(weak->reasons, (std::vector<std::string>{kGeneric, kMissingRequired, std::string(kAppIdAgreesReason)}));
  // A differing App ID and no marker on disk leave nothing in favour of the adapter, so there is
  // no match at all instead of one with a score of zero.
  EXPECT_FALSE(score_adapter_markers(empty, adapter, std::vector{steam999}, Platform::Windows));
}

TEST_F(AdapterScoring, MarkersCountOnlyForThePlatformsTheyList) {
  GameAdapter adapter = layout_adapter();
  // The adapter supports Linux but its markers are still listed for Windows alone. A full Windows
  // layout on disk therefore gives no match when scored for Linux.
  adapter.platforms = {Platform::Windows, Platform::Linux};
  EXPECT_FALSE(score_adapter_markers(make_game_once(), adapter, {}, Platform::Linux));
}

// The platform a folder is recorded with and the warning of its layout, read against this host
// (Linux): one distinctive marker, listed for the platforms of each case.
struct LayoutCase {
  std::string name;
  std::vector<Platform> adapter_platforms;
  std::vector<Platform> marker_platforms;
  std::string platform;
  std::optional<NativeMessage> warning;
};

// The parameter comes through `WithParamInterface` because the fixture already derives from
// `Test`; `TestWithParam` would bring in a second `Test` base.
class LayoutAgainstHost : public AdapterScoring, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutAgainstHost, RecordsThePlatformAndWarnsOfAForeignLayout) {
  const LayoutCase& c = GetParam();
  vlm::testing::write_file(fs::path(make_game_once()) / "game.bin.dll", "bin");
  const GameAdapter adapter = adapter_of("game", {file_marker("game.bin.dll", true, c.marker_platforms)},
                                         c.adapter_platforms);
  // No platform is passed: choosing it from the adapter's list, the markers and the host is what
  // is tested here.
  auto candidate = choose_adapter_match(game_, std::vector{adapter}, {});
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->status, IdentificationStatus::HighConfidence);
  EXPECT_EQ(candidate->platform, c.platform);
  // An adapter that supports two platforms still yields one match, the one for its chosen
  // platform, and the candidate takes its platform from the same choice.
  ASSERT_EQ(candidate->matches.size(), 1u);
  EXPECT_EQ(platform_text(candidate->matches[0].platform), c.platform);
  if (c.warning) {
    ASSERT_EQ(candidate->warning_details.size(), 1u);
    EXPECT_EQ(candidate->warning_details[0], *c.warning);
  } else {
    EXPECT_TRUE(candidate->warning_details.empty());
  }
}

// The first three cases use the same two adapter platforms and vary the marker's list. Listed for
// both, Windows and Linux score alike and the host decides; listed for one, that platform wins
// even when it is not the host's. The expected texts hold on a Linux host.
INSTANTIATE_TEST_SUITE_P(
    Platforms, LayoutAgainstHost,
    ::testing::Values(
        LayoutCase{"EqualScoresGoToTheHost",
                   {Platform::Windows, Platform::Linux},
                   {Platform::Windows, Platform::Linux},
                   "linux",
                   std::nullopt},
        LayoutCase{
            "ALinuxLayoutIsNotForeign", {Platform::Windows, Platform::Linux}, {Platform::Linux}, "linux", std::nullopt},
        LayoutCase{"AWindowsLayoutRunsInAPrefix",
                   {Platform::Windows, Platform::Linux},
                   {Platform::Windows},
                   "windows",
                   localize_native_message_key("scan.proton_layout")},
        LayoutCase{"AMacLayoutIsForeign",
                   {Platform::Macos},
                   {Platform::Macos},
                   "macos",
                   localize_native_message("scan.foreign_layout", {{"platform", "macos"}})}),
    [](const auto& info) { return info.param.name; });

TEST_F(AdapterScoring, WithoutAMatchTheFolderIsUnidentifiedAndNamedByItsSourceOrItsName) {
  auto bare = choose_adapter_match(make_game_once(), {}, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, IdentificationStatus::Unidentified);
  EXPECT_EQ(bare->name, "game");
  // The candidate is written and parsed again to check the JSON form, where an absent slug stays
  // as null while an empty list of warnings is left out. The count of 11 keys catches a field
  // added or dropped by accident.
  const nlohmann::json written = nlohmann::json::parse(json::write(*bare));
  EXPECT_EQ(written["confidence"], 0);
  EXPECT_EQ(written["platform"], "unknown");
  EXPECT_EQ(written["suggestedAdapterSlug"], nullptr);
  EXPECT_EQ(written["requiresConfirmation"], true);
  EXPECT_FALSE(written.contains("warningDetails"));
  EXPECT_EQ(written.size(), 11u);

  const DiscoverySource named{.kind = DiscoveryKind::Epic, .display_name = "Launcher Name"};
  // The first source has no display name and is passed over, so the name comes from the second. A
  // launcher's name is preferred to the folder's own name, `game`.
  auto by_source = choose_adapter_match(game_, {}, std::vector{DiscoverySource{}, named});
  ASSERT_TRUE(by_source);
  EXPECT_EQ(by_source->name, "Launcher Name");

  // The byte 0xFF cannot occur in UTF-8. The name is refused instead of being repaired, since a
  // replaced character would no longer name the same folder.
  auto not_utf8 = choose_adapter_match("/tmp/\xff", {}, {});
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), AppError::invalid("目录名无法无损表示为 UTF-8"));
}

struct VerdictCase {
  std::string name;
  std::vector<double> confidences;
  IdentificationStatus status;
  bool ambiguous;
};

class IdentificationVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(IdentificationVerdict, FollowsTheThresholdAndTheMargin) {
  GameCandidate candidate;
  // The matches get the slugs a, b and so on, so that they count as different adapters.
  char slug = 'a';
  for (double confidence : GetParam().confidences) {
    candidate.matches.push_back(AdapterMatch{.slug = std::string(1, slug++), .confidence = confidence});
  }
  apply_identification_verdict(candidate);
  EXPECT_EQ(candidate.status, GetParam().status);
  // The candidate takes the confidence of the first match, so the cases list their scores from
  // best to worst.
  EXPECT_EQ(candidate.confidence, GetParam().confidences.empty() ? 0 : GetParam().confidences.front());
  EXPECT_EQ(candidate.suggested_adapter_slug.has_value(), GetParam().status == IdentificationStatus::HighConfidence);
  const bool warned = !candidate.warning_details.empty() && candidate.warning_details[0].key == "scan.adapter_ambiguous";
  EXPECT_EQ(warned, GetParam().ambiguous);
  // Without a confident match the platform must be unknown. Nothing is checked in the confident
  // cases, because these matches are made without a platform.
  if (GetParam().status != IdentificationStatus::HighConfidence) {
    EXPECT_EQ(candidate.platform, "unknown");
  }
}

// The threshold includes 0.8 itself, as 0.79 and 0.8 show. A lead of 0.1 is too small and one of
// 0.2 is enough. In doubles 0.95 - 0.8 comes out slightly below 0.15, and that pair is also
// ambiguous; rounding the difference first could change its verdict.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentificationVerdict,
    ::testing::Values(VerdictCase{"CloseSecondIsAmbiguous", {0.95, 0.85}, IdentificationStatus::Candidate, true},
                      VerdictCase{"ClearWinner", {1.0, 0.8}, IdentificationStatus::HighConfidence, false},
                      VerdictCase{"MarginComputedInDoubles", {0.95, 0.8}, IdentificationStatus::Candidate, true},
                      VerdictCase{"SingleBelowThreshold", {0.79}, IdentificationStatus::Candidate, false},
                      VerdictCase{"SingleAtThreshold", {0.8}, IdentificationStatus::HighConfidence, false},
                      VerdictCase{"NoMatch", {}, IdentificationStatus::Unidentified, false}),
    [](const auto& info) { return info.param.name; });

TEST(ValidateGameRoot, RefusesRelativePathsFilesAndMissingFolders) {
  vlm::testing::TempDir dir;
  vlm::testing::write_file(dir / "file.txt", "x");
  // This path does not exist either, yet the message is about being absolute, so that check comes
  // first.
  EXPECT_EQ(validate_game_root("relative/game").error(), AppError::invalid("请选择绝对目录路径"));
  EXPECT_EQ(validate_game_root((dir / "file.txt").string()).error(), AppError::invalid("游戏根必须是已存在的目录"));
  // A missing folder keeps its not-found error, apart from the message for a path that exists but
  // is a file.
  EXPECT_TRUE(is_not_found(validate_game_root((dir / "missing").string()).error()));
  // The filesystem root passes this general check; `check_new_game_root` is what refuses it for a
  // new game.
  EXPECT_EQ(validate_game_root("/").value(), "/");
  fs::create_directory_symlink(dir.path(), dir / "link");
  // The returned path is the link's target. It is compared with the canonical form because the
  // temporary folder may itself be reached through a link.
  EXPECT_EQ(validate_game_root((dir / "link").string()).value(), fs::canonical(dir.path()).string());
}

}  // namespace
}  // namespace vlm::games
