// Publication records: the byte-exact previews their digests depend on, the two tagged unions,
// the platform's answers, the manager publication record, the model's listing reply and the
// stored progress values.
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "records/publication.hpp"

namespace vlm::records {
namespace {

const std::string kFiles = R"([{"name":"adapter.json","size":2,"sha256":"aa","text":"{}"},)"
                           R"({"name":"SKILL.md","size":8,"sha256":"bb","text":"# 演示\n"}])";

const std::string kInstalledPreview =
    R"({"package":{"draftId":null,"slug":"demo","version":"1.0.0","title":"Demo","summary":"s","description":"d",)"
    R"("tags":["rpg"],"gameIds":[-1,9223372036854775807],"files":)" +
    kFiles +
    R"(,"archiveName":"demo.zip","archiveSha256":"cc","archiveSize":18446744073709551615,)"
    R"("contentType":"application/zip","workStatus":"published","destination":"https://example.invalid/api/v1/mcp"},)"
    R"("source":{"kind":"installed","slug":"demo","source":"catalog","deploymentTransactionId":null},"digest":"dd"})";

template <class T>
T read_ok(std::string_view text) {
  auto value = json::read<T>(text);
  EXPECT_TRUE(value) << (value ? "" : value.error().display());
  return value ? *value : T{};
}

TEST(PublicationPreviewText, InstalledSourceRoundTripsByteForByte) {
  const auto preview = read_ok<PublicationPreview>(kInstalledPreview);
  EXPECT_FALSE(preview.package.draft_id);
  EXPECT_EQ(preview.source, PublicationSource{(InstalledSource{"demo", "catalog", std::nullopt})});
  EXPECT_EQ(preview.package.files[1].text, "# 演示\n");
  EXPECT_EQ(json::write(preview), kInstalledPreview);
}

TEST(PublicationPreviewText, DraftSourceWritesKindFirst) {
  auto preview = read_ok<PublicationPreview>(kInstalledPreview);
  preview.package.draft_id = "draft_1";
  preview.source = DraftSource{"draft_1", "txn_2"};
  const std::string text = json::write(preview);
  EXPECT_NE(text.find(R"("source":{"kind":"draft","draftId":"draft_1","writeTransactionId":"txn_2"})"), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"package":{"draftId":"draft_1",)"));
  EXPECT_EQ(read_ok<PublicationPreview>(text), preview);
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct Refusal {
  std::string name;
  std::string text;
  std::string message;  // the start of the reader's text
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class PublicationPreviewRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(PublicationPreviewRefusal, GivesTheReadersText) {
  const auto preview = json::read<PublicationPreview>(GetParam().text);
  ASSERT_FALSE(preview);
  EXPECT_TRUE(preview.error().display().starts_with(GetParam().message)) << preview.error().display();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublicationPreviewRefusal,
    ::testing::Values(
        Refusal{"DraftIdInInstalledSource",
                replaced(kInstalledPreview, R"("kind":"installed",)", R"("kind":"installed","draftId":"x",)"),
                "unknown field `draftId`, expected one of `slug`, `source`, `deploymentTransactionId`"},
        Refusal{"UnknownSourceKind", replaced(kInstalledPreview, R"("kind":"installed")", R"("kind":"local")"),
                "unknown variant `local`, expected `draft` or `installed`"},
        Refusal{"GameIdPastI64", replaced(kInstalledPreview, "[-1,9223372036854775807]", "[18446744073709551615]"),
                "invalid value: integer `18446744073709551615`, expected i64"},
        Refusal{"NegativeArchiveSize", replaced(kInstalledPreview, "18446744073709551615", "-1"),
                "invalid value: integer `-1`, expected u64"},
        Refusal{"FractionalArchiveSize", replaced(kInstalledPreview, "18446744073709551615", "1.5"),
                "invalid type: floating point `1.5`, expected u64"},
        Refusal{"OneFile", replaced(kInstalledPreview, kFiles, R"([{"name":"a","size":0,"sha256":"","text":""}])"),
                "invalid length 1, expected an array of length 2"},
        Refusal{"ThreeFiles",
                replaced(kInstalledPreview, kFiles,
                         kFiles.substr(0, kFiles.size() - 1) + R"(,{"name":"a","size":0,"sha256":"","text":""}])"),
                "trailing characters"},
        Refusal{"ExtraKeyInPackage", replaced(kInstalledPreview, R"("archiveName")", R"("x":1,"archiveName")"),
                "unknown field `x`, expected one of `draftId`, `slug`"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

const std::string kManagerPreview =
    R"({"source":{"kind":"draft","draftId":"draft_1","writeTransactionId":"txn_1"},"target":{"kind":"first"},)"
    R"("slug":"demo","version":"1.0.0","tags":[],"files":)" +
    kFiles + R"(,"destination":"https://example.invalid/api/v1/mcp","digest":"ee"})";

TEST(ManagerPublicationPreviewText, LeavesOutTheFourOptionalKeys) {
  const auto preview = read_ok<ManagerPublicationPreview>(kManagerPreview);
  EXPECT_EQ(preview.target, PublicationTarget{FirstTarget{}});
  EXPECT_FALSE(preview.snapshot);
  EXPECT_EQ(json::write(preview), kManagerPreview);

  // Nulls read as none and are not written back; "release" carries its plug-in id.
  const auto full = read_ok<ManagerPublicationPreview>(replaced(
      replaced(kManagerPreview, R"({"kind":"first"})", R"({"kind":"release","pluginId":12})"), R"("digest":"ee"})",
      R"("digest":"ee","listing":{"title":"T","summary":"S","description":"D","tags":["a"]},"originalVersion":null,)"
      R"("remoteVersion":"0.9.0","snapshot":{"sourceSha256":["aa","bb"],"credentialBinding":"ff"}})"));
  EXPECT_EQ(full.target, PublicationTarget{ReleaseTarget{12}});
  ASSERT_TRUE(full.listing);
  EXPECT_EQ(full.listing->cover_png, "");
  EXPECT_EQ(json::write(full),
            replaced(replaced(kManagerPreview, R"({"kind":"first"})", R"({"kind":"release","pluginId":12})"),
                     R"("digest":"ee"})",
                     R"("digest":"ee","listing":{"title":"T","summary":"S","description":"D","tags":["a"]},)"
                     R"("remoteVersion":"0.9.0","snapshot":{"sourceSha256":["aa","bb"],"credentialBinding":"ff",)"
                     R"("remoteReleaseId":null}})"));
}

TEST(ManagerPublicationPreviewRead, RefusesAnExtraKeyAndAShortDigestPair) {
  EXPECT_TRUE(json::read<ManagerPublicationPreview>(replaced(kManagerPreview, R"("slug")", R"("x":1,"slug")"))
                  .error()
                  .display()
                  .starts_with("unknown field `x`, expected one of `source`, `target`, `slug`"));
  EXPECT_TRUE(json::read<PublicationSnapshot>(R"({"sourceSha256":["aa"],"credentialBinding":"ff"})")
                  .error()
                  .display()
                  .starts_with("invalid length 1, expected an array of length 2"));
  // Array forms: the first eight values, and a snapshot's first three.
  const auto short_snapshot = read_ok<PublicationSnapshot>(R"([["aa","bb"],"ff",null])");
  EXPECT_FALSE(short_snapshot.remote_release_id);
  EXPECT_FALSE(json::read<PublicationSnapshot>(R"([["aa","bb"],"ff"])"));
}

// ---------------------------------------------------------------------------------------------
// Stored and front-end forms against fixtures: every key in its place, nulls where a none is
// written as null, and the keys that are left out when none.

std::string fixture(std::string_view name) {
  std::ifstream file(std::string(VLM_FIXTURES_DIR) + "/publication_records/" + std::string(name));
  EXPECT_TRUE(file) << name;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Reads the text as T, from the text and from its parsed value alike, and writes it back.
template <class T>
std::string read_and_write_back(const std::string& text) {
  const auto from_text = json::read<T>(text);
  if (!from_text) return "refused: " + from_text.error().display();
  const auto from_value = json::from_value<T>(nlohmann::json::parse(text));
  if (!from_value) return "refused as a value: " + from_value.error().display();
  EXPECT_EQ(*from_value, *from_text);
  return json::write(*from_text);
}

struct FixtureCase {
  std::string name;
  std::string fixture;
  std::function<std::string(const std::string&)> round_trip;
};

void PrintTo(const FixtureCase& c, std::ostream* out) { *out << c.name; }

class PublicationFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(PublicationFixture, ReadsAndWritesBackByteForByte) {
  const std::string text = fixture(GetParam().fixture);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(GetParam().round_trip(text), text);
}

INSTANTIATE_TEST_SUITE_P(Records, PublicationFixture,
                         ::testing::Values(FixtureCase{"CompletedManagerRecord", "manager_record_completed.json",
                                                       read_and_write_back<PublicationRecord>},
                                           FixtureCase{"IntendedManagerRecord", "manager_record_intended.json",
                                                       read_and_write_back<PublicationRecord>},
                                           FixtureCase{"AdapterPreviewOfAnInstalledPackage",
                                                       "adapter_preview_installed.json",
                                                       read_and_write_back<PublicationPreview>}),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) { return info.param.name; });

TEST(PublicationRecordRead, TakesTheStoredValuesApart) {
  const auto record = read_ok<PublicationRecord>(fixture("manager_record_completed.json"));
  EXPECT_EQ(record.id, "manager_publish_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(record.state, PublicationState::Completed);
  EXPECT_EQ(record.approved_digest, record.preview.digest);
  ASSERT_TRUE(record.remote);
  EXPECT_EQ(record.remote->release_id, 8);
  EXPECT_EQ(record.preview.source,
            PublicationSource{(InstalledSource{"demo-game", "external", "txn_5b0e1c9a-2f4d-4c8e-9a1b-3d2e6f708192"})});
  EXPECT_EQ(record.preview.target, PublicationTarget{ReleaseTarget{42}});
  ASSERT_TRUE(record.preview.listing);
  EXPECT_EQ(record.preview.listing->cover_url, "https://platform.example.invalid/covers/42.png");
  ASSERT_TRUE(record.preview.snapshot);
  EXPECT_EQ(record.preview.snapshot->remote_release_id, 7);
  EXPECT_EQ(record.preview.snapshot->historical_version_floor, "1.1.5");
  EXPECT_EQ(record.preview.files[1].name, "SKILL.md");
  EXPECT_EQ(record.preview.files[1].size, record.preview.files[1].text.size());

  const auto intended = read_ok<PublicationRecord>(fixture("manager_record_intended.json"));
  EXPECT_FALSE(intended.approved_digest);
  EXPECT_FALSE(intended.remote);
  EXPECT_EQ(intended.state, PublicationState::Intended);
  EXPECT_EQ(intended.preview.target, PublicationTarget{FirstTarget{}});
  EXPECT_FALSE(intended.preview.listing || intended.preview.original_version || intended.preview.remote_version ||
               intended.preview.snapshot);
}

// Other spellings of the same records: each reads, and is written back as the fixture.
struct SpellingCase {
  std::string name;
  std::string fixture;
  std::string from;  // a piece of the fixture...
  std::string to;    // ...spelled this way
  std::function<std::string(const std::string&)> round_trip;
};

void PrintTo(const SpellingCase& c, std::ostream* out) { *out << c.name; }

class PublicationSpelling : public ::testing::TestWithParam<SpellingCase> {};

TEST_P(PublicationSpelling, ReadsAndIsWrittenAsTheFixture) {
  const std::string text = fixture(GetParam().fixture);
  EXPECT_EQ(GetParam().round_trip(replaced(text, GetParam().from, GetParam().to)), text);
}

const std::string kCompletedSnapshotTail = R"("remoteReleaseId":7,"historicalVersionFloor":"1.1.5"})";

INSTANTIATE_TEST_SUITE_P(
    Records, PublicationSpelling,
    ::testing::Values(
        SpellingCase{"RecordWithoutApprovalOrRemote", "manager_record_intended.json",
                     R"("approvedDigest":null,"state":"intended","remote":null,)", R"("state":"intended",)",
                     read_and_write_back<PublicationRecord>},
        SpellingCase{"PreviewWithNullOptionals", "manager_record_intended.json",
                     R"("destination":"https://platform.example.invalid/api/v1/mcp",)",
                     R"("listing":null,"originalVersion":null,"remoteVersion":null,"snapshot":null,)"
                     R"("destination":"https://platform.example.invalid/api/v1/mcp",)",
                     read_and_write_back<PublicationRecord>},
        SpellingCase{"KeysInAnotherOrder", "manager_record_intended.json",
                     R"({"id":"manager_publish_fedcba9876543210fedcba9876543210",)",
                     R"({"updatedAt":"2026-03-04T05:06:07.000Z","id":"manager_publish_fedcba9876543210fedcba9876543210",)",
                     [](const std::string& text) {
                       // The moved key now stands twice; drop its later copy first.
                       return read_and_write_back<PublicationRecord>(
                           replaced(text, R"(,"updatedAt":"2026-03-04T05:06:07.000Z"})", "}"));
                     }},
        SpellingCase{"SnapshotWithoutFloor", "manager_record_completed.json", kCompletedSnapshotTail,
                     R"("remoteReleaseId":7})",
                     [](const std::string& text) {
                       auto record = json::read<PublicationRecord>(text);
                       if (!record) return "refused: " + record.error().display();
                       EXPECT_FALSE(record->preview.snapshot->historical_version_floor);
                       record->preview.snapshot->historical_version_floor = "1.1.5";
                       return json::write(*record);
                     }},
        SpellingCase{"RemoteWithExtraKeys", "manager_record_completed.json", R"("hidden":false,)",
                     R"("hidden":false,"downloads":12,"owner":{"id":1},)", read_and_write_back<PublicationRecord>},
        SpellingCase{"InstalledSourceWithoutDeploymentTransaction", "adapter_preview_installed.json",
                     R"("source":"external","deploymentTransactionId":null})", R"("source":"external"})",
                     read_and_write_back<PublicationPreview>}),
    [](const ::testing::TestParamInfo<SpellingCase>& info) { return info.param.name; });

// Refusals of the stored forms; a value of another type than the record names the reader.
struct FormRefusal {
  std::string name;
  std::string fixture;
  std::string from;
  std::string to;
  std::function<std::string(const std::string&)> round_trip;
  std::string message;  // the start of the reader's text
};

void PrintTo(const FormRefusal& c, std::ostream* out) { *out << c.name; }

class PublicationFormRefusal : public ::testing::TestWithParam<FormRefusal> {};

TEST_P(PublicationFormRefusal, GivesTheReadersText) {
  const std::string outcome = GetParam().round_trip(replaced(fixture(GetParam().fixture), GetParam().from, GetParam().to));
  EXPECT_TRUE(outcome.starts_with("refused: " + GetParam().message)) << outcome;
}

const std::string kDraftSource = R"({"kind":"draft","draftId":"draft_0123456789abcdef0123456789abcdef",)"
                                 R"("writeTransactionId":"txn_0f8e2b7a-52b3-4c61-9d0e-1a2b3c4d5e6f"})";

INSTANTIATE_TEST_SUITE_P(
    Records, PublicationFormRefusal,
    ::testing::Values(
        FormRefusal{"SourceAsText", "manager_record_intended.json", kDraftSource, R"("draft")",
                    read_and_write_back<PublicationRecord>,
                    R"(invalid type: string "draft", expected internally tagged enum PublicationSource)"},
        FormRefusal{"SourceAsArray", "manager_record_intended.json", kDraftSource,
                    R"(["draft","draft_0123456789abcdef0123456789abcdef","txn_1"])", read_and_write_back<PublicationRecord>,
                    "invalid type: sequence, expected internally tagged enum PublicationSource"},
        FormRefusal{"TargetAsNumber", "manager_record_intended.json", R"({"kind":"first"})", "42",
                    read_and_write_back<PublicationRecord>,
                    "invalid type: integer `42`, expected internally tagged enum PublicationTarget"},
        FormRefusal{"TargetAsArray", "manager_record_completed.json", R"({"kind":"release","pluginId":42})",
                    R"(["release",42])", read_and_write_back<PublicationRecord>,
                    "invalid type: sequence, expected internally tagged enum PublicationTarget"},
        FormRefusal{"ReleaseWithoutPluginId", "manager_record_completed.json", R"({"kind":"release","pluginId":42})",
                    R"({"kind":"release"})", read_and_write_back<PublicationRecord>, "missing field `pluginId`"},
        FormRefusal{"ExtraKeyInDraftSource", "manager_record_intended.json", R"({"kind":"draft",)",
                    R"({"kind":"draft","slug":"demo-game",)", read_and_write_back<PublicationRecord>,
                    "unknown field `slug`, expected `draftId` or `writeTransactionId`"},
        FormRefusal{"ExtraKeyInRecord", "manager_record_intended.json", R"("state":"intended",)",
                    R"("state":"intended","phase":"prepared",)", read_and_write_back<PublicationRecord>,
                    "unknown field `phase`, expected one of `id`, `preview`, `approvedDigest`, `state`, `remote`, "
                    "`createdAt`, `updatedAt`"},
        FormRefusal{"CoverKeyInPreview", "manager_record_intended.json", R"("digest":)", R"("cover":"c","digest":)",
                    read_and_write_back<PublicationRecord>, "unknown field `cover`"},
        FormRefusal{"ExtraKeyInSnapshot", "manager_record_completed.json", kCompletedSnapshotTail,
                    R"("remoteReleaseId":7,"apiKey":"k"})", read_and_write_back<PublicationRecord>,
                    "unknown field `apiKey`, expected one of `sourceSha256`, `credentialBinding`"},
        FormRefusal{"UnknownState", "manager_record_intended.json", R"("state":"intended")", R"("state":"draft")",
                    read_and_write_back<PublicationRecord>,
                    "unknown variant `draft`, expected one of `intended`, `pending`, `unknown`, `completed`, `error`"},
        FormRefusal{"RecordWithoutCreatedAt", "manager_record_intended.json", R"("createdAt":"2026-03-04T05:06:07.000Z",)",
                    "", read_and_write_back<PublicationRecord>, "missing field `createdAt`"},
        FormRefusal{"RepeatedRecordKey", "manager_record_intended.json", R"("state":"intended",)",
                    R"("state":"intended","state":"error",)", read_and_write_back<PublicationRecord>,
                    "duplicate field `state`"},
        FormRefusal{"ExtraKeyInPackageFile", "adapter_preview_installed.json", R"({"name":"SKILL.md",)",
                    R"({"name":"SKILL.md","mode":420,)", read_and_write_back<PublicationPreview>,
                    "unknown field `mode`, expected one of `name`, `size`, `sha256`, `text`"}),
    [](const ::testing::TestParamInfo<FormRefusal>& info) { return info.param.name; });

TEST(PublicationRecordRead, ArrayFormNeedsAllSevenValues) {
  const auto record = read_ok<PublicationRecord>(fixture("manager_record_intended.json"));
  const nlohmann::json value = json::to_value(record);
  nlohmann::json array = nlohmann::json::array(
      {value["id"], value["preview"], nullptr, "intended", nullptr, value["createdAt"], value["updatedAt"]});
  const auto from_array = json::from_value<PublicationRecord>(array);
  ASSERT_TRUE(from_array) << from_array.error().display();
  EXPECT_EQ(*from_array, record);
  array.erase(array.size() - 1);
  const auto short_array = json::from_value<PublicationRecord>(array);
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().display(), "invalid length 6, expected struct PublicationRecord with 7 elements");
}

TEST(PublicationListingText, CoverPngIsEmptyWhenAbsentAndNeverNull) {
  const auto listing = read_ok<PublicationListing>(
      R"({"title":"T","summary":"S","description":"D","tags":[],"coverUrl":null})");
  EXPECT_EQ(listing.cover_png, "");
  EXPECT_FALSE(listing.cover_url);
  EXPECT_EQ(json::write(listing), R"({"title":"T","summary":"S","description":"D","tags":[]})");
  EXPECT_EQ(json::read<PublicationListing>(R"({"title":"T","summary":"S","description":"D","tags":[],"coverPng":null})")
                .error()
                .display(),
            "invalid type: null, expected a string at line 1 column 70");
}

TEST(PublishedPluginText, DefaultsNameAndReasonAndSkipsOtherKeys) {
  const auto receipt = read_ok<Receipt>(
      R"({"ok":true,"plugin":{"id":-4,"releaseId":9,"slug":"demo","version":"1.0.0","tags":[],"hidden":false,)"
      R"("downloads":3}})");
  EXPECT_EQ(receipt.plugin.id, -4);
  EXPECT_EQ(json::write(receipt.plugin),
            R"({"id":-4,"releaseId":9,"slug":"demo","version":"1.0.0","tags":[],"hidden":false,"name":"","reason":""})");
  for (const char* id : {"9223372036854775808", "1.0"}) {
    EXPECT_FALSE(json::read<PublishedPlugin>(std::string(R"({"id":)") + id +
                                             R"(,"releaseId":1,"slug":"s","version":"v","tags":[],"hidden":true})"))
        << id;
  }
}

TEST(ReplyText, TakesExactlyTheFourListingKeys) {
  const auto reply = read_ok<Reply>("{\"title\":\"T\",\"summary\":\"S\",\"description\":\"D\",\"tags\":[]}\n  ");
  EXPECT_TRUE(reply.tags.empty());
  EXPECT_TRUE(json::read<Reply>(R"({"title":"T","summary":"S","description":"D","tags":[],"coverUrl":"u"})")
                  .error()
                  .display()
                  .starts_with("unknown field `coverUrl`"));
  EXPECT_EQ(json::read<Reply>(R"({"title":"T","summary":"S","description":"D","tags":[]}{})").error().display(),
            "trailing characters at line 1 column 56");
  EXPECT_TRUE(json::read<Reply>(R"({"title":"T","summary":"S","description":"D","tags":"a"})")
                  .error()
                  .display()
                  .starts_with(R"(invalid type: string "a", expected a sequence)"));
}

TEST(SafetyRead, NeedsAllSixKeysAndSkipsOthers) {
  const auto safety = read_ok<Safety>(
      R"({"blocked":false,"manually_reviewed":true,"scan_state":"done","verdict":"clean","vt_state":"done",)"
      R"("vt_verdict":"clean","extra":[]})");
  EXPECT_TRUE(safety.manually_reviewed);
  EXPECT_TRUE(json::read<Safety>(R"({"blocked":false,"manually_reviewed":true,"scan_state":"","verdict":"","vt_state":""})")
                  .error()
                  .display()
                  .starts_with("missing field `vt_verdict`"));
  EXPECT_TRUE(json::read<Safety>(R"({"blocked":"false","manually_reviewed":true,"scan_state":"","verdict":"",)"
                                 R"("vt_state":"","vt_verdict":""})")
                  .error()
                  .display()
                  .starts_with(R"(invalid type: string "false", expected a boolean)"));
}

TEST(StoredProgress, ReadsExactNamesOnly) {
  EXPECT_EQ(read_publication_phase("uploadReady").value(), PublicationPhase::UploadReady);
  const auto lower = read_publication_phase("uploadready");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().kind(), ErrorKind::Json);
  EXPECT_EQ(lower.error().text(),
            "unknown variant `uploadready`, expected one of `prepared`, `createUploadPending`, `uploadCreated`, "
            "`startUploadPending`, `uploadStarted`, `partPutPending`, `partUploaded`, `completeUploadPending`, "
            "`awaitingScan`, `uploadReady`, `publishWorkPending`, `completed`");
  EXPECT_EQ(read_publication_step("putPart").value(), PublicationStep::PutPart);
  EXPECT_FALSE(read_publication_step(""));
  EXPECT_EQ(read_publication_state("error").value(), PublicationState::Error);
  EXPECT_FALSE(read_publication_state("Error"));
}

TEST(ReachPublicationSource, CallsTheLoaderOfTheSourcesKind) {
  const auto which = [](const PublicationSource& source) {
    return reach_publication_source(
        source, [](const std::string& id) { return "draft " + id; },
        [](const std::string& slug) { return "installed " + slug; });
  };
  EXPECT_EQ(which(DraftSource{"d1", "t1"}), "draft d1");
  EXPECT_EQ(which(InstalledSource{"demo", "catalog", std::nullopt}), "installed demo");
}

}  // namespace
}  // namespace vlm::records
