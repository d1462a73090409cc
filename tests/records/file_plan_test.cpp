/*
 * Checks that a file plan survives the trip between its JSON text and its structs in both
 * directions. Most tests read a text, look at a few fields and write the plan again, comparing the
 * result byte for byte, so key order and explicit nulls count. One test builds a plan in code and
 * holds it against a fixture on disk, which ties the writer to a text that another test suite
 * reads too. The rest cover the refusals of the reader and the equality of fingerprints.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "records/file_plan.hpp"

namespace vlm::records {
namespace {

// Used as plain text. The first test pairs it with a size of 3 and still reads, so the reader does
// not check a digest against a size.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The text is already in the writer's own form, with every optional written out, which is why it
// can come back identical. Its total_bytes is 2^64 - 1, a value that would be lost if it passed
// through a double or a signed integer.
TEST(FilePlan, StoredTextReadsAndWritesBackIdentically) {
  const std::string text =
      "{\"id\":\"txn_1\",\"summary\":\"装模组\",\"entries\":[{\"operation\":{\"op\":\"move\",\"src\":\"/a\",\"dst\":\"/b\"},"
      "\"before\":{\"kind\":\"file\",\"size\":3,\"sha256\":\"" +
      kEmptyDigest +
      "\"},\"source\":null,\"impact\":\"overwrite\"},{\"operation\":{\"op\":\"write_text\",\"dst\":\"/c\",\"content\":"
      "\"x\\n\\\"y\\\"\"},\"before\":null,\"source\":null,\"impact\":\"add\"}],\"total_bytes\":18446744073709551615,"
      "\"created_at\":\"2025-05-01T08:09:10.123Z\",\"requires_review\":true}";
  const auto plan = read_file_plan(text).value();
  // Must stop the test on failure, since the next lines index both entries.
  ASSERT_EQ(plan.entries.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<MoveOp>(plan.entries[0].operation));
  EXPECT_EQ(std::get<WriteTextOp>(plan.entries[1].operation).content, "x\n\"y\"");
  EXPECT_EQ(write_file_plan(plan), text);
}

// The front end's plan review is tested on this very text, so it sees what the writer writes.
TEST(FilePlan, WriterProducesTheReviewFixture) {
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  FilePlan plan;
  plan.id = "txn_5b0e1c9a-2f4d-4c8e-9a1b-3d2e6f708192";
  plan.summary = "安装 Better Trees";
  // The two fingerprints differ in size only, 1536 against 2048, so swapping them would change the
  // written text. The second size is also the plan's total, as making a directory adds no bytes.
  plan.entries.push_back(PlannedEntry{CopyOp{R"(\\?\C:\Staging\trees.pak)", R"(\\?\C:\Games\Mods\trees.pak)"},
                                      Fingerprint{"file", 1536, digest}, Fingerprint{"file", 2048, digest}, "overwrite"});
  plan.entries.push_back(PlannedEntry{MkdirOp{R"(C:\Games\Mods\extra)"}, std::nullopt, std::nullopt, "add"});
  plan.total_bytes = 2048;
  plan.created_at = "2026-03-04T05:06:07.000Z";

  // If the file cannot be opened the stream yields an empty string, and the comparison below fails
  // instead of passing unnoticed. A trailing newline in the fixture would fail it as well.
  std::ifstream file(std::string(VLM_FIXTURES_DIR) + "/file_plan/overwrite_and_add.json");
  std::stringstream fixture;
  fixture << file.rdbuf();
  EXPECT_EQ(write_file_plan(plan), fixture.str());
  EXPECT_EQ(read_file_plan(fixture.str()).value(), plan);
}

// Unknown keys are skipped at three levels: extra in the operation, note in the entry and unknown
// in the plan. None is written back, while the absent before, source and requires_review come out
// as null, null and false. Newlines after the closing brace are accepted.
TEST(FilePlan, AbsentOptionalsReadAsNoneAndAreWrittenOut) {
  const auto plan = read_file_plan(
                        "{\"id\":\"t\",\"summary\":\"s\",\"entries\":[{\"operation\":{\"op\":\"mkdir\",\"dst\":\"/d\","
                        "\"extra\":1},\"impact\":\"replace\",\"note\":[1,2]}],\"total_bytes\":0,\"created_at\":\"c\","
                        "\"unknown\":{}}\n\n")
                        .value();
  EXPECT_FALSE(plan.requires_review);
  EXPECT_FALSE(plan.entries[0].before);
  EXPECT_EQ(plan.entries[0].impact, "replace");
  EXPECT_EQ(write_file_plan(plan),
            "{\"id\":\"t\",\"summary\":\"s\",\"entries\":[{\"operation\":{\"op\":\"mkdir\",\"dst\":\"/d\"},\"before\":"
            "null,\"source\":null,\"impact\":\"replace\"}],\"total_bytes\":0,\"created_at\":\"c\",\"requires_review\":"
            "false}");
}

TEST(FilePlan, RefusesWhatTheRecordDoesNotAllow) {
  // Lacks only total_bytes and the closing brace, so each ending below brings in one fault.
  const std::string head = "{\"id\":\"t\",\"summary\":\"s\",\"entries\":[],\"created_at\":\"c\",";
  for (const std::string& bad : {
           // Leaving requires_review out means false, but an explicit null is refused. 1e3 is
           // refused too although its value is whole. The last two texts are spelled out: one
           // entry has no impact, the other an unknown operation. They are wrapped in std::string
           // because the braced list needs a single element type.
           head + "\"total_bytes\":0,\"requires_review\":null}",
           head + "\"total_bytes\":-1}",
           head + "\"total_bytes\":1.5}",
           head + "\"total_bytes\":1e3}",
           head + "\"total_bytes\":0} {}",
           head + "\"total_bytes\":0,\"total_bytes\":0}",
           std::string("{\"id\":\"t\",\"summary\":\"s\",\"entries\":[{\"operation\":{\"op\":\"mkdir\",\"dst\":\"/d\"}}],"
                       "\"total_bytes\":0,\"created_at\":\"c\"}"),
           std::string("{\"id\":\"t\",\"summary\":\"s\",\"entries\":[{\"operation\":{\"op\":\"rename\",\"dst\":\"/d\"},"
                       "\"impact\":\"add\"}],\"total_bytes\":0,\"created_at\":\"c\"}"),
       }) {
    auto read = read_file_plan(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().kind(), ErrorKind::Json) << bad;
  }
}

TEST(Fingerprint, EqualOnlyWhenAllThreeFieldsAre) {
  const Fingerprint dir_a{"dir", 0, kEmptyDigest};
  const Fingerprint dir_b{"dir", 0, kEmptyDigest};
  EXPECT_EQ(dir_a, dir_b);
  // Size and digest are the same on both sides, so the kind alone makes them unequal. The extra
  // parentheses stop the macro from splitting its arguments at the commas inside the braces.
  EXPECT_NE(dir_a, (Fingerprint{"file", 0, kEmptyDigest}));
}

}  // namespace
}  // namespace vlm::records
