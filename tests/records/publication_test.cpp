// Publication records: the byte-exact previews their digests depend on, the two tagged unions,
// the platform's answers, the model's listing reply and the stored progress values.
#include <ostream>

#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "records/publication.hpp"

namespace vlm::records {
namespace {

const std::string kFiles =
    R"([{"name":"adapter.json","size":2,"sha256":"aa","text":"{}"},)"
    R"({"name":"SKILL.md","size":8,"sha256":"bb","text":"# 演示\n"}])";

const std::string kInstalledPreview =
    R"({"package":{"draftId":null,"slug":"demo","version":"1.0.0","title":"Demo","summary":"s","description":"d",)"
    R"("tags":["rpg"],"gameIds":[-1,9223372036854775807],"files":)" + kFiles +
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
  EXPECT_NE(text.find(R"("source":{"kind":"draft","draftId":"draft_1","writeTransactionId":"txn_2"})"),
            std::string::npos);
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
    R"("slug":"demo","version":"1.0.0","tags":[],"files":)" + kFiles +
    R"(,"destination":"https://example.invalid/api/v1/mcp","digest":"ee"})";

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
  EXPECT_EQ(read_ok<PublicationTarget>(R"(["release",5])"), PublicationTarget{ReleaseTarget{5}});
  EXPECT_FALSE(json::read<PublicationTarget>(R"(["first",5])"));
}

TEST(PublicationListingText, CoverPngIsEmptyWhenAbsentAndNeverNull) {
  const auto listing = read_ok<PublicationListing>(R"({"title":"T","summary":"S","description":"D","tags":[],"coverUrl":null})");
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
