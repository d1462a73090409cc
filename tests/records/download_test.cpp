// Download records: the stored artifact with its flattened keys, the tools' arguments and their
// canonical texts, the written results, and the partial-download sidecar.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "records/download.hpp"

namespace vlm::records {
namespace {

// Has no braces, so that a test can add further keys before closing the object. The keys stand in
// the order they are written, which lets the same text serve as input and as expected output.
const std::string kArtifactKeys =
    R"("id":"art_1","path":"/data/downloads/mod.zip","filename":"mod.zip","size":120,"sha256":"aa","sha512":"bb",)"
    R"("integrity_verified":true,"requires_review":false,"auto_install_allowed":true,"warnings":["w"])";

TEST(CatalogArtifactText, WritesTheArtifactKeysThenItsOwnWhenPresent) {
  // The undeclared "extra" and the null project_page are both accepted, and both must be gone when
  // the record is written again.
  const auto recorded = read_catalog_artifact("{" + kArtifactKeys + R"(,"extra":{"x":1},"project_page":null})");
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_FALSE(recorded->project_page);
  EXPECT_FALSE(recorded->transport_path);
  EXPECT_FALSE(recorded->native_library_intent);
  EXPECT_EQ(write_catalog_artifact(*recorded), "{" + kArtifactKeys + "}");

  CatalogArtifact archived = *recorded;
  // The old path has to be saved before the next line replaces it. In the other order both members
  // would hold the library path.
  archived.transport_path = archived.artifact.path;
  archived.artifact.path = "/data/library/mod.zip";
  // The empty game id inside the intent is written as null, whereas an empty optional of the
  // artifact record itself is left out.
  archived.native_library_intent = NativeDownloadIntent{"Demo", std::nullopt, "https://example.invalid/p", "A"};
  const std::string text = write_catalog_artifact(archived);
  EXPECT_TRUE(text.ends_with(
      R"("transport_path":"/data/downloads/mod.zip","native_library_intent":{"game_name":"Demo","game_id":null,)"
      R"("project_page":"https://example.invalid/p","author_hint":"A"}})"))
      << text;
  EXPECT_EQ(read_catalog_artifact(text).value(), archived);

  // Records that differ only in the intent's author are different.
  CatalogArtifact other_author = archived;
  other_author.native_library_intent->author_hint = "B";
  EXPECT_NE(other_author, archived);
}

TEST(CatalogArtifactText, RefusesAMissingArtifactKeyAndAnArray) {
  std::string without = "{" + kArtifactKeys + "}";
  // Removes the key together with its comma, so the text stays valid JSON and only the missing
  // field can be the reason for the refusal.
  without.erase(without.find(R"("sha512":"bb",)"), std::string(R"("sha512":"bb",)").size());
  // The missing key is noticed at the closing brace, which is the last character, so the column
  // equals the length of the text.
  EXPECT_EQ(read_catalog_artifact(without).error().text(),
            "missing field `sha512` at line 1 column " + std::to_string(without.size()));
  // The artifact's keys lie flat among the record's own, and this record has no array form: an
  // array is refused for its type, whatever its length.
  EXPECT_TRUE(read_catalog_artifact(R"(["art_1"])")
                  .error()
                  .text()
                  .starts_with("invalid type: sequence, expected struct CatalogArtifact"));
  // Within the intent game_name is required, and giving only game_id does not replace it.
  EXPECT_TRUE(read_catalog_artifact("{" + kArtifactKeys + R"(,"native_library_intent":{"game_id":"g"}})")
                  .error()
                  .text()
                  .starts_with("missing field `game_name`"));
}

TEST(PlatformDownloadArgsText, CanonicalTextHasIdsThenPresentHintsThenOtherKeys) {
  // The keys are given in reverse, so the expected text shows that the writer uses its own order
  // and not that of the input.
  const auto args = json::read<PlatformDownloadArgs>(R"({"gameName":"Demo","file_id":12,"work_id":7})");
  ASSERT_TRUE(args) << args.error().display();
  EXPECT_TRUE(args->other.empty());
  EXPECT_EQ(json::write(*args), R"({"work_id":7,"file_id":12,"gameName":"Demo"})");

  const auto extra = json::read<PlatformDownloadArgs>(
      R"({"work_id":7,"file_id":12,"url":"https://example.invalid/a.zip","author":"A","b":[1, 2]})");
  ASSERT_TRUE(extra) << extra.error().display();
  // Of the three keys beside the ids, author is a known hint, so only url and b count as other
  // keys.
  EXPECT_EQ(extra->other.size(), 2u);
  // The hint comes first and the other keys follow sorted, b before url, although the input has
  // url first. The space inside the array is dropped too, so differently spaced arguments give the
  // same canonical text.
  EXPECT_EQ(json::write(*extra),
            R"({"work_id":7,"file_id":12,"author":"A","b":[1,2],"url":"https://example.invalid/a.zip"})");
}

struct Refusal {
  std::string name;
  std::string text;
  std::string message;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class PlatformDownloadArgsRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(PlatformDownloadArgsRefusal, GivesTheReadersText) {
  const auto args = json::read<PlatformDownloadArgs>(GetParam().text);
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().display(), GetParam().message);
}

// Every column here is that of the closing brace, even for a bad value near the start: the 0 for
// work_id stands at column 12 but is reported at 26. The fields are judged once the whole object
// has been read. For the same reason the repeated gameName is reported at 56 and not at the second
// key.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformDownloadArgsRefusal,
    ::testing::Values(Refusal{"ZeroWork", R"({"work_id":0,"file_id":12})",
                              "invalid value: integer `0`, expected a nonzero u64 at line 1 column 26"},
                      Refusal{"FileIdAsText", R"({"work_id":7,"file_id":"12"})",
                              R"(invalid type: string "12", expected u64 at line 1 column 28)"},
                      Refusal{"NegativeFile", R"({"work_id":7,"file_id":-1})",
                              "invalid value: integer `-1`, expected u64 at line 1 column 26"},
                      Refusal{"NoFileId", R"({"work_id":7})", "missing field `file_id` at line 1 column 13"},
                      Refusal{"HintGivenTwice", R"({"work_id":7,"file_id":12,"gameName":"A","gameName":"B"})",
                              "duplicate field `gameName` at line 1 column 56"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(ResolutionDownloadArgsText, NamesTheResolutionBesideTheHints) {
  const auto args = json::read<ResolutionDownloadArgs>(R"({"resolution_id":"r","gameId":"g"})");
  ASSERT_TRUE(args) << args.error().display();
  EXPECT_EQ(args->resolution.resolution_id, "r");
  EXPECT_EQ(args->hints.game_id, "g");
  EXPECT_EQ(json::read<ResolutionDownloadArgs>(R"({"gameId":"g"})").error().display(),
            "missing field `resolution_id` at line 1 column 14");
  // No hint at all is a download without hints.
  const auto bare = json::read<ResolutionDownloadArgs>(R"({"resolution_id":"r"})");
  ASSERT_TRUE(bare) << bare.error().display();
  // Missing hints give a default ClassificationInput and not an error, so callers can use the
  // hints without asking whether they were sent.
  EXPECT_EQ(bare->hints, ClassificationInput{});
  EXPECT_EQ(json::write(*bare), R"({"resolution_id":"r"})");
  // The second author counts as a repeat even though its value is null. A null is the same as an
  // absent hint only when the key appears once.
  EXPECT_TRUE(json::read<ResolutionDownloadArgs>(R"({"resolution_id":"r","author":"A","author":null})")
                  .error()
                  .display()
                  .starts_with("duplicate field `author`"));
}

TEST(DownloadResultsText, WriteEveryKeyWithNulls) {
  // The values are matched to the members by position, so a new or moved member of
  // ResolvedDownload has to be followed here.
  const ResolvedDownload resolved{"0f8e2b7a-52b3-4c61-9d0e-1a2b3c4d5e6f",
                                  "modrinth",
                                  "P",
                                  "V",
                                  "Mod",
                                  "1.0",
                                  "mod.jar",
                                  10,
                                  FileHashes{"aa", std::nullopt, std::nullopt, std::nullopt},
                                  std::nullopt,
                                  {}};
  // Results keep a fixed set of keys: the three unknown hashes and the homepage are written as
  // null, unlike the tools' arguments, where absent values are left out.
  EXPECT_EQ(json::write(resolved),
            R"({"resolution_id":"0f8e2b7a-52b3-4c61-9d0e-1a2b3c4d5e6f","source_id":"modrinth","project_id":"P",)"
            R"("version_id":"V","name":"Mod","version":"1.0","filename":"mod.jar","size":10,)"
            R"("hashes":{"sha256":"aa","sha512":null,"sha1":null,"md5":null},"homepage_url":null,"warnings":[]})");

  DownloadToolResult result;
  result.artifact = json::read<DownloadArtifact>("{" + kArtifactKeys + "}").value();
  result.artifact_id = "art_1";
  result.game_name = "Demo";
  // The artifact's keys are written flat and the result's own follow, so the id appears twice: as
  // "id" from the artifact and as "artifactId" from the result.
  EXPECT_EQ(json::write(result), "{" + kArtifactKeys +
                                     R"(,"artifactId":"art_1","gameId":null,"gameName":"Demo","projectPage":null,)"
                                     R"("authorHint":null})");
}

TEST(ToolArgumentsText, CanonicalFormsCarryOnlyWhatIsPresent) {
  // A null gameId is read as absent, so the canonical text is the same as if the key had never
  // been sent.
  const auto retry = json::read<RetryArgs>(R"({"artifactId":"a","gameId":null})");
  ASSERT_TRUE(retry) << retry.error().display();
  EXPECT_EQ(json::write(*retry), R"({"artifactId":"a"})");
  // An unknown key is reported where it ends, at column 34, before the rest of the object is read.
  EXPECT_EQ(json::read<RetryArgs>(R"({"artifactId":"a","gameId":"g","x":1})").error().display(),
            "unknown field `x`, expected one of `artifactId`, `gameId`, `gameName` at line 1 column 34");
  EXPECT_EQ(json::read<RetryArgs>(R"({"gameId":"g"})").error().display(), "missing field `artifactId` at line 1 column 14");

  const auto filed = json::read<Args>(R"({"filename":"mod.zip"})");
  ASSERT_TRUE(filed) << filed.error().display();
  EXPECT_EQ(json::write(*filed), R"({"filename":"mod.zip"})");
  // Only declared keys are taken, so a caller that sends a sourcePath gets an error and is not
  // left to think it was used.
  EXPECT_TRUE(json::read<Args>(R"({"filename":"mod.zip","sourcePath":"C:\\x"})")
                  .error()
                  .display()
                  .starts_with("unknown field `sourcePath`"));
  EXPECT_TRUE(json::read<Args>(R"({"modName":"m"})").error().display().starts_with("missing field `filename`"));
}

TEST(PartialMetaSidecar, ReadsSmallValidSidecarsOnly) {
  const std::string text = R"({"id":"p1","fingerprint":"fp","etag":"\"abc\"","total":null})";
  const auto meta = read_partial_meta(text);
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->total);
  EXPECT_EQ(json::write(*meta), text);
  // The largest value a u64 can hold must be read exactly. Passing through a double would round
  // it. The array form needs all four values, as the last text below shows.
  EXPECT_EQ(read_partial_meta(R"(["p1","fp","e",18446744073709551615])")->total, 18446744073709551615ull);

  // Each text is well-formed JSON that breaks one rule: a negative total, a fractional one, an
  // undeclared key, and an array one value short.
  for (const std::string bad : {R"({"id":"p1","fingerprint":"fp","etag":"e","total":-1})",
                                R"({"id":"p1","fingerprint":"fp","etag":"e","total":1.5})",
                                R"({"id":"p1","fingerprint":"fp","etag":"e","total":1,"x":0})", R"(["p1","fp","e"])"}) {
    EXPECT_FALSE(read_partial_meta(bad)) << bad;
  }

  // Valid JSON, but one byte over the limit: passed over unread.
  std::string padded = R"({"id":"p1","fingerprint":"fp","etag":"e","total":1})";
  // Spaces after the closing brace are allowed in JSON, so the padding changes the size and
  // nothing else. The text has to be shorter than the limit beforehand, because the subtraction is
  // unsigned.
  padded.append(kMaxPartialMetaBytes - padded.size(), ' ');
  ASSERT_EQ(padded.size(), kMaxPartialMetaBytes);
  // The limit itself is still accepted, so a refusal starts with the first byte beyond it.
  EXPECT_TRUE(read_partial_meta(padded));
  EXPECT_FALSE(read_partial_meta(padded + " "));
}

}  // namespace
}  // namespace vlm::records
